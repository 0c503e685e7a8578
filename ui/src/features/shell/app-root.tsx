import { AppShell } from "@/features/shell/app-shell";
import { RecordingIndicator } from "@/features/status/recording-indicator";

export function AppRoot() {
  if (window.location.pathname === "/recording-indicator") return <RecordingIndicator />;
  return <AppShell />;
}
