import { useRef, useState } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import { Button } from "@/components/ui/button";
import { ScrollArea } from "@/components/ui/scroll-area";
import { Sheet, SheetContent, SheetHeader, SheetTitle, SheetTrigger } from "@/components/ui/sheet";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { cloudClient } from "@/lib/cloud-client";

export interface LegalContent {
  impressum?: string;
  privacy?: string;
  terms?: string;
}

const tabs: { value: keyof LegalContent; label: string }[] = [
  { value: "impressum", label: "Impressum" },
  { value: "privacy", label: "Datenschutz" },
  { value: "terms", label: "AGB" },
];

const markdownComponents: Components = {
  h1: ({ node: _node, ...props }) => <h1 className="text-xl font-bold mb-4 mt-2" {...props} />,
  h2: ({ node: _node, ...props }) => <h2 className="text-lg font-semibold mt-4 mb-2" {...props} />,
  p: ({ node: _node, ...props }) => <p className="mb-2 leading-relaxed text-sm text-foreground/80" {...props} />,
  ul: ({ node: _node, ...props }) => <ul className="list-disc pl-4 mb-2 text-sm text-foreground/80" {...props} />,
  li: ({ node: _node, ...props }) => <li className="mb-1" {...props} />,
  strong: ({ node: _node, ...props }) => <strong className="font-semibold text-foreground" {...props} />,
};

function textOf(content: unknown, key: keyof LegalContent): string {
  if (!content || typeof content !== "object") return "";
  const value = (content as Record<string, unknown>)[key];
  return typeof value === "string" ? value : "";
}

export function LegalSheet() {
  const [content, setContent] = useState<LegalContent | null>(null);
  const [loading, setLoading] = useState(false);
  const contentRef = useRef<LegalContent | null>(null);

  const load = async () => {
    setLoading(true);
    try {
      const { data, error } = await cloudClient.functions.invoke("get-legal-content");
      if (error) throw error;
      contentRef.current = data as LegalContent;
      setContent(data as LegalContent);
    } catch (error) {
      console.error("Failed to load legal content:", error);
    } finally {
      setLoading(false);
    }
  };

  return (
    <Sheet
      onOpenChange={(open) => {
        if (open && !contentRef.current) void load();
      }}
    >
      <SheetTrigger asChild>
        <Button variant="link" className="h-auto p-0 text-xs text-muted-foreground hover:text-foreground">
          Rechtliches
        </Button>
      </SheetTrigger>
      <SheetContent side="bottom" className="flex h-[80vh] flex-col gap-0 pb-10 sm:h-[85vh]">
        <SheetHeader>
          <SheetTitle>Rechtliche Hinweise</SheetTitle>
        </SheetHeader>
        {/* Fills the sheet under the title and leaves 2.5rem free at its bottom. */}
        <div className="mt-6 min-h-0 flex-1" data-testid="legal-body">
          {loading ? (
            <div className="flex h-40 items-center justify-center text-muted-foreground">Lade Inhalte...</div>
          ) : (
            <Tabs defaultValue="impressum" className="flex h-full flex-col">
              <TabsList className="grid w-full grid-cols-3">
                {tabs.map((tab) => (
                  <TabsTrigger key={tab.value} value={tab.value}>
                    {tab.label}
                  </TabsTrigger>
                ))}
              </TabsList>
              {tabs.map((tab) => (
                <TabsContent key={tab.value} value={tab.value} className="mt-4 flex-1 overflow-hidden">
                  <ScrollArea className="h-full pr-4">
                    <div className="pr-4">
                      <ReactMarkdown components={markdownComponents}>
                        {textOf(content, tab.value) || "Kein Inhalt verfügbar."}
                      </ReactMarkdown>
                    </div>
                  </ScrollArea>
                </TabsContent>
              ))}
            </Tabs>
          )}
        </div>
      </SheetContent>
    </Sheet>
  );
}
