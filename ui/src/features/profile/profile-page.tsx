import { useEffect, useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { LogOut, Trash2 } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { cloudClient } from "@/lib/cloud-client";
import { askDialog, messageDialog } from "@/lib/native-bridge";
import { errorText } from "@/lib/utils";
import { ForestCard } from "@/features/profile/forest-card";
import { ProfileHeader } from "@/features/profile/profile-header";
import { SecurityCard } from "@/features/profile/security-card";
import { StatsCard } from "@/features/profile/stats-card";

const DELETE_FAILED = "Konto konnte nicht gelöscht werden.";

type ProfileRow = { trees_planted?: number | null; total_minutes_recorded?: number | null };

export function ProfilePage({ session }: { session: Session }) {
  const user = session.user;
  const [treesPlanted, setTreesPlanted] = useState(0);
  const [totalMinutes, setTotalMinutes] = useState(0);
  const [deleting, setDeleting] = useState(false);

  useEffect(() => {
    let active = true;
    (async () => {
      try {
        const { data } = await cloudClient
          .from("profiles")
          .select("trees_planted, total_minutes_recorded")
          .eq("id", user.id)
          .single();
        if (!active || !data) return;
        const row = data as ProfileRow;
        setTreesPlanted(row.trees_planted ?? 0);
        setTotalMinutes(row.total_minutes_recorded ?? 0);
      } catch (error) {
        console.error("Error fetching profile:", error);
      }
    })();
    const channel = cloudClient
      .channel(`profile-${user.id}`)
      .on(
        "postgres_changes",
        { event: "UPDATE", schema: "public", table: "profiles", filter: `id=eq.${user.id}` },
        (change) => {
          const row = change.new as ProfileRow;
          if ("trees_planted" in row) setTreesPlanted(row.trees_planted ?? 0);
          if ("total_minutes_recorded" in row) setTotalMinutes(row.total_minutes_recorded ?? 0);
        },
      )
      .subscribe();
    return () => {
      active = false;
      void cloudClient.removeChannel(channel);
    };
  }, [session, user.id]);

  const signOut = () => {
    void cloudClient.auth.signOut().catch(() => {});
  };

  const deleteAccount = async () => {
    let confirmed = false;
    try {
      confirmed = await askDialog("Dein Konto und alle Daten werden dauerhaft gelöscht. Fortfahren?", {
        title: "Konto löschen",
        kind: "warning",
        yesButtonLabel: "Konto löschen",
        noButtonLabel: "Abbrechen",
      });
    } catch (error) {
      console.error("Delete account failed:", error);
      return;
    }
    if (!confirmed) return;
    setDeleting(true);
    try {
      const { error } = await cloudClient.functions.invoke("delete-account", { body: { confirm: true } });
      if (error) throw new Error(errorText(error) || DELETE_FAILED);
      await cloudClient.auth.signOut();
    } catch (error) {
      console.error("Delete account failed:", error);
      const text = error instanceof Error ? error.message : errorText(error);
      void messageDialog(text || DELETE_FAILED).catch(() => {});
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div className="space-y-6 p-4">
      <ProfileHeader user={user} />
      <Tabs defaultValue="dashboard" className="w-full">
        <TabsList className="grid w-full grid-cols-2">
          <TabsTrigger value="dashboard">Dashboard</TabsTrigger>
          <TabsTrigger value="account">Account</TabsTrigger>
        </TabsList>
        <TabsContent value="dashboard" className="space-y-4">
          <StatsCard />
          <ForestCard treesPlanted={treesPlanted} totalMinutes={totalMinutes} />
        </TabsContent>
        <TabsContent value="account" className="space-y-4">
          <SecurityCard />
          <div className="border-t pt-4">
            <Button variant="destructive" className="w-full" onClick={signOut}>
              <LogOut className="mr-2 h-4 w-4" /> Abmelden
            </Button>
          </div>
          <div className="border-t pt-4">
            <div className="space-y-3 rounded-lg border border-red-500/20 bg-red-500/5 p-4">
              <div className="flex items-center gap-2 text-red-400">
                <Trash2 className="h-4 w-4" />
                <h3 className="font-semibold">Konto löschen</h3>
              </div>
              <p className="text-xs text-muted-foreground">
                Dein Profil, Feedback und Wörterbuch werden dauerhaft entfernt.
              </p>
              <Button variant="destructive" className="w-full" disabled={deleting} onClick={() => void deleteAccount()}>
                {deleting ? "Lösche..." : "Konto endgültig löschen"}
              </Button>
            </div>
          </div>
        </TabsContent>
      </Tabs>
    </div>
  );
}
