import { useEffect, useState } from "react";
import { Clock, Trophy, Zap } from "lucide-react";
import { Progress } from "@/components/ui/progress";
import type { UserStats } from "@/lib/back-end-types";
import { invoke } from "@/lib/native-bridge";
import { levelProgress, timeSaved } from "@/features/profile/profile-numbers";

export function UserStatsView() {
  const [stats, setStats] = useState<UserStats | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let active = true;
    invoke<UserStats>("get_user_stats")
      .then((result) => active && setStats(result))
      .catch((error) => console.error("Failed to fetch stats:", error))
      .finally(() => active && setLoading(false));
    return () => {
      active = false;
    };
  }, []);

  if (loading) return <p className="text-center text-sm text-muted-foreground animate-pulse">Lade Statistiken...</p>;
  if (!stats) return null;

  const percent = levelProgress(stats);
  const saved = timeSaved(stats.time_saved_seconds);
  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between">
        <div className="flex items-center gap-3">
          <div className="flex h-10 w-10 items-center justify-center rounded-full bg-yellow-500/10">
            <Trophy className="h-5 w-5 text-yellow-500" />
          </div>
          <div>
            <h3 className="font-bold">Level {stats.level}</h3>
            <p className="text-xs text-muted-foreground">
              {stats.xp} / {stats.next_level_xp} XP
            </p>
          </div>
        </div>
        <div className="text-right">
          <p className="text-xs text-muted-foreground">Nächstes Level</p>
          <p className="font-mono text-sm">{stats.next_level_xp - stats.xp} XP</p>
        </div>
      </div>
      <div>
        <Progress value={percent} className="h-2" />
        <p className="mt-1 text-right text-[10px] text-muted-foreground">{Math.round(percent)}%</p>
      </div>
      <div className="grid grid-cols-2 gap-3">
        <div className="rounded-lg border bg-card/50 p-3 text-center">
          <Clock className="mx-auto mb-1 h-4 w-4 text-blue-500" />
          <p className="text-xl font-bold" data-testid="time-saved">
            {saved.value}
          </p>
          <p className="text-[10px] text-muted-foreground">{saved.label}</p>
        </div>
        <div className="rounded-lg border bg-card/50 p-3 text-center">
          <Zap className="mx-auto mb-1 h-4 w-4 text-orange-500" />
          <p className="text-xl font-bold">{stats.total_words}</p>
          <p className="text-[10px] text-muted-foreground">Wörter diktiert</p>
        </div>
      </div>
    </div>
  );
}
