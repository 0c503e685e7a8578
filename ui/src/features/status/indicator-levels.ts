export const LEVEL_HISTORY_LIMIT = 10;
export const BAR_COUNT = 5;
export const BAR_MIN = 0.15;
export const JITTER = 0.15;

export function levelFromPayload(payload: number): number {
  return Math.min(payload / 5000, 1);
}

/** Appends a level, keeping the newest ten, oldest first. */
export function pushLevel(history: number[], level: number): number[] {
  const next = [...history, level];
  return next.length > LEVEL_HISTORY_LIMIT ? next.slice(next.length - LEVEL_HISTORY_LIMIT) : next;
}

/** Bar heights from the history; random gives values in 0..1. */
export function barsFromHistory(history: number[], random: () => number = Math.random): number[] {
  const n = history.length;
  const bars: number[] = [];
  for (let i = 0; i < BAR_COUNT; i++) {
    const base = history[Math.floor(((n - 1) * i) / BAR_COUNT)] ?? 0;
    const jitter = (random() * 2 - 1) * JITTER;
    bars.push(Math.min(1, Math.max(BAR_MIN, base + jitter)));
  }
  return bars;
}
