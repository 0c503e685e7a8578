import { useEffect, useState } from "react";
import { listenWhileMounted } from "@/lib/native-bridge";

export type RecordingStatus = "idle" | "recording" | "processing" | "finished" | "error";

export interface RecordingState {
  status: RecordingStatus;
  error: string | null;
  /** Final texts of this page's successes, newest first, at most 10. */
  history: string[];
  /** The last success carried no text: nothing was typed. */
  lastResultEmpty: boolean;
  /** Why the last recording ended by itself, until the next one starts. */
  notice: string | null;
}

export const initialRecordingState: RecordingState = {
  status: "idle",
  error: null,
  history: [],
  lastResultEmpty: false,
  notice: null,
};

export type RecordingEvent =
  | { type: "recording-started" }
  | { type: "recording-finished"; samples: number }
  | { type: "recording-limit-reached"; message: string }
  | { type: "transcription-started" }
  | { type: "transcription-success"; text: string }
  | { type: "transcription-error"; message: string }
  | { type: "injection-error"; message: string }
  | { type: "finished-timeout" };

export const HISTORY_LIMIT = 10;
export const FINISHED_HOLD_MS = 3000;

export function nextRecordingState(state: RecordingState, event: RecordingEvent): RecordingState {
  switch (event.type) {
    case "recording-started":
      return { ...state, status: "recording", error: null, lastResultEmpty: false, notice: null };
    case "recording-finished":
      return { ...state, status: event.samples === 0 ? "idle" : "processing" };
    case "recording-limit-reached":
      return { ...state, notice: event.message };
    case "transcription-started":
      return { ...state, status: "processing" };
    case "transcription-success": {
      // An empty result typed nothing; keep it out of the shown texts.
      if (event.text.trim() === "") return { ...state, status: "finished", lastResultEmpty: true };
      return {
        ...state,
        status: "finished",
        lastResultEmpty: false,
        history: [event.text, ...state.history].slice(0, HISTORY_LIMIT),
      };
    }
    case "finished-timeout":
      return state.status === "finished" ? { ...state, status: "idle" } : state;
    case "transcription-error":
      return { ...state, status: "error", error: event.message };
    case "injection-error":
      // The text was produced but could not be typed: show it as an error so
      // the user knows to copy it from the last recording.
      return { ...state, status: "error", error: `Injection failed: ${event.message}` };
  }
}

function asText(payload: unknown): string {
  return typeof payload === "string" ? payload : payload == null ? "" : String(payload);
}

export function useRecordingStatus(): RecordingState {
  const [state, setState] = useState<RecordingState>(initialRecordingState);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const apply = (event: RecordingEvent) => setState((current) => nextRecordingState(current, event));
    const onError = (error: unknown) => console.error("Failed to listen for recording events:", error);
    const cleanups = [
      listenWhileMounted("recording-started", () => apply({ type: "recording-started" }), onError),
      listenWhileMounted<number>(
        "recording-finished",
        (samples) => apply({ type: "recording-finished", samples: Number(samples) || 0 }),
        onError,
      ),
      listenWhileMounted<string>(
        "recording-limit-reached",
        (message) => apply({ type: "recording-limit-reached", message: asText(message) }),
        onError,
      ),
      listenWhileMounted("transcription-started", () => apply({ type: "transcription-started" }), onError),
      listenWhileMounted<string>(
        "transcription-success",
        (text) => {
          apply({ type: "transcription-success", text: asText(text) });
          const timer = setTimeout(() => {
            timers.delete(timer);
            apply({ type: "finished-timeout" });
          }, FINISHED_HOLD_MS);
          timers.add(timer);
        },
        onError,
      ),
      listenWhileMounted<string>(
        "transcription-error",
        (message) => apply({ type: "transcription-error", message: asText(message) }),
        onError,
      ),
      listenWhileMounted<string>(
        "injection-error",
        (message) => apply({ type: "injection-error", message: asText(message) }),
        onError,
      ),
    ];
    return () => {
      cleanups.forEach((cleanup) => cleanup());
      timers.forEach((timer) => clearTimeout(timer));
    };
  }, []);

  return state;
}
