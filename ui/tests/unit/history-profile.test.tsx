import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Session } from "@supabase/supabase-js";
import { Sheet, SheetContent, SheetTitle } from "@/components/ui/sheet";
import { HistoryList } from "@/features/history/history-list";
import { LastRecordingCard } from "@/features/status/last-recording-card";
import { ProfilePage } from "@/features/profile/profile-page";
import { ProfileHeader } from "@/features/profile/profile-header";
import { UserStatsView } from "@/features/profile/user-stats-view";
import { ForestCard } from "@/features/profile/forest-card";
import { PasswordChangeForm } from "@/features/profile/password-change-form";
import { installBridge, type FakeBridge } from "../support/fake-bridge";
import { fakeCloud, FAKE_USER, fakeAccessToken } from "../support/fake-cloud";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

const item = (id: string, text: string) => ({ id, text, timestamp: Date.UTC(2026, 0, 2, 9, 30), duration_ms: 1, word_count: 1 });

describe("HistoryList", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge()
      .answer("get_history", [item("a", "Text A"), item("b", "Text B")])
      .answer("copy_to_clipboard", null)
      .answer("update_history_item", null);
  });
  afterEach(() => vi.useRealTimers());

  it("shows the empty state", async () => {
    bridge.answer("get_history", []);
    render(<HistoryList />);
    expect(await screen.findByText("Keine Aufnahmen vorhanden.")).toBeInTheDocument();
  });

  it("keeps the check on the later copy until 2000 ms after it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    render(<HistoryList />);
    const [cardA, cardB] = await screen.findAllByTestId("history-item");
    await act(async () => void fireEvent.click(within(cardA).getByLabelText("Kopieren")));
    await act(async () => void vi.advanceTimersByTime(1500));
    await act(async () => void fireEvent.click(within(cardB).getByLabelText("Kopieren")));
    expect(within(cardB).getByTestId("copied")).toBeInTheDocument();
    expect(within(cardA).queryByTestId("copied")).not.toBeInTheDocument();
    await act(async () => void vi.advanceTimersByTime(600));
    expect(within(cardB).getByTestId("copied")).toBeInTheDocument();
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(within(cardB).queryByTestId("copied")).not.toBeInTheDocument();
    expect(bridge.commands("copy_to_clipboard").map((c) => c.args.text)).toEqual(["Text A", "Text B"]);
  });

  it("saves a correction at once, even an unchanged one, without a dialog for case changes", async () => {
    render(<HistoryList />);
    const [cardA] = await screen.findAllByTestId("history-item");
    fireEvent.click(within(cardA).getByLabelText("Bearbeiten"));
    fireEvent.change(within(cardA).getByRole("textbox"), { target: { value: "text a" } });
    fireEvent.click(within(cardA).getByText("Speichern"));
    expect(screen.getByText("text a")).toBeInTheDocument();
    await waitFor(() => expect(bridge.commands("update_history_item")[0].args).toEqual({ id: "a", newText: "text a" }));
    expect(screen.queryByText("Wörterbuch erweitern")).not.toBeInTheDocument();
  });

  it("keeps the focus with the item being corrected", async () => {
    render(<HistoryList />);
    const [, cardB] = await screen.findAllByTestId("history-item");
    fireEvent.click(within(cardB).getByLabelText("Bearbeiten"));
    expect(within(cardB).getByRole("textbox", { name: "Text bearbeiten" })).toHaveFocus();
    fireEvent.click(within(cardB).getByLabelText("Abbrechen"));
    expect(within(cardB).getByLabelText("Bearbeiten")).toHaveFocus();

    fireEvent.click(within(cardB).getByLabelText("Bearbeiten"));
    fireEvent.change(within(cardB).getByRole("textbox"), { target: { value: "Text B mit Kubernetes" } });
    fireEvent.click(within(cardB).getByText("Speichern"));
    expect(await screen.findByText("Wörterbuch erweitern")).toBeInTheDocument();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByText("Wörterbuch erweitern")).not.toBeInTheDocument());
    await waitFor(() => expect(within(cardB).getByLabelText("Bearbeiten")).toHaveFocus());
  });

  it("ends an edit on Escape and leaves the settings sheet open", async () => {
    const onOpenChange = vi.fn();
    render(
      <Sheet open onOpenChange={onOpenChange}>
        <SheetContent>
          <SheetTitle>Einstellungen</SheetTitle>
          <HistoryList />
        </SheetContent>
      </Sheet>,
    );
    const [cardA] = await screen.findAllByTestId("history-item");
    fireEvent.click(within(cardA).getByLabelText("Bearbeiten"));
    const editor = within(cardA).getByRole("textbox");
    fireEvent.change(editor, { target: { value: "verworfen" } });
    fireEvent.keyDown(editor, { key: "Escape" });
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(within(cardA).queryByRole("textbox")).not.toBeInTheDocument();
    expect(within(cardA).getByText("Text A")).toBeInTheDocument();
    expect(within(cardA).getByLabelText("Bearbeiten")).toHaveFocus();
    expect(bridge.commands("update_history_item")).toHaveLength(0);
    // Not editing, Escape closes the sheet as before.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("shows a correction in the last recording too, once it is saved", async () => {
    let release: (value: unknown) => void = () => {};
    bridge.handle("update_history_item", () => new Promise((resolve) => (release = resolve)));
    render(
      <>
        <LastRecordingCard />
        <HistoryList />
      </>,
    );
    const [cardA] = await screen.findAllByTestId("history-item");
    // No new words in the corrections: no word dialog over the lists.
    await waitFor(() => expect(screen.getAllByText("Text A")).toHaveLength(2));
    fireEvent.click(within(cardA).getByLabelText("Bearbeiten"));
    fireEvent.change(within(cardA).getByRole("textbox"), { target: { value: "A Text" } });
    fireEvent.click(within(cardA).getByText("Speichern"));
    expect(screen.getAllByText("A Text")).toHaveLength(1);
    await act(async () => release(null));
    await waitFor(() => expect(screen.getAllByText("A Text")).toHaveLength(2));
    // A correction of another item leaves it alone.
    const [, cardB] = screen.getAllByTestId("history-item");
    fireEvent.click(within(cardB).getByLabelText("Bearbeiten"));
    fireEvent.change(within(cardB).getByRole("textbox"), { target: { value: "B Text" } });
    fireEvent.click(within(cardB).getByText("Speichern"));
    await act(async () => release(null));
    expect(screen.getAllByText("A Text")).toHaveLength(2);
    expect(screen.getAllByText("B Text")).toHaveLength(1);
  });

  it("reloads on Refresh", async () => {
    render(<HistoryList />);
    await screen.findByText("Text A");
    bridge.answer("get_history", [item("c", "Text C")]);
    fireEvent.click(screen.getByText("Refresh"));
    expect(await screen.findByText("Text C")).toBeInTheDocument();
  });
});

describe("profile", () => {
  const stats = (over: object = {}) => ({
    total_recordings: 3,
    total_duration_ms: 1,
    total_words: 12345,
    time_saved_seconds: 3660,
    level: 2,
    xp: 60,
    next_level_xp: 300,
    ...over,
  });

  it("shows level, XP, time saved and words", async () => {
    installBridge().answer("get_user_stats", stats());
    render(<UserStatsView />);
    expect(screen.getByText("Lade Statistiken...")).toBeInTheDocument();
    expect(await screen.findByText("Level 2")).toBeInTheDocument();
    expect(screen.getByText("60 / 300 XP")).toBeInTheDocument();
    expect(screen.getByText("240 XP")).toBeInTheDocument();
    expect(screen.getByText("20%")).toBeInTheDocument();
    expect(screen.getByTestId("time-saved")).toHaveTextContent("1.0");
    expect(screen.getByText("Stunden gespart")).toBeInTheDocument();
    expect(screen.getByText("12345")).toBeInTheDocument();
  });

  it("shows nothing when the statistics fail", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge().fail("get_user_stats", "no history");
    const { container } = render(<UserStatsView />);
    await waitFor(() => expect(container).toBeEmptyDOMElement());
  });

  it("counts down to the next tree", () => {
    render(<ForestCard treesPlanted={4} totalMinutes={14} />);
    expect(screen.getByTestId("trees")).toHaveTextContent("4");
    expect(screen.getByTestId("next-tree")).toHaveTextContent("1 min");
    expect(parseFloat(screen.getByTestId("forest-bar").style.width)).toBeCloseTo(93.3, 1);
  });

  it("shows fallbacks for a user without e-mail, name or avatar", () => {
    render(<ProfileHeader user={{ ...FAKE_USER, email: undefined } as never} />);
    expect(screen.getByText("User")).toBeInTheDocument();
    expect(screen.getByText("Unknown User")).toBeInTheDocument();
    expect(screen.getByText("UN")).toBeInTheDocument();
  });

  it("checks the passwords before it sends anything, then reports the cloud's answer", async () => {
    fakeCloud.reset();
    await fakeCloud.signIn();
    render(<PasswordChangeForm />);
    const [first, second] = [screen.getByPlaceholderText("Neues Passwort"), screen.getByPlaceholderText("Bestätigen")];
    fireEvent.change(first, { target: { value: "ab" } });
    fireEvent.change(second, { target: { value: "cd" } });
    fireEvent.click(screen.getByText("Passwort ändern"));
    expect(screen.getByText("Passwörter stimmen nicht überein")).toBeInTheDocument();
    fireEvent.change(first, { target: { value: "abcde" } });
    fireEvent.change(second, { target: { value: "abcde" } });
    fireEvent.click(screen.getByText("Passwort ändern"));
    expect(screen.getByText("Passwort muss mind. 6 Zeichen haben")).toBeInTheDocument();
    expect(fakeCloud.find("PUT", "/auth/v1/user")).toHaveLength(0);

    fakeCloud.on("PUT", "/auth/v1/user", () => ({ status: 422, json: { msg: "Password is too weak", code: 422 } }));
    fireEvent.change(first, { target: { value: "abcdef" } });
    fireEvent.change(second, { target: { value: "abcdef" } });
    fireEvent.click(screen.getByText("Passwort ändern"));
    expect(await screen.findByText("Password is too weak")).toBeInTheDocument();
    expect(first).toHaveValue("abcdef");

    fakeCloud.on("PUT", "/auth/v1/user", () => ({ json: FAKE_USER }));
    fireEvent.click(screen.getByText("Passwort ändern"));
    expect(await screen.findByText("Passwort erfolgreich geändert")).toBeInTheDocument();
    expect(first).toHaveValue("");
    expect(fakeCloud.find("PUT", "/auth/v1/user").at(-1)?.body).toMatchObject({ password: "abcdef" });
  });

  describe("ProfilePage", () => {
    const session = { access_token: fakeAccessToken(), user: FAKE_USER } as unknown as Session;
    beforeEach(async () => {
      fakeCloud.reset();
      await fakeCloud.signIn();
    });

    it("reads the forest from the profile row", async () => {
      installBridge().answer("get_user_stats", stats());
      fakeCloud.on("GET", "/rest/v1/profiles", () => ({ json: { trees_planted: 7, total_minutes_recorded: null } }));
      render(<ProfilePage session={session} />);
      await waitFor(() => expect(screen.getByTestId("trees")).toHaveTextContent("7"));
      expect(screen.getByTestId("next-tree")).toHaveTextContent("15 min");
      expect(fakeCloud.find("GET", "/rest/v1/profiles")[0].query.get("id")).toBe(`eq.${FAKE_USER.id}`);
    });

    it("asks before deleting the account and reports a failure natively", async () => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      fakeCloud.on("GET", "/rest/v1/profiles", () => ({ status: 406, json: { message: "no rows" } }));
      const bridge = installBridge().answer("get_user_stats", stats()).answer("plugin:dialog|ask", false).answer("plugin:dialog|message", null);
      fakeCloud.on("POST", "/functions/v1/delete-account", () => ({ status: 500, json: { error: "boom" } }));
      render(<ProfilePage session={session} />);
      const accountTab = screen.getByRole("tab", { name: "Account" });
      fireEvent.mouseDown(accountTab);
      fireEvent.click(accountTab);
      const button = await screen.findByText("Konto endgültig löschen");
      fireEvent.click(button);
      await waitFor(() => expect(bridge.commands("plugin:dialog|ask")).toHaveLength(1));
      expect(bridge.commands("plugin:dialog|ask")[0].args).toEqual({
        message: "Dein Konto und alle Daten werden dauerhaft gelöscht. Fortfahren?",
        title: "Konto löschen",
        kind: "warning",
        yesButtonLabel: "Konto löschen",
        noButtonLabel: "Abbrechen",
      });
      expect(fakeCloud.find("POST", "/functions/v1/delete-account")).toHaveLength(0);
      expect(button).not.toBeDisabled();

      bridge.answer("plugin:dialog|ask", true);
      fireEvent.click(button);
      await waitFor(() => expect(bridge.commands("plugin:dialog|message")).toHaveLength(1));
      expect(fakeCloud.find("POST", "/functions/v1/delete-account")[0].body).toEqual({ confirm: true });
      expect(String(bridge.commands("plugin:dialog|message")[0].args.message)).not.toBe("");
      await waitFor(() => expect(screen.getByText("Konto endgültig löschen")).not.toBeDisabled());
    });
  });
});
