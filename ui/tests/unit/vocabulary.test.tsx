import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { VocabularyEditor } from "@/features/vocabulary/vocabulary-editor";
import { useWordLearning } from "@/features/vocabulary/use-word-learning";
import { LearnWordsDialog } from "@/features/vocabulary/learn-words-dialog";
import { installBridge, type FakeBridge } from "../support/fake-bridge";
import { fakeCloud, FAKE_USER } from "../support/fake-cloud";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

const syncState = (container: HTMLElement) => container.querySelector("[data-sync-state]")?.getAttribute("data-sync-state");

describe("VocabularyEditor", () => {
  let bridge: FakeBridge;
  let rows: { user_id: string; word: string }[];

  beforeEach(async () => {
    fakeCloud.reset();
    await fakeCloud.signIn();
    rows = [
      { user_id: FAKE_USER.id, word: "CloudWiFi" },
      { user_id: FAKE_USER.id, word: "Kubernetes" },
    ];
    fakeCloud
      .on("GET", "/rest/v1/vocabulary", () => ({ json: rows.map((r) => ({ word: r.word })) }))
      .on("POST", "/rest/v1/vocabulary", (req) => {
        rows.push(req.body as { user_id: string; word: string });
        return { status: 201, json: null };
      })
      .on("DELETE", "/rest/v1/vocabulary", (req) => {
        const word = req.query.get("word")?.replace(/^eq\./, "");
        rows = rows.filter((r) => r.word !== word);
        return { status: 204 };
      });
    bridge = installBridge().answer("save_vocab", null).answer("get_vocab", "");
  });

  it("loads the user's words and writes the mirror before it reports synced", async () => {
    const { container } = render(<VocabularyEditor />);
    expect(await screen.findByText("CloudWiFi")).toBeInTheDocument();
    await waitFor(() => expect(syncState(container)).toBe("synced"));
    expect(bridge.commands("save_vocab")[0].args).toEqual({ vocab: "CloudWiFi, Kubernetes" });
    expect(fakeCloud.find("GET", "/rest/v1/vocabulary")[0].query.get("user_id")).toBe(`eq.${FAKE_USER.id}`);
  });

  it("adds a trimmed word, ignores blanks and exact duplicates, and removes words", async () => {
    const { container } = render(<VocabularyEditor />);
    await screen.findByText("Kubernetes");
    await waitFor(() => expect(syncState(container)).toBe("synced"));
    const input = screen.getByPlaceholderText("Wort hinzufügen (z.B. 'CloudWiFi')");

    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(input, { target: { value: "Kubernetes" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(input).toHaveValue("");
    expect(fakeCloud.find("POST", "/rest/v1/vocabulary")).toHaveLength(0);

    fireEvent.change(input, { target: { value: "  kubernetes " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(await screen.findByText("kubernetes")).toBeInTheDocument();
    expect(fakeCloud.find("POST", "/rest/v1/vocabulary")[0].body).toEqual({ user_id: FAKE_USER.id, word: "kubernetes" });
    await waitFor(() => expect(bridge.commands("save_vocab").at(-1)?.args.vocab).toBe("CloudWiFi, Kubernetes, kubernetes"));

    fireEvent.click(screen.getByLabelText("CloudWiFi entfernen"));
    await waitFor(() => expect(screen.queryByText("CloudWiFi")).not.toBeInTheDocument());
    expect(bridge.commands("save_vocab").at(-1)?.args.vocab).toBe("Kubernetes, kubernetes");
    expect(syncState(container)).toBe("synced");
  });

  it("falls back to the mirror when the cloud cannot be read, and keeps it unwritten", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeCloud.on("GET", "/rest/v1/vocabulary", () => ({ status: 500, json: { message: "down" } }));
    bridge.answer("get_vocab", "Alpha, Beta,, Gamma ,");
    const { container } = render(<VocabularyEditor />);
    expect(await screen.findByText("Gamma")).toBeInTheDocument();
    expect(screen.getByText("Alpha")).toBeInTheDocument();
    expect(syncState(container)).toBe("error");
    expect(bridge.commands("save_vocab")).toHaveLength(0);
  });

  it("shows an error and keeps the input when the cloud refuses a word", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeCloud.on("POST", "/rest/v1/vocabulary", () => ({ status: 403, json: { message: "denied" } }));
    const { container } = render(<VocabularyEditor />);
    await waitFor(() => expect(syncState(container)).toBe("synced"));
    const input = screen.getByPlaceholderText("Wort hinzufügen (z.B. 'CloudWiFi')");
    fireEvent.change(input, { target: { value: "Neu" } });
    fireEvent.click(screen.getByLabelText("Wort hinzufügen"));
    await waitFor(() => expect(syncState(container)).toBe("error"));
    expect(input).toHaveValue("Neu");
    expect(screen.queryByText("Neu")).not.toBeInTheDocument();
    expect(bridge.commands("save_vocab")).toHaveLength(1);
  });

  it("without a signed-in user shows the error state and the mirror's words", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeCloud.on("GET", "/auth/v1/user", () => ({ status: 401, json: { message: "no user" } }));
    bridge.answer("get_vocab", "Lokal");
    const { container } = render(<VocabularyEditor />);
    expect(await screen.findByText("Lokal")).toBeInTheDocument();
    expect(syncState(container)).toBe("error");
  });
});

describe("word learning", () => {
  beforeEach(async () => {
    fakeCloud.reset();
    await fakeCloud.signIn();
  });

  it("upserts the chosen words in one request, skipping duplicates", async () => {
    fakeCloud.on("POST", "/rest/v1/vocabulary", () => ({ status: 201, json: null }));
    const { result } = renderHook(() => useWordLearning());
    act(() => void result.current.checkForNewWords("alt", "alt neu"));
    expect(result.current.showLearnDialog).toBe(true);
    await act(() => result.current.confirmLearn(["neu", "wort"]));
    const requests = fakeCloud.find("POST", "/rest/v1/vocabulary");
    expect(requests).toHaveLength(1);
    expect(requests[0].query.get("on_conflict")).toBe("user_id,word");
    expect(requests[0].headers.get("prefer")).toContain("resolution=ignore-duplicates");
    expect(requests[0].body).toEqual([
      { user_id: FAKE_USER.id, word: "neu" },
      { user_id: FAKE_USER.id, word: "wort" },
    ]);
    expect(result.current.showLearnDialog).toBe(false);
  });

  it("falls back to single inserts in order when the upsert is refused", async () => {
    fakeCloud.on("POST", "/rest/v1/vocabulary", (req) =>
      req.query.get("on_conflict") ? { status: 400, json: { message: "no unique constraint" } } : { status: 201 },
    );
    const { result } = renderHook(() => useWordLearning());
    await act(() => result.current.confirmLearn(["eins", "zwei"]));
    const bodies = fakeCloud.find("POST", "/rest/v1/vocabulary").map((r) => r.body);
    expect(bodies).toEqual([
      [
        { user_id: FAKE_USER.id, word: "eins" },
        { user_id: FAKE_USER.id, word: "zwei" },
      ],
      { user_id: FAKE_USER.id, word: "eins" },
      { user_id: FAKE_USER.id, word: "zwei" },
    ]);
  });

  it("stores nothing for an empty choice and reports nothing when the check finds no words", async () => {
    const { result } = renderHook(() => useWordLearning());
    let found = true;
    act(() => void (found = result.current.checkForNewWords("Das ist gut", "das ist GUT")));
    expect(found).toBe(false);
    expect(result.current.showLearnDialog).toBe(false);
    await act(() => result.current.confirmLearn([]));
    expect(fakeCloud.find("POST", "/rest/v1/vocabulary")).toHaveLength(0);
  });

  it("the dialog hands over only the words left selected", () => {
    const onConfirm = vi.fn();
    const onOpenChange = vi.fn();
    render(
      <LearnWordsDialog
        open
        onOpenChange={onOpenChange}
        onConfirm={onConfirm}
        candidates={[
          { word: "alpha", original: "Alpha" },
          { word: "beta", original: "Beta" },
          { word: "gamma", original: "Gamma" },
        ]}
      />,
    );
    expect(screen.getByText("3 Wörter lernen")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Alpha"));
    fireEvent.click(screen.getByText("Gamma"));
    fireEvent.click(screen.getByText("1 Wort lernen"));
    expect(onConfirm).toHaveBeenCalledWith(["beta"]);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
