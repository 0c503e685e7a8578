import { useEffect, useState } from "react";
import { LoaderCircle, Send } from "lucide-react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Textarea } from "@/components/ui/textarea";
import { cloudClient } from "@/lib/cloud-client";
import { getAppVersion, hasNativeBridge } from "@/lib/native-bridge";
import { joinClassNames } from "@/lib/utils";

export type FeedbackType = "bug" | "feature" | "other";

const feedbackTypes: { value: FeedbackType; label: string }[] = [
  { value: "bug", label: "🐛 Bug" },
  { value: "feature", label: "✨ Feature" },
  { value: "other", label: "📝 Sonstiges" },
];

export interface FeedbackDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  userId: string;
}

export function feedbackContext(appVersion: string) {
  return {
    app_version: appVersion,
    user_agent: navigator.userAgent,
    platform: navigator.platform,
    language: navigator.language,
  };
}

export function FeedbackDialog({ open, onOpenChange, userId }: FeedbackDialogProps) {
  const [type, setType] = useState<FeedbackType>("bug");
  const [message, setMessage] = useState("");
  const [sending, setSending] = useState(false);
  const [appVersion, setAppVersion] = useState("unknown");

  useEffect(() => {
    if (!hasNativeBridge()) return;
    let active = true;
    getAppVersion()
      .then((version) => active && setAppVersion(version))
      .catch(() => {});
    return () => {
      active = false;
    };
  }, []);

  const submit = async () => {
    if (message.trim() === "") return;
    setSending(true);
    try {
      const { error } = await cloudClient.from("feedback").insert({
        user_id: userId,
        type,
        message,
        context: feedbackContext(appVersion),
      });
      if (error) throw error;
      onOpenChange(false);
      setMessage("");
      setType("bug");
    } catch (error) {
      console.error("Error submitting feedback:", error);
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-[425px] bg-slate-900 text-white border-slate-800">
        <DialogHeader>
          <DialogTitle>Feedback senden</DialogTitle>
          <DialogDescription className="text-slate-400">
            Hast du einen Bug gefunden oder eine Idee? Erzähl uns davon!
          </DialogDescription>
        </DialogHeader>
        <div className="space-y-4">
          <div className="space-y-2">
            <label className="text-sm font-medium">Art des Feedbacks</label>
            <div className="flex gap-2">
              {feedbackTypes.map((entry) => (
                <button
                  key={entry.value}
                  type="button"
                  aria-pressed={type === entry.value}
                  onClick={() => setType(entry.value)}
                  className={joinClassNames(
                    "rounded-md border px-3 py-1.5 text-sm transition-colors",
                    type === entry.value
                      ? "bg-primary text-primary-foreground border-primary"
                      : "bg-slate-800 border-slate-700 hover:bg-slate-700",
                  )}
                >
                  {entry.label}
                </button>
              ))}
            </div>
          </div>
          <div className="space-y-2">
            <label htmlFor="message" className="text-sm font-medium">
              Deine Nachricht
            </label>
            <Textarea
              id="message"
              className="h-32 bg-slate-950 border-slate-800 focus-visible:border-primary"
              placeholder="Beschreibe das Problem oder deine Idee..."
              value={message}
              onChange={(e) => setMessage(e.target.value)}
            />
          </div>
        </div>
        <DialogFooter>
          <Button onClick={() => void submit()} disabled={sending || message.trim() === ""}>
            {sending ? (
              <>
                <LoaderCircle className="mr-2 h-4 w-4 animate-spin" /> Senden...
              </>
            ) : (
              <>
                <Send className="mr-2 h-4 w-4" /> Absenden
              </>
            )}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
