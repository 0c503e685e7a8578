import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StatusView } from "@/features/status/status-view";
import { LastRecordingCard } from "@/features/status/last-recording-card";
import { RecordingIndicator } from "@/features/status/recording-indicator";
import { installBridge, type FakeBridge } from "../support/fake-bridge";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

describe("StatusView", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge().answer("get_platform_modifier_label", "Alt").answer("get_current_shortcut", "Default");
  });

  it("shows the built-in shortcut and reloads the label on shortcut-updated and focus", async () => {
    render(<StatusView />);
    expect(await screen.findByText("Drücke Alt+Q zum Starten")).toBeInTheDocument();
    bridge.answer("get_current_shortcut", "Control+Shift+K");
    act(() => void window.dispatchEvent(new Event("shortcut-updated")));
    expect(await screen.findByText("Drücke Control+Shift+K zum Starten")).toBeInTheDocument();
    bridge.answer("get_current_shortcut", "F9");
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(await screen.findByText("Drücke F9 zum Starten")).toBeInTheDocument();
    expect(bridge.commands("get_current_shortcut").every((c) => c.args.action === "record")).toBe(true);
  });

  it("reads Shortcut when the label cannot be loaded", async () => {
    bridge.fail("get_current_shortcut", "store broken");
    render(<StatusView />);
    expect(await screen.findByText("Drücke Shortcut zum Starten")).toBeInTheDocument();
  });

  it("follows a dictation from recording to finished and back to idle", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      render(<StatusView />);
      await waitFor(() => expect(bridge.listenerCount("transcription-success")).toBe(1));
      expect(screen.getByRole("status")).toHaveTextContent("Bereit");
      act(() => bridge.emit("recording-started"));
      // The status line is a live region: its changes are read out.
      expect(screen.getByRole("status")).toHaveTextContent("Höre zu...");
      act(() => bridge.emit("recording-finished", 32000));
      expect(screen.getByText("Veredele Text...")).toBeInTheDocument();
      act(() => bridge.emit("transcription-success", "Guten Morgen"));
      expect(screen.getByText("Fertig")).toBeInTheDocument();
      expect(screen.getByText("Text eingefügt")).toBeInTheDocument();
      expect(screen.getByText('"Guten Morgen"')).toBeInTheDocument();
      act(() => void vi.advanceTimersByTime(3000));
      expect(screen.getByText("Bereit")).toBeInTheDocument();
      expect(screen.getByText('"Guten Morgen"')).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });

  it("tells the user when nothing was recognised or typing failed", async () => {
    render(<StatusView />);
    await waitFor(() => expect(bridge.listenerCount("injection-error")).toBe(1));
    act(() => bridge.emit("transcription-success", ""));
    expect(screen.getByText("Keine Sprache erkannt – es wurde nichts eingefügt.")).toBeInTheDocument();
    act(() => bridge.emit("transcription-success", "Hallo"));
    act(() => bridge.emit("injection-error", "no window"));
    expect(screen.getByText("Fehler")).toBeInTheDocument();
    expect(screen.getByText("Injection failed: no window")).toBeInTheDocument();
  });

  it("says why a recording ended by itself until the next recording", async () => {
    const notice = "Die Aufnahme hat ihre Höchstlänge von 10 Minuten erreicht und wurde beendet.";
    render(<StatusView />);
    await waitFor(() => expect(bridge.listenerCount("recording-limit-reached")).toBe(1));
    act(() => bridge.emit("recording-started"));
    act(() => bridge.emit("recording-limit-reached", notice));
    act(() => bridge.emit("recording-finished", 9600000));
    act(() => bridge.emit("transcription-success", "Langer Text"));
    expect(screen.getByText("Fertig")).toBeInTheDocument();
    expect(screen.getByText(notice)).toBeInTheDocument();
    act(() => bridge.emit("recording-started"));
    expect(screen.queryByText(notice)).not.toBeInTheDocument();
  });

  it("shows the sign-in request as an error until the next recording", async () => {
    render(<StatusView />);
    await waitFor(() => expect(bridge.listenerCount("transcription-error")).toBe(1));
    act(() => bridge.emit("transcription-error", "Bitte melde dich an."));
    expect(screen.getByText("Bitte melde dich an.")).toBeInTheDocument();
    act(() => bridge.emit("recording-started"));
    expect(screen.queryByText("Bitte melde dich an.")).not.toBeInTheDocument();
  });

  it("unsubscribes every event when it unmounts", async () => {
    const { unmount } = render(<StatusView />);
    await waitFor(() => expect(bridge.listenerCount("recording-started")).toBe(1));
    unmount();
    await waitFor(() => expect(bridge.commands("plugin:event|unlisten")).toHaveLength(7));
  });
});

describe("LastRecordingCard", () => {
  const item = (id: string, text: string) => ({ id, text, timestamp: 0, duration_ms: 1000, word_count: 2 });
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge().answer("get_history", [item("a", "Erster Text")]).answer("update_history_item", null);
  });
  afterEach(() => vi.useRealTimers());

  it("saves a correction onto the item it was opened for, even after a reload", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    render(<LastRecordingCard />);
    expect(await screen.findByText("Erster Text")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("Bearbeiten"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "Erster Text korrigiert" } });

    bridge.answer("get_history", [item("b", "Neuer Text"), item("a", "Erster Text")]);
    await waitFor(() => expect(bridge.listenerCount("transcription-success")).toBe(1));
    act(() => bridge.emit("transcription-success", "Neuer Text"));
    await act(async () => void vi.advanceTimersByTime(500));
    await waitFor(() => expect(bridge.commands("get_history")).toHaveLength(2));

    expect(screen.getByRole("textbox")).toHaveValue("Erster Text korrigiert");
    fireEvent.click(screen.getByText("Speichern"));
    await waitFor(() => expect(bridge.commands("update_history_item")).toHaveLength(1));
    expect(bridge.commands("update_history_item")[0].args).toEqual({ id: "a", newText: "Erster Text korrigiert" });
    expect(screen.getByText("Neuer Text")).toBeInTheDocument();
  });

  it("shows the saved text at once and offers the new words", async () => {
    render(<LastRecordingCard />);
    fireEvent.click(await screen.findByLabelText("Bearbeiten"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "Erster Text mit Kubernetes" } });
    fireEvent.click(screen.getByText("Speichern"));
    expect(screen.getByText("Erster Text mit Kubernetes")).toBeInTheDocument();
    expect(await screen.findByText("Wörterbuch erweitern")).toBeInTheDocument();
    expect(screen.getByText("1 Wort lernen")).toBeInTheDocument();
  });

  it("moves the focus into the editor and back to Edit when editing ends", async () => {
    render(<LastRecordingCard />);
    const edit = await screen.findByLabelText("Bearbeiten");
    edit.focus();
    fireEvent.click(edit);
    const editor = screen.getByRole("textbox", { name: "Text bearbeiten" });
    expect(editor).toHaveFocus();
    fireEvent.click(screen.getByLabelText("Abbrechen"));
    expect(screen.getByLabelText("Bearbeiten")).toHaveFocus();

    // Saved with a new word: the word dialog takes the focus and hands it back.
    fireEvent.click(screen.getByLabelText("Bearbeiten"));
    fireEvent.change(screen.getByRole("textbox", { name: "Text bearbeiten" }), {
      target: { value: "Erster Text mit Kubernetes" },
    });
    fireEvent.click(screen.getByText("Speichern"));
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    fireEvent.click(screen.getByText("Abbrechen"));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    await waitFor(() => expect(screen.getByLabelText("Bearbeiten")).toHaveFocus());
  });

  it("keeps the shown item when the history is empty or fails", async () => {
    render(<LastRecordingCard />);
    expect(await screen.findByText("Erster Text")).toBeInTheDocument();
    bridge.fail("get_history", "broken");
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await waitFor(() => expect(bridge.listenerCount("transcription-success")).toBe(1));
    act(() => bridge.emit("transcription-success", "x"));
    await act(async () => void vi.advanceTimersByTime(500));
    await settle();
    expect(screen.getByText("Erster Text")).toBeInTheDocument();
  });
});

describe("RecordingIndicator", () => {
  it("draws bars while recording, a spinner while processing, coloured by mode", async () => {
    const bridge = installBridge();
    const { container } = render(<RecordingIndicator />);
    await waitFor(() => expect(bridge.listenerCount("audio-level")).toBe(1));
    act(() => bridge.emit("recording-mode", "translation"));
    act(() => bridge.emit("audio-level", 10000));
    // Each bar is a track of fixed size; its fill, in the mode's colour, is its background.
    const fill = (bar: Element) => {
      const match = /rgba?\((\d+, \d+, \d+)(?:, [\d.]+)?\) ([\d.]+)%/.exec((bar as HTMLElement).style.backgroundImage);
      return { colour: match?.[1], height: Number(match?.[2]) };
    };
    const bars = screen.getByTestId("level-bars").children;
    expect(bars).toHaveLength(5);
    expect(bars[0]).toHaveClass("h-full", "w-[5px]");
    expect(fill(bars[0]).colour).toBe("59, 130, 246"); // blue-500
    expect(fill(bars[0]).height).toBeGreaterThanOrEqual(85);

    act(() => bridge.emit("indicator-status", "translating"));
    expect(screen.getByText("Übersetzen")).toBeInTheDocument();
    act(() => bridge.emit("audio-level", 0));
    act(() => bridge.emit("recording-mode", "standard"));
    act(() => bridge.emit("indicator-status", "optimizing"));
    expect(screen.getByText("Optimieren")).toHaveClass("text-red-400");
    // A ring in the mode's colour with an open top.
    const spinner = container.querySelector(".animate-spin");
    expect(spinner).toHaveClass("border-red-400", "border-t-transparent");

    act(() => bridge.emit("indicator-status", "recording"));
    const after = screen.getByTestId("level-bars").children;
    // The level sent during the spinner was ignored: the bars still show the loud level.
    expect(fill(after[4]).height).toBeGreaterThanOrEqual(85);
    expect(fill(after[4]).colour).toBe("239, 68, 68"); // red-500
  });
});
