import { useEffect, useRef, useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { MessageSquare, Settings } from "lucide-react";
import { Avatar, AvatarFallback, AvatarImage } from "@/components/ui/avatar";
import { Button } from "@/components/ui/button";
import { ScrollArea } from "@/components/ui/scroll-area";
import { Sheet, SheetContent, SheetHeader, SheetTitle, SheetTrigger } from "@/components/ui/sheet";
import { AnimatedBackground } from "@/features/shell/animated-background";
import { LoginPage } from "@/features/shell/login-page";
import { StatusView } from "@/features/status/status-view";
import { LastRecordingCard } from "@/features/status/last-recording-card";
import { SettingsPanel } from "@/features/settings/settings-panel";
import { ProfilePage } from "@/features/profile/profile-page";
import { FeedbackDialog } from "@/features/feedback/feedback-dialog";
import { LegalSheet } from "@/features/legal/legal-sheet";
import { ModelDownloadOverlay } from "@/features/startup/model-download-overlay";
import { UpdateRequiredOverlay } from "@/features/startup/update-required-overlay";
import { runUpdateCheck } from "@/features/startup/update-check";
import { useIsNativeShell } from "@/hooks/use-is-native-shell";
import { cloudClient } from "@/lib/cloud-client";
import { productDomain } from "@/lib/build-settings";
import { getAppVersion, invoke, listenWhileMounted } from "@/lib/native-bridge";

/** First two characters of the e-mail in upper case, "U" without one. */
export function avatarInitials(email: string | undefined | null): string {
  return email ? email.slice(0, 2).toUpperCase() : "U";
}

export function AppShell() {
  const isNativeShell = useIsNativeShell();
  const [session, setSession] = useState<Session | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [appVersion, setAppVersion] = useState("1.1.4");
  const [updateRequired, setUpdateRequired] = useState(false);
  const [updateMessage, setUpdateMessage] = useState("");
  const [updateCheckDone, setUpdateCheckDone] = useState(false);
  const [modelReady, setModelReady] = useState(false);
  const updateCheckStarted = useRef(false);

  useEffect(() => {
    if (!isNativeShell) return;
    getAppVersion()
      .then((version) => setAppVersion(version))
      .catch((error) => console.error("Failed to get app version:", error));
  }, [isNativeShell]);

  useEffect(() => {
    if (!isNativeShell) return;
    if (session?.access_token) {
      invoke("set_auth_token", { token: session.access_token }).catch((error) =>
        console.error("Failed to sync token:", error),
      );
    } else if (!session) {
      invoke("set_auth_token", { token: null }).catch((error) => console.error("Failed to clear token:", error));
    }
  }, [session, isNativeShell]);

  useEffect(() => {
    console.log("App mounted, fetching session...");
    let active = true;
    cloudClient.auth
      .getSession()
      .then(({ data }) => {
        if (!active) return;
        console.log("Session loaded:", data.session ? "Active" : "None");
        setSession(data.session ?? null);
        setIsLoading(false);
      })
      .catch((error) => {
        console.error("Failed to load session:", error);
        if (!active) return;
        setIsLoading(false);
      });
    const { data } = cloudClient.auth.onAuthStateChange((_event, next) => {
      setSession(next ?? null);
    });
    return () => {
      active = false;
      data.subscription.unsubscribe();
    };
  }, []);

  useEffect(() => {
    if (!isNativeShell) return;
    return listenWhileMounted<string>(
      "app-update-required",
      (payload) => {
        setUpdateMessage(typeof payload === "string" ? payload : "");
        setUpdateRequired(true);
      },
      (error) => console.error("Failed to listen for update requirement:", error),
    );
  }, [isNativeShell]);

  useEffect(() => {
    if (!isNativeShell || updateCheckStarted.current) return;
    updateCheckStarted.current = true;
    void runUpdateCheck().finally(() => setUpdateCheckDone(true));
  }, [isNativeShell]);

  if (isLoading) {
    return (
      <div className="min-h-screen flex items-center justify-center text-muted-foreground bg-background">Loading...</div>
    );
  }

  if (!session) return <LoginPage />;

  const user = session.user;
  return (
    <div className="min-h-screen bg-slate-950 p-6 text-foreground flex flex-col relative overflow-hidden font-sans">
      <div className="fixed top-0 left-1/2 -translate-x-1/2 w-[800px] h-[400px] bg-violet-600/10 blur-[100px] rounded-full pointer-events-none z-0 opacity-50" />
      {isNativeShell && !modelReady && (
        <ModelDownloadOverlay
          enabled={updateCheckDone}
          blocking={!updateRequired}
          onComplete={() => setModelReady(true)}
        />
      )}
      <AnimatedBackground />
      {!isNativeShell && (
        <div className="relative z-10 w-full mb-4 p-3 bg-destructive/10 text-destructive border border-destructive/20 rounded-lg text-xs">
          <strong>Browser erkannt:</strong> Bitte nutze die native App für alle Funktionen.
        </div>
      )}
      <div className="relative z-10 flex-1 flex flex-col max-w-xl mx-auto w-full">
        <header className="flex items-center justify-between mb-12">
          <Sheet>
            <SheetTrigger asChild>
              <Button variant="ghost" size="icon" className="rounded-full hover:bg-slate-800" aria-label="Einstellungen">
                <Settings size={20} className="text-slate-400" />
              </Button>
            </SheetTrigger>
            <SheetContent side="left" className="w-[300px] sm:w-[400px] bg-card border-r-border flex flex-col">
              <SheetHeader className="shrink-0">
                <SheetTitle>Einstellungen</SheetTitle>
              </SheetHeader>
              <div className="mt-6 flex-1 overflow-hidden">
                <SettingsPanel />
              </div>
            </SheetContent>
          </Sheet>
          <h1 className="text-xl font-bold tracking-tight bg-clip-text text-transparent bg-gradient-to-r from-white to-slate-400">
            talvik
          </h1>
          <Sheet>
            <SheetTrigger asChild>
              <Button
                variant="ghost"
                size="icon"
                className="rounded-full"
                // The name holds the initials it shows, for voice control.
                aria-label={`Profil (${avatarInitials(user.email)})`}
              >
                <Avatar className="h-8 w-8 ring-2 ring-slate-800 transition-transform hover:scale-105">
                  <AvatarImage src={user.user_metadata?.avatar_url} />
                  <AvatarFallback className="bg-blue-600 text-white text-xs">{avatarInitials(user.email)}</AvatarFallback>
                </Avatar>
              </Button>
            </SheetTrigger>
            <SheetContent side="right" className="w-[300px] sm:w-[400px] bg-card border-l-border flex flex-col">
              <SheetHeader className="shrink-0">
                <SheetTitle>Profil</SheetTitle>
              </SheetHeader>
              {/* The sheet is as high as the window: its content scrolls under the title. */}
              <ScrollArea className="mt-6 min-h-0 flex-1">
                <ProfilePage session={session} />
              </ScrollArea>
            </SheetContent>
          </Sheet>
        </header>
        <main className="flex-1 flex flex-col items-center justify-center">
          <StatusView />
          <LastRecordingCard />
        </main>
        <footer className="text-center text-xs text-slate-600 pb-4 flex flex-col items-center gap-2">
          <Button
            variant="ghost"
            size="sm"
            className="text-xs text-slate-500 hover:text-slate-300 gap-2 h-auto py-1"
            onClick={() => setFeedbackOpen(true)}
          >
            <MessageSquare size={12} />
            Feedback &amp; Bugs
          </Button>
          <div className="flex gap-2 items-center">
            <span>
              {productDomain} v{appVersion}
            </span>
            <span className="text-slate-700">•</span>
            <LegalSheet />
          </div>
        </footer>
      </div>
      {user && <FeedbackDialog open={feedbackOpen} onOpenChange={setFeedbackOpen} userId={user.id} />}
      {updateRequired && <UpdateRequiredOverlay message={updateMessage} />}
    </div>
  );
}
