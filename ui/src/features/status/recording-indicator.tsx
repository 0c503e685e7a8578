import { useEffect, useRef, useState } from "react";
import { listenWhileMounted } from "@/lib/native-bridge";
import { joinClassNames } from "@/lib/utils";
import { barsFromHistory, levelFromPayload, pushLevel } from "@/features/status/indicator-levels";

export function RecordingIndicator() {
  const [translation, setTranslation] = useState(false);
  const [indicatorStatus, setIndicatorStatus] = useState("recording");
  const [bars, setBars] = useState<number[]>([0.2, 0.2, 0.2, 0.2, 0.2]);
  const levels = useRef<number[]>([]);
  const statusRef = useRef("recording");

  useEffect(() => {
    // The indicator window paints nothing outside its pill.
    const previous = document.body.style.background;
    document.body.style.background = "transparent";
    document.documentElement.style.background = "transparent";
    const onError = (error: unknown) => console.error("Failed to listen for indicator events:", error);
    const cleanups = [
      listenWhileMounted<string>("recording-mode", (mode) => setTranslation(mode === "translation"), onError),
      listenWhileMounted<string>(
        "indicator-status",
        (status) => {
          statusRef.current = String(status);
          setIndicatorStatus(String(status));
        },
        onError,
      ),
      listenWhileMounted<number>(
        "audio-level",
        (payload) => {
          if (statusRef.current !== "recording") return;
          levels.current = pushLevel(levels.current, levelFromPayload(Number(payload) || 0));
          setBars(barsFromHistory(levels.current));
        },
        onError,
      ),
    ];
    return () => {
      cleanups.forEach((cleanup) => cleanup());
      document.body.style.background = previous;
    };
  }, []);

  const processing = indicatorStatus === "optimizing" || indicatorStatus === "translating";
  const look = translation
    ? { bar: "bg-blue-500", text: "text-blue-400", spinner: "border-blue-400", shadow: "shadow-blue-500/50" }
    : { bar: "bg-red-500", text: "text-red-400", spinner: "border-red-400", shadow: "shadow-red-500/50" };

  return (
    <div className="flex h-screen w-screen items-center justify-center bg-transparent p-2" data-mode={translation ? "translation" : "standard"}>
      <div
        className={joinClassNames(
          "flex h-10 items-center rounded-xl bg-black/90 backdrop-blur-sm shadow-lg",
          look.shadow,
          processing ? "px-3 py-1.5" : "px-2 py-1.5",
        )}
      >
        {processing ? (
          <div className="flex items-center">
            {/* The open top must come after the ring's colour, or the merge drops it. */}
            <div className={joinClassNames("h-4 w-4 animate-spin rounded-full border-2", look.spinner, "border-t-transparent")} />
            <span className={joinClassNames("ml-2 whitespace-nowrap text-xs font-medium", look.text)}>
              {indicatorStatus === "translating" ? "Übersetzen" : "Optimieren"}
            </span>
          </div>
        ) : (
          <div className="flex h-full items-end gap-[3px]" data-testid="level-bars">
            {bars.map((value, index) => (
              <div
                key={index}
                className={joinClassNames("w-[5px] rounded-full transition-all duration-75", look.bar)}
                style={{ height: `${Math.max(20, value * 100)}%`, opacity: 0.7 + 0.3 * value }}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
