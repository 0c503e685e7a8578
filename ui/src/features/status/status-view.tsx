import { useCallback, useEffect, useState } from "react";
import { CircleAlert, CircleCheck, LoaderCircle, Mic } from "lucide-react";
import { invoke } from "@/lib/native-bridge";
import { joinClassNames } from "@/lib/utils";
import { useRecordingStatus, type RecordingState } from "@/features/status/use-recording-status";

function hintText(state: RecordingState, label: string): string {
  switch (state.status) {
    case "idle":
      return `Drücke ${label} zum Starten`;
    case "finished":
      if (state.lastResultEmpty) return "Keine Sprache erkannt – es wurde nichts eingefügt.";
      return state.history.length > 0 ? "Text eingefügt" : "...";
    case "error":
      return state.error ?? "";
    default:
      return "...";
  }
}

const headings = {
  idle: { text: "Bereit", className: "" },
  recording: { text: "Höre zu...", className: "text-red-500" },
  processing: { text: "Veredele Text...", className: "text-violet-400" },
  finished: { text: "Fertig", className: "text-green-500" },
  error: { text: "Fehler", className: "" },
} as const;

const badgeLooks = {
  idle: "border-white/10",
  recording: "border-red-500 bg-red-500/10 shadow-[0_0_40px_rgba(239,68,68,0.4)] scale-110",
  processing: "border-violet-500 shadow-[0_0_40px_rgba(139,92,246,0.4)]",
  finished: "border-green-500 shadow-[0_0_40px_rgba(34,197,94,0.4)]",
  error: "border-red-500 bg-red-500/10 shadow-[0_0_40px_rgba(239,68,68,0.4)]",
} as const;

export function StatusView() {
  const state = useRecordingStatus();
  const { status, history } = state;
  const [label, setLabel] = useState("Loading...");
  const [fallbackLabel, setFallbackLabel] = useState("Alt+Q");

  const loadLabel = useCallback(async (fallback: string) => {
    try {
      const answer = await invoke<string>("get_current_shortcut", { action: "record" });
      setLabel(answer === "Default" ? fallback : answer);
    } catch {
      setLabel("Shortcut");
    }
  }, []);

  useEffect(() => {
    let fallback = "Alt+Q";
    let active = true;
    const reload = () => void loadLabel(fallback);
    (async () => {
      try {
        const modifier = await invoke<string>("get_platform_modifier_label");
        fallback = `${modifier}+Q`;
      } catch {
        fallback = "Alt+Q";
      }
      if (!active) return;
      setFallbackLabel(fallback);
      await loadLabel(fallback);
    })();
    window.addEventListener("focus", reload);
    window.addEventListener("shortcut-updated", reload);
    return () => {
      active = false;
      window.removeEventListener("focus", reload);
      window.removeEventListener("shortcut-updated", reload);
    };
  }, [loadLabel]);

  const heading = headings[status];
  const Icon =
    status === "processing" ? LoaderCircle : status === "finished" ? CircleCheck : status === "error" ? CircleAlert : Mic;

  return (
    <div className="flex flex-col items-center text-center" data-status={status} data-fallback-label={fallbackLabel}>
      <div className="relative mb-8 flex items-center justify-center">
        {status === "recording" && (
          <>
            <div className="absolute inset-0 rounded-full bg-red-500/20 scale-150 animate-glow" />
            <div className="absolute inset-0 rounded-full border-2 border-red-500/40 animate-ping [animation-duration:2s]" />
            <div className="absolute inset-0 rounded-full border-2 border-red-500/30 animate-ping [animation-duration:2s] [animation-delay:0.5s]" />
          </>
        )}
        <div
          className={joinClassNames(
            "relative flex h-32 w-32 items-center justify-center rounded-full border-4 bg-slate-900/50 backdrop-blur-md transition-all duration-500",
            badgeLooks[status],
          )}
        >
          <Icon
            size={48}
            className={joinClassNames(
              "transition-colors duration-300",
              status === "idle" && "text-slate-500",
              status === "recording" && "text-red-500 animate-pulse",
              status === "processing" && "text-violet-400 animate-spin",
              status === "finished" && "text-green-500",
              status === "error" && "text-red-500",
            )}
          />
        </div>
      </div>
      {/* Read out as it changes: the status is the answer to a shortcut pressed elsewhere. */}
      <div role="status">
        <h2 className={joinClassNames("text-2xl font-bold transition-colors duration-300", heading.className)}>
          {heading.text}
        </h2>
        <p className="mt-2 text-sm text-muted-foreground">{hintText(state, label)}</p>
        {state.notice && <p className="mt-2 max-w-md text-sm text-amber-400">{state.notice}</p>}
      </div>
      {history.length > 0 && (
        <div className="mt-6 max-w-md rounded-xl border border-white/5 bg-slate-900/50 px-4 py-3">
          <p className="text-sm italic font-medium text-slate-300">"{history[0]}"</p>
        </div>
      )}
    </div>
  );
}
