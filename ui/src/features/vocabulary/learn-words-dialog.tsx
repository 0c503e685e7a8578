import { useEffect, useState } from "react";
import { BookOpen, Check } from "lucide-react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { ScrollArea } from "@/components/ui/scroll-area";
import { joinClassNames } from "@/lib/utils";
import type { LearningCandidate } from "@/features/vocabulary/word-learning";

export interface LearnWordsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  candidates: LearningCandidate[];
  onConfirm: (words: string[]) => void;
  /** Where the focus goes when the dialog closes (default: where it was when it opened). */
  onCloseAutoFocus?: (event: Event) => void;
}

export function LearnWordsDialog({ open, onOpenChange, candidates, onConfirm, onCloseAutoFocus }: LearnWordsDialogProps) {
  // Kept in the order the words entered the selection.
  const [selected, setSelected] = useState<string[]>([]);

  useEffect(() => {
    if (open && candidates.length > 0) setSelected(candidates.map((c) => c.word));
  }, [open, candidates]);

  const toggle = (word: string) =>
    setSelected((current) => (current.includes(word) ? current.filter((w) => w !== word) : [...current, word]));

  const confirm = () => {
    onConfirm(selected);
    onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-[425px]" onCloseAutoFocus={onCloseAutoFocus}>
        <DialogHeader>
          <div className="mb-2 flex h-10 w-10 items-center justify-center rounded-full bg-primary/15">
            <BookOpen className="h-5 w-5 text-primary" />
          </div>
          <DialogTitle>Wörterbuch erweitern</DialogTitle>
          <DialogDescription>
            Diese Wörter können gelernt werden, um sie künftig besser zu erkennen.
          </DialogDescription>
        </DialogHeader>
        <ScrollArea className="max-h-[240px]">
          <div className="space-y-2">
            {candidates.map((candidate) => {
              const isSelected = selected.includes(candidate.word);
              return (
                <button
                  key={candidate.word}
                  type="button"
                  aria-pressed={isSelected}
                  onClick={() => toggle(candidate.word)}
                  className={joinClassNames(
                    "flex w-full items-center justify-between rounded-md border px-3 py-2 text-left text-sm transition-colors",
                    isSelected
                      ? "bg-primary/10 border-primary text-foreground"
                      : "bg-slate-900 border-slate-700 text-muted-foreground opacity-70",
                  )}
                >
                  <span>{candidate.original}</span>
                  <span
                    className={joinClassNames(
                      "flex h-5 w-5 items-center justify-center rounded border",
                      isSelected ? "bg-primary border-primary" : "border-slate-600",
                    )}
                  >
                    {isSelected && <Check className="h-3.5 w-3.5 text-white" />}
                  </span>
                </button>
              );
            })}
          </div>
        </ScrollArea>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Abbrechen
          </Button>
          <Button onClick={confirm} disabled={selected.length === 0}>
            {selected.length} {selected.length === 1 ? "Wort" : "Wörter"} lernen
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
