import { Auth } from "@supabase/auth-ui-react";
import { ThemeSupa } from "@supabase/auth-ui-shared";
import { cloudClient } from "@/lib/cloud-client";
import { productWebsiteUrl } from "@/lib/build-settings";

const germanTexts = {
  variables: {
    sign_in: {
      email_label: "E-Mail Adresse",
      password_label: "Passwort",
      email_input_placeholder: "Deine E-Mail Adresse",
      password_input_placeholder: "Dein Passwort",
      button_label: "Anmelden",
      link_text: "Hast du bereits ein Konto? Anmelden",
    },
    sign_up: {
      email_label: "E-Mail Adresse",
      password_label: "Passwort",
      email_input_placeholder: "Deine E-Mail Adresse",
      password_input_placeholder: "Dein Passwort",
      button_label: "Registrieren",
      link_text: "Noch kein Konto? Registrieren",
      confirmation_text: "Bestätigungs-E-Mail gesendet",
    },
    forgotten_password: {
      email_label: "E-Mail Adresse",
      password_label: "Passwort",
      email_input_placeholder: "Deine E-Mail Adresse",
      button_label: "Passwort zurücksetzen",
      link_text: "Passwort vergessen?",
      confirmation_text: "E-Mail zum Zurücksetzen gesendet",
    },
    update_password: {
      password_label: "Neues Passwort",
      password_input_placeholder: "Neues Passwort",
      button_label: "Passwort aktualisieren",
      confirmation_text: "Passwort aktualisiert",
    },
  },
};

const authColours = {
  brand: "#7c3aed",
  brandAccent: "#6d28d9",
  inputText: "white",
  inputBackground: "#0f172a",
  inputBorder: "#1e293b",
  inputLabelText: "#94a3b8",
};

export function LoginPage() {
  return (
    <div className="flex flex-col items-center justify-center min-h-screen p-4 bg-slate-950 text-white">
      <div className="w-full max-w-md p-8 space-y-6 bg-slate-900 rounded-xl border border-slate-800 shadow-sm">
        <div className="text-center space-y-2">
          <h1 className="text-2xl font-bold tracking-tight text-white">Willkommen bei talvik</h1>
          <p className="text-sm text-slate-400">Melde dich an, um KI-gestützte Transkription zu nutzen.</p>
        </div>
        <Auth
          supabaseClient={cloudClient}
          appearance={{
            theme: ThemeSupa,
            // The dark theme reads its own variables; give both the same colours.
            variables: { default: { colors: authColours }, dark: { colors: authColours } },
            className: {
              button: "bg-violet-600 text-white hover:bg-violet-700 transition-colors rounded-xl font-bold",
              input: "bg-slate-900 text-white border-slate-800 rounded-xl",
            },
          }}
          providers={[]}
          redirectTo={`${productWebsiteUrl}/reset-password`}
          theme="dark"
          localization={germanTexts}
        />
      </div>
    </div>
  );
}
