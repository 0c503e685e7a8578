import { Shield } from "lucide-react";
import { PasswordChangeForm } from "@/features/profile/password-change-form";

export function SecurityCard() {
  return (
    <div className="space-y-3 rounded-lg border bg-card p-4">
      <div className="flex items-center gap-2">
        <Shield className="h-4 w-4 text-violet-500" />
        <h3 className="font-semibold">Sicherheit</h3>
      </div>
      <PasswordChangeForm />
    </div>
  );
}
