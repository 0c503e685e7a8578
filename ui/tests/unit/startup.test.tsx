import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { runUpdateCheck } from "@/features/startup/update-check";
import { ModelDownloadOverlay } from "@/features/startup/model-download-overlay";
import { UpdateRequiredOverlay } from "@/features/startup/update-required-overlay";
import { installBridge } from "../support/fake-bridge";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

const logLines = (bridge: ReturnType<typeof installBridge>) => bridge.commands("log_msg").map((c) => c.args.msg);

describe("start-up update check", () => {
  it("reports that no update is offered", async () => {
    const bridge = installBridge().answer("plugin:updater|check", null);
    await runUpdateCheck();
    expect(logLines(bridge)).toEqual(["Checking for updates...", "No updates available."]);
  });

  it("stops when the user declines", async () => {
    const bridge = installBridge()
      .answer("plugin:updater|check", { rid: 3, version: "1.2.0", body: "Schneller" })
      .answer("plugin:dialog|ask", false);
    await runUpdateCheck();
    expect(bridge.commands("plugin:dialog|ask")[0].args).toEqual({
      message: "Update to 1.2.0 is available!\n\nRelease notes: Schneller",
      title: "Update Available",
      kind: "info",
      yesButtonLabel: "Update",
      noButtonLabel: "Cancel",
    });
    expect(logLines(bridge)).toEqual(["Checking for updates...", "Update available: 1.2.0", "User rejected update."]);
    expect(bridge.commands("plugin:updater|download_and_install")).toHaveLength(0);
  });

  it("downloads, logs each download event and exits when installing returns", async () => {
    const bridge = installBridge()
      .answer("plugin:updater|check", { rid: 3, version: "1.2.0", body: "" })
      .answer("plugin:dialog|ask", true)
      .answer("plugin:process|exit", null);
    bridge.handle("plugin:updater|download_and_install", (args) => {
      bridge.sendOnChannel(args.onEvent, { event: "Started", data: { contentLength: 2048 } });
      bridge.sendOnChannel(args.onEvent, { event: "Progress", data: { chunkLength: 1024 } });
      bridge.sendOnChannel(args.onEvent, { event: "Finished" });
      return null;
    });
    await runUpdateCheck();
    expect(logLines(bridge)).toEqual([
      "Checking for updates...",
      "Update available: 1.2.0",
      "User accepted update. Starting download...",
      "Download started: 2048 bytes",
      "Download progress: 1024 bytes",
      "Download finished",
      "Download complete. Installing and exiting...",
    ]);
    expect(bridge.commands("plugin:updater|download_and_install")[0].args.rid).toBe(3);
    expect(bridge.commands("plugin:process|exit")[0].args).toEqual({ code: 0 });
  });

  it("logs a failure and ends normally", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge().fail("plugin:updater|check", "signature mismatch");
    await expect(runUpdateCheck()).resolves.toBeUndefined();
    expect(logLines(bridge)).toEqual(["Checking for updates...", "Update check failed: signature mismatch"]);
    expect(error).toHaveBeenCalledWith("Failed to check for updates:", "signature mismatch");
  });
});

describe("ModelDownloadOverlay", () => {
  it("waits until enabled, then completes silently when the model is present", async () => {
    const bridge = installBridge().answer("check_model_status", true);
    const onComplete = vi.fn();
    const { rerender, container } = render(<ModelDownloadOverlay enabled={false} onComplete={onComplete} />);
    await act(async () => {});
    expect(bridge.commands("check_model_status")).toHaveLength(0);
    rerender(<ModelDownloadOverlay enabled onComplete={onComplete} />);
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    rerender(<ModelDownloadOverlay enabled={false} onComplete={onComplete} />);
    rerender(<ModelDownloadOverlay enabled onComplete={onComplete} />);
    expect(bridge.commands("check_model_status")).toHaveLength(1);
    expect(container).toBeEmptyDOMElement();
  });

  it("listens for progress before it starts the download and shows one decimal", async () => {
    let finish: (v: unknown) => void = () => {};
    const bridge = installBridge()
      .answer("check_model_status", false)
      .handle("download_model", () => new Promise((resolve) => (finish = resolve)));
    const onComplete = vi.fn();
    render(<ModelDownloadOverlay enabled onComplete={onComplete} />);
    expect(await screen.findByText("Downloading AI Model")).toBeInTheDocument();
    expect(screen.getByText("0.0%")).toBeInTheDocument();
    const names = bridge.commandNames();
    expect(names.indexOf("plugin:event|listen")).toBeLessThan(names.indexOf("download_model"));
    expect(bridge.commands("plugin:event|listen")[0].args.event).toBe("model-download-progress");
    await waitFor(() => expect(bridge.commands("download_model")).toHaveLength(1));
    act(() => bridge.emit("model-download-progress", 12.345));
    expect(screen.getByText("12.3%")).toBeInTheDocument();
    await act(async () => finish(null));
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(bridge.listenerCount("model-download-progress")).toBe(0));
  });

  it.each([
    ["check_model_status", "Failed to check AI model status."],
    ["download_model", "Failed to download AI model. Please check your internet connection."],
  ])("shows the error when %s fails", async (failing, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge().answer("check_model_status", false).fail(failing, "offline");
    render(<ModelDownloadOverlay enabled onComplete={() => {}} />);
    expect(await screen.findByText(text)).toBeInTheDocument();
    if (failing === "check_model_status") expect(bridge.commands("download_model")).toHaveLength(0);
  });
});

describe("blocking overlays", () => {
  function Behind({ children }: { children: React.ReactNode }) {
    return (
      <div>
        <main>
          <button>Einstellungen</button>
        </main>
        {children}
      </div>
    );
  }
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey });

  it("the update overlay makes the layout inert and keeps the focus on its button", async () => {
    installBridge().answer("open_url", null);
    const { unmount } = render(
      <Behind>
        <UpdateRequiredOverlay message="" />
      </Behind>,
    );
    const behind = screen.getByText("Einstellungen");
    expect(behind.closest("[inert]")).not.toBeNull();
    const download = screen.getByText("Download Update");
    expect(download.closest("[inert]")).toBeNull();
    expect(download).toHaveFocus();
    tab();
    expect(download).toHaveFocus();
    tab(true);
    expect(download).toHaveFocus();
    unmount();
    expect(document.querySelector("[inert]")).toBeNull();
  });

  it("the model overlay holds the focus and leaves blocking to the update overlay above it", async () => {
    installBridge().answer("check_model_status", false).handle("download_model", () => new Promise(() => {}));
    const shell = (updateRequired: boolean) => (
      <Behind>
        <ModelDownloadOverlay enabled blocking={!updateRequired} onComplete={() => {}} />
        {updateRequired && <UpdateRequiredOverlay message="" />}
      </Behind>
    );
    const { rerender } = render(shell(false));
    const dialog = await screen.findByRole("dialog", { name: "Downloading AI Model" });
    const behind = screen.getByText("Einstellungen");
    await waitFor(() => expect(behind.closest("[inert]")).not.toBeNull());
    expect(dialog).toHaveFocus();
    tab();
    expect(dialog).toHaveFocus();

    rerender(shell(true));
    // The update overlay blocks now, the model overlay included.
    expect(behind.closest("[inert]")).not.toBeNull();
    expect(dialog.closest("[inert]")).not.toBeNull();
    expect(screen.getByText("Download Update").closest("[inert]")).toBeNull();
  });
});

describe("UpdateRequiredOverlay", () => {
  it("shows the default text for an empty message and opens the website", async () => {
    const bridge = installBridge().answer("open_url", null);
    render(<UpdateRequiredOverlay message="" />);
    expect(
      screen.getByText("This version of talvik is no longer supported. Please download the latest version to continue."),
    ).toBeInTheDocument();
    act(() => screen.getByText("Download Update").click());
    await waitFor(() => expect(bridge.commands("open_url")).toHaveLength(1));
    expect(String(bridge.commands("open_url")[0].args.url)).toMatch(/^https:\/\//);
  });

  it("shows a received text verbatim", () => {
    render(<UpdateRequiredOverlay message={'{"error":"upgrade"}'} />);
    expect(screen.getByText('{"error":"upgrade"}')).toBeInTheDocument();
  });
});
