import { TreeDeciduous } from "lucide-react";
import { forestProgress } from "@/features/profile/profile-numbers";

export interface ForestCardProps {
  treesPlanted: number;
  totalMinutes: number;
}

export function ForestCard({ treesPlanted, totalMinutes }: ForestCardProps) {
  const { minutesLeft, percent } = forestProgress(totalMinutes);
  return (
    <div className="relative overflow-hidden rounded-lg border bg-card p-4">
      <TreeDeciduous className="absolute right-2 top-2 h-24 w-24 opacity-10" />
      <div className="relative space-y-3">
        <div className="flex items-center gap-2">
          <TreeDeciduous className="h-5 w-5 text-green-500" />
          <h3 className="font-semibold">Dein Wald</h3>
        </div>
        <div>
          <p className="text-3xl font-bold" data-testid="trees">
            {treesPlanted}
          </p>
          <p className="text-xs text-muted-foreground">Bäume gepflanzt</p>
        </div>
        <div className="flex items-center justify-between text-xs">
          <span>Nächster Baum</span>
          <span data-testid="next-tree">{minutesLeft} min</span>
        </div>
        <div className="h-2 w-full overflow-hidden rounded-full bg-secondary">
          <div
            className="h-full bg-green-500 transition-all duration-500"
            style={{ width: `${percent}%` }}
            data-testid="forest-bar"
          />
        </div>
        <p className="text-center text-[10px] text-muted-foreground">
          Alle 15 Minuten Diktierzeit pflanzen wir einen Baum für dich.
        </p>
      </div>
    </div>
  );
}
