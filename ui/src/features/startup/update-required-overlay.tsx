import { useRef } from "react";
import { Settings } from "lucide-react";
import { Button } from "@/components/ui/button";
import { productWebsiteUrl } from "@/lib/build-settings";
import { invoke } from "@/lib/native-bridge";
import { useBlockingOverlay } from "@/hooks/use-blocking-overlay";

export interface UpdateRequiredOverlayProps {
  message: string;
}

export function UpdateRequiredOverlay({ message }: UpdateRequiredOverlayProps) {
  // It blocks the window for good: nothing behind it can be reached.
  const overlay = useRef<HTMLDivElement>(null);
  useBlockingOverlay(overlay, true);
  const openDownload = () => {
    invoke("open_url", { url: productWebsiteUrl }).catch(() => {});
  };
  return (
    <div
      ref={overlay}
      role="dialog"
      aria-modal="true"
      aria-labelledby="update-required-title"
      tabIndex={-1}
      className="fixed inset-0 z-50 bg-background/95 backdrop-blur-sm flex items-center justify-center p-6 outline-none"
    >
      <div className="max-w-md w-full bg-card border border-border rounded-lg shadow-lg p-8 text-center space-y-6 animate-in fade-in zoom-in duration-300">
        <div className="mx-auto w-12 h-12 bg-destructive/10 text-destructive rounded-full flex items-center justify-center">
          <Settings size={24} />
        </div>
        <div className="space-y-2">
          <h2 id="update-required-title" className="text-2xl font-bold text-foreground">
            Update Required
          </h2>
          <p className="text-muted-foreground">
            {message ||
              "This version of talvik is no longer supported. Please download the latest version to continue."}
          </p>
        </div>
        <Button size="lg" className="w-full" onClick={openDownload}>
          Download Update
        </Button>
      </div>
    </div>
  );
}
