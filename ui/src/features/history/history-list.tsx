import { useCallback, useEffect, useRef, useState } from "react";
import { Check, Copy, Pen, Save, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { ScrollArea } from "@/components/ui/scroll-area";
import { Textarea } from "@/components/ui/textarea";
import type { HistoryItem } from "@/lib/back-end-types";
import { announceHistoryEdit } from "@/lib/history-events";
import { invoke } from "@/lib/native-bridge";
import { LearnWordsDialog } from "@/features/vocabulary/learn-words-dialog";
import { useWordLearning } from "@/features/vocabulary/use-word-learning";

export const COPIED_MS = 2000;

export function HistoryList() {
  const [items, setItems] = useState<HistoryItem[]>([]);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const learning = useWordLearning();
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  // Each item's edit button comes back when its editing ends; the focus goes
  // with it.
  const editButtons = useRef(new Map<string, HTMLButtonElement>());
  const [editEnded, setEditEnded] = useState<{ id: string } | null>(null);

  useEffect(() => {
    if (editEnded && !learning.showLearnDialog) editButtons.current.get(editEnded.id)?.focus();
    // Only when an edit has just ended; the word dialog hands the focus back itself.
  }, [editEnded]);

  const focusEditButton = (event: Event) => {
    const button = editEnded ? editButtons.current.get(editEnded.id) : undefined;
    if (!button) return;
    event.preventDefault();
    button.focus();
  };

  const load = useCallback(async () => {
    try {
      const list = await invoke<HistoryItem[]>("get_history");
      setItems(Array.isArray(list) ? list : []);
    } catch (error) {
      console.error("Failed to load history", error);
    }
  }, []);

  useEffect(() => {
    void load();
    const pending = timers.current;
    return () => pending.forEach((timer) => clearTimeout(timer));
  }, [load]);

  const copy = async (item: HistoryItem) => {
    try {
      await invoke("copy_to_clipboard", { text: item.text });
      setCopiedId(item.id);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        // Only clear our own confirmation; a later copy keeps its check.
        setCopiedId((current) => (current === item.id ? null : current));
      }, COPIED_MS);
      timers.current.add(timer);
    } catch (error) {
      console.error("Failed to copy to clipboard", error);
    }
  };

  const cancelEdit = useCallback((id: string) => {
    setEditingId(null);
    setEditText("");
    setEditEnded({ id });
  }, []);

  // Escape ends the edit only: ahead of the sheet, which would close on it
  // and drop the edit.
  useEffect(() => {
    if (!editingId) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.preventDefault();
      cancelEdit(editingId);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [editingId, cancelEdit]);

  const save = async (item: HistoryItem) => {
    const newText = editText;
    learning.checkForNewWords(item.text, newText);
    setItems((list) => list.map((entry) => (entry.id === item.id ? { ...entry, text: newText } : entry)));
    setEditingId(null);
    setEditEnded({ id: item.id });
    try {
      await invoke("update_history_item", { id: item.id, newText });
      announceHistoryEdit({ id: item.id, text: newText });
    } catch (error) {
      console.error("Failed to update history item", error);
    }
  };

  return (
    <div className="flex h-full flex-col">
      <div className="mb-3 flex items-center justify-between">
        <h3 className="text-sm font-semibold">Verlauf</h3>
        <Button variant="ghost" size="sm" onClick={() => void load()}>
          Refresh
        </Button>
      </div>
      <ScrollArea className="flex-1">
        {items.length === 0 ? (
          <p className="py-6 text-center text-sm text-muted-foreground">Keine Aufnahmen vorhanden.</p>
        ) : (
          <div className="space-y-3">
            {items.map((item) => (
              <Card key={item.id} className="p-3" data-testid="history-item">
                {editingId === item.id ? (
                  <div className="space-y-2">
                    <Textarea
                      className="min-h-[60px]"
                      aria-label="Text bearbeiten"
                      autoFocus
                      value={editText}
                      onChange={(e) => setEditText(e.target.value)}
                    />
                    <div className="flex justify-end gap-2">
                      <Button
                        variant="ghost"
                        size="sm"
                        onClick={() => cancelEdit(item.id)}
                        aria-label="Abbrechen"
                      >
                        <X className="h-4 w-4" />
                      </Button>
                      <Button size="sm" onClick={() => void save(item)}>
                        <Save className="h-4 w-4" />
                        <span className="whitespace-pre"> Speichern</span>
                      </Button>
                    </div>
                  </div>
                ) : (
                  <div className="flex items-start gap-2">
                    <p className="flex-1 whitespace-pre-wrap text-sm">{item.text}</p>
                    <Button
                      variant="ghost"
                      size="icon"
                      className="h-6 w-6"
                      onClick={() => void copy(item)}
                      aria-label="Kopieren"
                    >
                      {copiedId === item.id ? (
                        <Check className="h-3.5 w-3.5 text-green-500" data-testid="copied" />
                      ) : (
                        <Copy className="h-3.5 w-3.5 text-muted-foreground" />
                      )}
                    </Button>
                    <Button
                      ref={(button) => {
                        if (button) editButtons.current.set(item.id, button);
                        else editButtons.current.delete(item.id);
                      }}
                      variant="ghost"
                      size="icon"
                      className="h-6 w-6"
                      onClick={() => {
                        setEditingId(item.id);
                        setEditText(item.text);
                      }}
                      aria-label="Bearbeiten"
                    >
                      <Pen className="h-3.5 w-3.5 text-muted-foreground" />
                    </Button>
                  </div>
                )}
                <p className="mt-2 text-right text-[10px] text-muted-foreground">
                  {new Date(item.timestamp).toLocaleString()}
                </p>
              </Card>
            ))}
          </div>
        )}
      </ScrollArea>
      <LearnWordsDialog
        open={learning.showLearnDialog}
        onOpenChange={learning.setShowLearnDialog}
        candidates={learning.candidates}
        onConfirm={(words) => void learning.confirmLearn(words)}
        onCloseAutoFocus={focusEditButton}
      />
    </div>
  );
}
