import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { cloudClient } from "@/lib/cloud-client";
import { errorText } from "@/lib/utils";
import { passwordProblem } from "@/features/profile/profile-numbers";

type Message = { kind: "success" | "error"; text: string } | null;

export function PasswordChangeForm() {
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<Message>(null);

  const change = async () => {
    const problem = passwordProblem(password, confirmation);
    if (problem) {
      setMessage({ kind: "error", text: problem });
      return;
    }
    setSaving(true);
    setMessage(null);
    try {
      const { error } = await cloudClient.auth.updateUser({ password });
      if (error) throw error;
      setMessage({ kind: "success", text: "Passwort erfolgreich geändert" });
      setPassword("");
      setConfirmation("");
    } catch (error) {
      setMessage({ kind: "error", text: errorText(error) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="space-y-2">
      <Input
        type="password"
        className="h-9 bg-transparent"
        placeholder="Neues Passwort"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <Input
        type="password"
        className="h-9 bg-transparent"
        placeholder="Bestätigen"
        value={confirmation}
        onChange={(e) => setConfirmation(e.target.value)}
      />
      {message && (
        <p className={message.kind === "success" ? "text-xs text-green-500" : "text-xs text-red-500"} role="status">
          {message.text}
        </p>
      )}
      <Button
        variant="secondary"
        className="h-8 w-full"
        disabled={saving || password === ""}
        onClick={() => void change()}
      >
        {saving ? "Speichere..." : "Passwort ändern"}
      </Button>
    </div>
  );
}
