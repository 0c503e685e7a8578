import { useEffect, useRef, useState } from "react";
import { Download } from "lucide-react";
import { Progress } from "@/components/ui/progress";
import { invoke, listen } from "@/lib/native-bridge";
import { useBlockingOverlay } from "@/hooks/use-blocking-overlay";

export interface ModelDownloadOverlayProps {
  enabled?: boolean;
  /** Off while another overlay blocks the window on top of this one. */
  blocking?: boolean;
  onComplete: () => void;
}

export function ModelDownloadOverlay({ enabled = true, blocking = true, onComplete }: ModelDownloadOverlayProps) {
  const overlay = useRef<HTMLDivElement>(null);
  const started = useRef(false);
  const mounted = useRef(true);
  const onCompleteRef = useRef(onComplete);
  onCompleteRef.current = onComplete;
  const [isChecking, setIsChecking] = useState(true);
  const [isDownloading, setIsDownloading] = useState(false);
  const [progress, setProgress] = useState(0);
  const [errorText, setErrorText] = useState("");

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!enabled || started.current) return;
    started.current = true;

    const download = async () => {
      setIsDownloading(true);
      let unlisten: (() => void) | undefined;
      try {
        // Listen first so no progress event of this download is missed.
        unlisten = await listen<number>("model-download-progress", (event) => {
          if (mounted.current) setProgress(event.payload);
        });
        await invoke("download_model");
        unlisten();
        unlisten = undefined;
        onCompleteRef.current();
      } catch (error) {
        unlisten?.();
        console.error("Download failed:", error);
        if (!mounted.current) return;
        setErrorText("Failed to download AI model. Please check your internet connection.");
        setIsDownloading(false);
      }
    };

    const check = async () => {
      let present: boolean;
      try {
        present = (await invoke<boolean>("check_model_status")) === true;
      } catch (error) {
        console.error("Failed to check model:", error);
        if (!mounted.current) return;
        setErrorText("Failed to check AI model status.");
        setIsChecking(false);
        return;
      }
      if (present) {
        onCompleteRef.current();
        return;
      }
      if (!mounted.current) return;
      setIsChecking(false);
      await download();
    };

    void check();
  }, [enabled]);

  const shown = !(isChecking || (!isDownloading && !errorText));
  // Over everything: the layout behind it cannot be reached while it shows.
  useBlockingOverlay(overlay, shown && blocking);

  if (!shown) return null;

  return (
    <div
      ref={overlay}
      role="dialog"
      aria-modal="true"
      aria-labelledby="model-download-title"
      tabIndex={-1}
      className="fixed inset-0 z-50 bg-background/95 backdrop-blur-sm flex items-center justify-center p-6 outline-none"
    >
      <div className="max-w-md w-full bg-card border border-border rounded-lg shadow-lg p-8 text-center space-y-6 animate-in fade-in zoom-in duration-300">
        <div className="mx-auto w-12 h-12 bg-primary/10 text-primary rounded-full flex items-center justify-center">
          <Download size={24} />
        </div>
        <div className="space-y-2">
          <h2 id="model-download-title" className="text-2xl font-bold text-foreground">
            Downloading AI Model
          </h2>
          <p className="text-muted-foreground">
            Wir müssen das Spracherkennungsmodell herunterladen (ca. 1,5 GB). Dies ist nur einmal erforderlich.
          </p>
        </div>
        {errorText ? (
          <p className="text-destructive text-sm">{errorText}</p>
        ) : (
          <div className="space-y-2">
            <Progress value={progress} className="h-2" />
            <p className="text-xs text-muted-foreground text-right">{progress.toFixed(1)}%</p>
          </div>
        )}
      </div>
    </div>
  );
}
