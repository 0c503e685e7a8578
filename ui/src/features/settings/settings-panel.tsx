import { ScrollArea } from "@/components/ui/scroll-area";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { AdvancedSettings } from "@/features/settings/advanced-settings";
import { HistoryList } from "@/features/history/history-list";
import { VocabularyEditor } from "@/features/vocabulary/vocabulary-editor";

export function SettingsPanel() {
  return (
    <Tabs defaultValue="vocabulary" className="flex h-full flex-col">
      <TabsList className="grid w-full shrink-0 grid-cols-3">
        <TabsTrigger value="vocabulary">Wörterbuch</TabsTrigger>
        <TabsTrigger value="history">Verlauf</TabsTrigger>
        <TabsTrigger value="shortcuts">Erweitert</TabsTrigger>
      </TabsList>
      <TabsContent value="vocabulary" className="flex-1 overflow-hidden">
        <ScrollArea className="h-full pr-2">
          <div className="space-y-4 rounded-lg border p-4">
            <h3 className="text-sm font-semibold">Eigenes Wörterbuch</h3>
            <VocabularyEditor />
          </div>
        </ScrollArea>
      </TabsContent>
      <TabsContent value="history" className="flex-1 overflow-hidden">
        <div className="h-full rounded-lg border p-4">
          <HistoryList />
        </div>
      </TabsContent>
      <TabsContent value="shortcuts" className="flex-1 overflow-hidden">
        <ScrollArea className="h-full pr-2">
          <AdvancedSettings />
        </ScrollArea>
      </TabsContent>
    </Tabs>
  );
}
