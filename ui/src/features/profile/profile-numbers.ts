import type { UserStats } from "@/lib/back-end-types";

/** Share of the next level's threshold reached, counted from zero. */
export function levelProgress(stats: Pick<UserStats, "xp" | "next_level_xp">): number {
  if (stats.next_level_xp <= 0) return 100;
  return Math.min(100, (stats.xp / stats.next_level_xp) * 100);
}

export function timeSaved(seconds: number): { value: string; label: string } {
  const minutes = Math.floor(seconds / 60);
  if (minutes > 60) return { value: (seconds / 3600).toFixed(1), label: "Stunden gespart" };
  return { value: String(minutes), label: "Minuten gespart" };
}

export const MINUTES_PER_TREE = 15;

export function forestProgress(totalMinutes: number): { minutesLeft: number; percent: number } {
  const remainder = ((totalMinutes % MINUTES_PER_TREE) + MINUTES_PER_TREE) % MINUTES_PER_TREE;
  return {
    minutesLeft: Math.max(0, MINUTES_PER_TREE - Math.floor(remainder)),
    percent: (remainder / MINUTES_PER_TREE) * 100,
  };
}

export function passwordProblem(password: string, confirmation: string): string | null {
  if (password !== confirmation) return "Passwörter stimmen nicht überein";
  if (password.length < 6) return "Passwort muss mind. 6 Zeichen haben";
  return null;
}
