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
    ? { bar: "59 130 246", text: "text-blue-400", spinner: "border-blue-400", shadow: "shadow-blue-500/50" }
    : { bar: "239 68 68", text: "text-red-400", spinner: "border-red-400", shadow: "shadow-red-500/50" };

  // A transparent window may keep what an earlier frame painted wherever the
  // next frame paints nothing. So every box here has one size in every state:
  // the pill fills the window's inside, the bars are full-height tracks whose
  // fill is their own background, and both states sit in one box of their own;
  // each change repaints whole boxes over the same place.
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-transparent p-2" data-mode={translation ? "translation" : "standard"}>
      <div
        className={joinClassNames(
          "grid h-10 w-full place-items-center rounded-xl bg-black/90 px-1.5 py-1.5 backdrop-blur-sm shadow-lg",
          look.shadow,
        )}
      >
        <div className="col-start-1 row-start-1 flex h-7 w-[92px] items-center justify-center" data-testid="indicator-content">
          {processing ? (
            <>
              {/* The open top must come after the ring's colour, or the merge drops it. */}
              <div className={joinClassNames("h-4 w-4 shrink-0 animate-spin rounded-full border-2", look.spinner, "border-t-transparent")} />
              <span className={joinClassNames("ml-2 w-[68px] whitespace-nowrap text-xs font-medium", look.text)}>
                {indicatorStatus === "translating" ? "Übersetzen" : "Optimieren"}
              </span>
            </>
          ) : (
            <div className="flex h-full gap-[3px]" data-testid="level-bars">
              {bars.map((value, index) => {
                const fill = Math.max(20, value * 100);
                const colour = `rgb(${look.bar} / ${0.7 + 0.3 * value})`;
                return (
                  <div
                    key={index}
                    className="h-full w-[5px] rounded-full"
                    style={{ backgroundImage: `linear-gradient(to top, ${colour} ${fill}%, transparent ${fill}%)` }}
                  />
                );
              })}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
