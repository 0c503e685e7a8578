import { UserStatsView } from "@/features/profile/user-stats-view";

export function StatsCard() {
  return (
    <div className="rounded-lg border bg-card/30 p-4">
      <UserStatsView />
    </div>
  );
}
