export const MIN_WORD_LENGTH = 2;
export const MAX_WORD_LENGTH = 32;

// English first, then German ("in" appears in both lists).
export const STOP_WORDS = new Set([
  "the", "and", "to", "of", "a", "in", "is", "it", "you", "that", "with", "for", "on", "not", "at", "this", "but",
  "der", "die", "das", "und", "zu", "von", "in", "ist", "es", "du", "dass", "mit", "für", "auf", "nicht", "an",
  "dies", "aber", "eine", "einer", "einem", "einen", "den", "dem", "des", "ich", "wir", "sie", "er", "ihr", "sein",
  "haben", "werden", "kann", "wird", "sind", "war", "hat", "bei", "aus", "wenn", "auch", "nur", "noch", "wie", "so",
  "oder", "mehr", "am", "im", "um", "als", "nach", "vor", "über", "unter", "durch", "gegen", "ohne", "bis", "seit",
  "während",
]);

export interface LearningCandidate {
  /** Lower-case form, the one stored. */
  word: string;
  /** As written in the corrected text, without surrounding punctuation. */
  original: string;
}

const EDGE_PUNCTUATION = /^[.,/#!$%^&*;:{}=\-_`~()"?]+|[.,/#!$%^&*;:{}=\-_`~()"?]+$/g;

function tokens(text: string): { original: string; normalized: string }[] {
  const out: { original: string; normalized: string }[] = [];
  for (const piece of text.split(/\p{White_Space}+/u)) {
    const original = piece.replace(EDGE_PUNCTUATION, "");
    const normalized = original.toLowerCase();
    if (normalized !== "") out.push({ original, normalized });
  }
  return out;
}

export function isLearnableWord(word: string): boolean {
  if (word.length < MIN_WORD_LENGTH || word.length > MAX_WORD_LENGTH) return false;
  if (STOP_WORDS.has(word)) return false;
  if (/[0-9]/.test(word)) return false;
  if (/[@/\\#]/.test(word)) return false;
  return /[a-zäöüßéàè]/.test(word);
}

/** Words the correction brought in, in order of first occurrence. */
export function findNewWords(oldText: string, newText: string): LearningCandidate[] {
  const known = new Set(tokens(oldText).map((t) => t.normalized));
  const seen = new Set<string>();
  const candidates: LearningCandidate[] = [];
  for (const token of tokens(newText)) {
    if (known.has(token.normalized) || seen.has(token.normalized)) continue;
    if (!isLearnableWord(token.normalized)) continue;
    seen.add(token.normalized);
    candidates.push({ word: token.normalized, original: token.original });
  }
  return candidates;
}
