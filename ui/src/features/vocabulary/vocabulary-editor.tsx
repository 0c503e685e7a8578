import { useEffect, useRef, useState } from "react";
import { Cloud, CloudOff, Plus, X } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { cloudClient } from "@/lib/cloud-client";
import { invoke } from "@/lib/native-bridge";

export type SyncState = "synced" | "syncing" | "error";

/** The back end's copy of the list, sent with each polishing request. */
async function writeMirror(words: string[]) {
  try {
    await invoke("save_vocab", { vocab: words.join(", ") });
  } catch (error) {
    console.error("Failed to save vocab locally", error);
  }
}

export function parseMirror(text: string): string[] {
  return text
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

async function currentUserId(): Promise<string> {
  const { data } = await cloudClient.auth.getUser();
  if (!data.user) throw new Error("No user");
  return data.user.id;
}

export function VocabularyEditor() {
  const [words, setWords] = useState<string[]>([]);
  const [input, setInput] = useState("");
  const [syncState, setSyncState] = useState<SyncState>("synced");
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    (async () => {
      setSyncState("syncing");
      try {
        const userId = await currentUserId();
        const { data, error } = await cloudClient.from("vocabulary").select("word").eq("user_id", userId);
        if (error) throw error;
        const list = (data ?? []).map((row: { word: string }) => row.word);
        if (!mounted.current) return;
        setWords(list);
        await writeMirror(list);
        if (mounted.current) setSyncState("synced");
      } catch (error) {
        console.error("Failed to load vocab from cloud:", error);
        if (!mounted.current) return;
        setSyncState("error");
        try {
          const mirror = await invoke<string>("get_vocab");
          if (mounted.current && typeof mirror === "string" && mirror !== "") setWords(parseMirror(mirror));
        } catch (localError) {
          console.error("Failed to load local vocab:", localError);
        }
      }
    })();
    return () => {
      mounted.current = false;
    };
  }, []);

  const addWord = async () => {
    if (syncState === "syncing") return;
    const word = input.trim();
    if (word === "") return;
    if (words.includes(word)) {
      setInput("");
      return;
    }
    setSyncState("syncing");
    try {
      const userId = await currentUserId();
      const { error } = await cloudClient.from("vocabulary").insert({ user_id: userId, word });
      if (error) throw error;
      const next = [...words, word];
      setWords(next);
      await writeMirror(next);
      setInput("");
      setSyncState("synced");
    } catch (error) {
      console.error("Failed to add word:", error);
      setSyncState("error");
    }
  };

  const removeWord = async (word: string) => {
    if (syncState === "syncing") return;
    setSyncState("syncing");
    try {
      const userId = await currentUserId();
      const { error } = await cloudClient.from("vocabulary").delete().eq("user_id", userId).eq("word", word);
      if (error) throw error;
      const next = words.filter((w) => w !== word);
      setWords(next);
      await writeMirror(next);
      setSyncState("synced");
    } catch (error) {
      console.error("Failed to remove word:", error);
      setSyncState("error");
    }
  };

  const busy = syncState === "syncing";

  return (
    <div className="space-y-3" data-sync-state={syncState}>
      <div className="flex gap-2">
        <Input
          className="h-9"
          placeholder="Wort hinzufügen (z.B. 'CloudWiFi')"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void addWord();
            }
          }}
        />
        <Button size="sm" onClick={() => void addWord()} disabled={busy} aria-label="Wort hinzufügen">
          <Plus className="h-4 w-4" />
        </Button>
      </div>
      <div className="relative min-h-[60px] rounded-md border border-dashed bg-muted/30 p-3 pb-6">
        {words.length === 0 ? (
          <p className="text-center text-xs text-muted-foreground">Noch keine Wörter hinzugefügt.</p>
        ) : (
          <div className="flex flex-wrap gap-2">
            {words.map((word, index) => (
              <Badge key={`${word}-${index}`} variant="secondary" className="gap-1 pr-1">
                {word}
                <Button
                  variant="ghost"
                  size="icon"
                  className="h-4 w-4 rounded-full p-0"
                  onClick={() => void removeWord(word)}
                  disabled={busy}
                  aria-label={`${word} entfernen`}
                >
                  <X className="h-3 w-3" />
                </Button>
              </Badge>
            ))}
          </div>
        )}
        <div className="absolute bottom-1.5 right-1.5">
          {syncState === "syncing" && <Cloud size={12} className="text-blue-500 animate-pulse" aria-label="syncing" />}
          {syncState === "error" && <CloudOff size={12} className="text-destructive" aria-label="sync error" />}
        </div>
      </div>
      <p className="text-xs text-muted-foreground">
        Diese Wörter werden von der KI priorisiert. Sie werden sicher in deiner Cloud gespeichert und auf all deinen
        Geräten synchronisiert.
      </p>
    </div>
  );
}
