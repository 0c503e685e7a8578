import { useCallback, useState } from "react";
import { cloudClient } from "@/lib/cloud-client";
import { findNewWords, type LearningCandidate } from "@/features/vocabulary/word-learning";

export function useWordLearning() {
  const [showLearnDialog, setShowLearnDialog] = useState(false);
  const [candidates, setCandidates] = useState<LearningCandidate[]>([]);

  const checkForNewWords = useCallback((oldText: string, newText: string): boolean => {
    const found = findNewWords(oldText, newText);
    if (found.length === 0) return false;
    setCandidates(found);
    setShowLearnDialog(true);
    return true;
  }, []);

  const confirmLearn = useCallback(async (words: string[]) => {
    if (words.length === 0) {
      setShowLearnDialog(false);
      return;
    }
    try {
      const { data } = await cloudClient.auth.getUser();
      const user = data.user;
      if (user) {
        const rows = words.map((word) => ({ user_id: user.id, word }));
        const { error } = await cloudClient
          .from("vocabulary")
          .upsert(rows, { onConflict: "user_id,word", ignoreDuplicates: true });
        if (error) {
          // Servers without the unique pair refuse the upsert; store one by one.
          for (const row of rows) {
            await cloudClient.from("vocabulary").insert(row);
          }
        }
      }
    } catch (error) {
      console.error("Failed to learn words", error);
    } finally {
      setShowLearnDialog(false);
    }
  }, []);

  return { showLearnDialog, setShowLearnDialog, candidates, checkForNewWords, confirmLearn };
}
