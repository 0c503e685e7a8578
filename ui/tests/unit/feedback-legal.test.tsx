import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { FeedbackDialog } from "@/features/feedback/feedback-dialog";
import { LegalSheet } from "@/features/legal/legal-sheet";
import { installBridge } from "../support/fake-bridge";
import { fakeCloud, FAKE_USER } from "../support/fake-cloud";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

function FeedbackHost() {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button onClick={() => setOpen(true)}>open feedback</button>
      <FeedbackDialog open={open} onOpenChange={setOpen} userId={FAKE_USER.id} />
    </>
  );
}

describe("FeedbackDialog", () => {
  beforeEach(async () => {
    fakeCloud.reset();
    await fakeCloud.signIn();
    fakeCloud.on("POST", "/rest/v1/feedback", () => ({ status: 201 }));
  });

  it("sends the message untrimmed with the program's context, then resets", async () => {
    const bridge = installBridge().answer("plugin:app|version", "1.1.4");
    render(<FeedbackHost />);
    const text = screen.getByPlaceholderText("Beschreibe das Problem oder deine Idee...");
    const send = screen.getByText("Absenden").closest("button")!;
    fireEvent.change(text, { target: { value: "   " } });
    expect(send).toBeDisabled();
    fireEvent.click(screen.getByText("✨ Feature"));
    fireEvent.change(text, { target: { value: "  Dunkles Thema bitte  " } });
    await waitFor(() => expect(bridge.commands("plugin:app|version")).toHaveLength(1));
    await act(async () => {});
    fireEvent.click(send);
    await waitFor(() => expect(screen.queryByText("Feedback senden")).not.toBeInTheDocument());
    const body = fakeCloud.find("POST", "/rest/v1/feedback")[0].body as Record<string, unknown>;
    expect(body).toEqual({
      user_id: FAKE_USER.id,
      type: "feature",
      message: "  Dunkles Thema bitte  ",
      context: {
        app_version: "1.1.4",
        user_agent: navigator.userAgent,
        platform: navigator.platform,
        language: navigator.language,
      },
    });
    fireEvent.click(screen.getByText("open feedback"));
    expect(screen.getByPlaceholderText("Beschreibe das Problem oder deine Idee...")).toHaveValue("");
    expect(screen.getByText("🐛 Bug")).toHaveAttribute("aria-pressed", "true");
  });

  it("sends unknown as version outside the shell and keeps the text after a failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeCloud.on("POST", "/rest/v1/feedback", () => ({ status: 500, json: { message: "down" } }));
    render(<FeedbackHost />);
    fireEvent.change(screen.getByPlaceholderText("Beschreibe das Problem oder deine Idee..."), {
      target: { value: "Absturz" },
    });
    fireEvent.click(screen.getByText("Absenden"));
    await waitFor(() => expect(fakeCloud.find("POST", "/rest/v1/feedback")).toHaveLength(1));
    const body = fakeCloud.find("POST", "/rest/v1/feedback")[0].body as { context: { app_version: string } };
    expect(body.context.app_version).toBe("unknown");
    await waitFor(() => expect(screen.getByText("Absenden").closest("button")).not.toBeDisabled());
    expect(screen.getByText("Feedback senden")).toBeInTheDocument();
    expect(screen.getByPlaceholderText("Beschreibe das Problem oder deine Idee...")).toHaveValue("Absturz");
  });
});

describe("FeedbackDialog focus", () => {
  beforeEach(async () => {
    fakeCloud.reset();
    await fakeCloud.signIn();
  });

  it("gives the focus back to the control it was opened from", async () => {
    function OpenedByButton() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>Feedback &amp; Bugs</button>
          <FeedbackDialog open={open} onOpenChange={setOpen} userId={FAKE_USER.id} />
        </>
      );
    }
    render(<OpenedByButton />);
    const opener = screen.getByText("Feedback & Bugs");
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    await waitFor(() => expect(opener).toHaveFocus());
  });
});

describe("LegalSheet", () => {
  beforeEach(async () => {
    fakeCloud.reset();
  });

  const openSheet = () => fireEvent.click(screen.getByText("Rechtliches"));
  const closeSheet = () => fireEvent.click(screen.getByText("Close"));

  it("renders the texts as Markdown, with the fallback for an empty one, and loads once", async () => {
    fakeCloud.on("POST", "/functions/v1/get-legal-content", () => ({
      json: { impressum: "# Impressum\n\n<b>tag</b>\n\n### Klein\n\n1. eins", privacy: "Daten", terms: "" },
    }));
    render(<LegalSheet />);
    openSheet();
    const heading = await screen.findByRole("heading", { level: 1, name: "Impressum" });
    expect(heading).toHaveClass("text-xl font-bold mb-4 mt-2");
    expect(screen.getByText("<b>tag</b>")).toBeInTheDocument();
    expect(screen.getByRole("heading", { level: 3, name: "Klein" }).className).toBe("");
    expect(screen.getByRole("tab", { name: "Impressum" })).toHaveAttribute("data-state", "active");

    const terms = screen.getByRole("tab", { name: "AGB" });
    fireEvent.mouseDown(terms);
    expect(await screen.findByText("Kein Inhalt verfügbar.")).toBeInTheDocument();
    closeSheet();
    await waitFor(() => expect(screen.queryByText("Rechtliche Hinweise")).not.toBeInTheDocument());
    openSheet();
    expect(await screen.findByRole("heading", { level: 1, name: "Impressum" })).toBeInTheDocument();
    expect(fakeCloud.find("POST", "/functions/v1/get-legal-content")).toHaveLength(1);
  });

  it("shows the fallback after a failed load and tries again at the next opening", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeCloud.on("POST", "/functions/v1/get-legal-content", () => ({ status: 500, json: { error: "down" } }));
    render(<LegalSheet />);
    openSheet();
    expect(await screen.findByText("Kein Inhalt verfügbar.")).toBeInTheDocument();
    closeSheet();
    await waitFor(() => expect(screen.queryByText("Rechtliche Hinweise")).not.toBeInTheDocument());
    openSheet();
    await waitFor(() => expect(fakeCloud.find("POST", "/functions/v1/get-legal-content")).toHaveLength(2));
  });
});
