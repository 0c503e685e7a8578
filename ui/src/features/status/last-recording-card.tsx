import { useCallback, useEffect, useRef, useState } from "react";
import { Check, Copy, Pen, Save, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Textarea } from "@/components/ui/textarea";
import type { HistoryItem } from "@/lib/back-end-types";
import { listenForHistoryEdits } from "@/lib/history-events";
import { invoke, listenWhileMounted } from "@/lib/native-bridge";
import { LearnWordsDialog } from "@/features/vocabulary/learn-words-dialog";
import { useWordLearning } from "@/features/vocabulary/use-word-learning";

export const RELOAD_AFTER_SUCCESS_MS = 500;
export const COPIED_MS = 2000;

export function LastRecordingCard() {
  const [item, setItem] = useState<HistoryItem | null>(null);
  // The item an edit was opened on: a reload may show a newer item meanwhile,
  // and the correction must still go to the one it was written for.
  const [editing, setEditing] = useState<HistoryItem | null>(null);
  const [editText, setEditText] = useState("");
  const [copied, setCopied] = useState(false);
  const learning = useWordLearning();
  const copyTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  // The edit button comes back when editing ends; the focus goes with it.
  const editButton = useRef<HTMLButtonElement>(null);
  const [editEnded, setEditEnded] = useState(0);

  useEffect(() => {
    if (editEnded > 0 && !learning.showLearnDialog) editButton.current?.focus();
    // Only when an edit has just ended; the word dialog hands the focus back itself.
  }, [editEnded]);

  const load = useCallback(async () => {
    try {
      const list = await invoke<HistoryItem[]>("get_history");
      if (Array.isArray(list) && list.length > 0) setItem(list[0]);
    } catch (error) {
      console.error("Failed to load history", error);
    }
  }, []);

  useEffect(() => {
    void load();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const stop = listenWhileMounted(
      "transcription-success",
      () => {
        const timer = setTimeout(() => {
          timers.delete(timer);
          void load();
        }, RELOAD_AFTER_SUCCESS_MS);
        timers.add(timer);
      },
      (error) => console.error("Failed to listen for transcriptions:", error),
    );
    // A correction in the history list shows here too.
    const stopEdits = listenForHistoryEdits(({ id, text }) =>
      setItem((shown) => (shown && shown.id === id ? { ...shown, text } : shown)),
    );
    return () => {
      stop();
      stopEdits();
      timers.forEach((timer) => clearTimeout(timer));
      clearTimeout(copyTimer.current);
    };
  }, [load]);

  const focusEditButton = (event: Event) => {
    if (!editButton.current) return;
    event.preventDefault();
    editButton.current.focus();
  };

  if (!item) return <LearnWordsDialogHost learning={learning} onCloseAutoFocus={focusEditButton} />;

  const copy = async () => {
    try {
      await invoke("copy_to_clipboard", { text: item.text });
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error("Failed to copy to clipboard", error);
    }
  };

  const startEdit = () => {
    setEditing(item);
    setEditText(item.text);
  };

  const cancelEdit = () => {
    setEditing(null);
    setEditText("");
    setEditEnded((n) => n + 1);
  };

  const save = async () => {
    if (!editing) return;
    const target = editing;
    const newText = editText;
    learning.checkForNewWords(target.text, newText);
    setItem((shown) => (shown && shown.id === target.id ? { ...shown, text: newText } : shown));
    setEditing(null);
    setEditEnded((n) => n + 1);
    try {
      await invoke("update_history_item", { id: target.id, newText });
    } catch (error) {
      console.error("Failed to update history item", error);
    }
  };

  return (
    <div className="mt-8 w-full max-w-md">
      <p className="mb-2 text-xs uppercase tracking-wider text-muted-foreground">Letzte Aufnahme</p>
      <Card className="p-4">
        {editing ? (
          <div className="space-y-2">
            <Textarea
              className="min-h-[80px]"
              aria-label="Text bearbeiten"
              autoFocus
              value={editText}
              onChange={(e) => setEditText(e.target.value)}
            />
            <div className="flex justify-end gap-2">
              <Button variant="ghost" size="sm" onClick={cancelEdit} aria-label="Abbrechen">
                <X className="h-4 w-4" />
              </Button>
              <Button size="sm" onClick={() => void save()}>
                <Save className="h-4 w-4" />
                <span className="whitespace-pre"> Speichern</span>
              </Button>
            </div>
          </div>
        ) : (
          <div className="flex items-start gap-2">
            <p className="flex-1 whitespace-pre-wrap text-sm">{item.text}</p>
            <Button variant="ghost" size="icon" className="h-8 w-8" onClick={() => void copy()} aria-label="Kopieren">
              {copied ? <Check className="h-4 w-4 text-green-500" /> : <Copy className="h-4 w-4 text-muted-foreground" />}
            </Button>
            <Button
              ref={editButton}
              variant="ghost"
              size="icon"
              className="h-8 w-8"
              onClick={startEdit}
              aria-label="Bearbeiten"
            >
              <Pen className="h-4 w-4" />
            </Button>
          </div>
        )}
      </Card>
      <LearnWordsDialogHost learning={learning} onCloseAutoFocus={focusEditButton} />
    </div>
  );
}

function LearnWordsDialogHost({
  learning,
  onCloseAutoFocus,
}: {
  learning: ReturnType<typeof useWordLearning>;
  onCloseAutoFocus: (event: Event) => void;
}) {
  return (
    <LearnWordsDialog
      open={learning.showLearnDialog}
      onCloseAutoFocus={onCloseAutoFocus}
      onOpenChange={learning.setShowLearnDialog}
      candidates={learning.candidates}
      onConfirm={(words) => void learning.confirmLearn(words)}
    />
  );
}
