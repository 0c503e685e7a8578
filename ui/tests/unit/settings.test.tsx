import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AdvancedSettings } from "@/features/settings/advanced-settings";
import { SettingsPanel } from "@/features/settings/settings-panel";
import { installBridge, type FakeBridge } from "../support/fake-bridge";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

function backEnd(): FakeBridge {
  const stored: Record<string, string> = { record: "Default", translate: "Option+W" };
  return installBridge()
    .answer("get_indicator_position", "bottom-right")
    .answer("get_input_devices", [
      { name: "USB Mic", is_default: false },
      { name: "Built-in", is_default: true },
    ])
    .answer("get_selected_input_device", "default")
    .answer("get_platform_modifier_label", "Alt")
    .handle("get_current_shortcut", (args) => stored[String(args.action)])
    .handle("update_shortcut", (args) => {
      stored[String(args.action)] = String(args.shortcutStr);
      return null;
    })
    .answer("set_indicator_position", null)
    .answer("set_input_device", null)
    .answer("set_shortcut_capture", null);
}

describe("AdvancedSettings", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = backEnd();
  });

  it("shows the stored settings, treating the back end's Option+W as the standard", async () => {
    render(<AdvancedSettings />);
    expect(await screen.findByText("Aktuell: Standard (Alt+Q)")).toBeInTheDocument();
    expect(screen.getByText("Aktuell: Standard (Alt+W)")).toBeInTheDocument();
    expect(screen.getByText("↘ Unten Rechts").className).toContain("bg-primary");
    expect(screen.getByText("↖ Oben Links").className).toContain("border-input");
  });

  it("captures a combination, stores it, reloads the labels and then announces it", async () => {
    const announced = vi.fn();
    window.addEventListener("shortcut-updated", announced);
    render(<AdvancedSettings />);
    await screen.findByText("Aktuell: Standard (Alt+Q)");
    const row = screen.getByTestId("shortcut-record");
    fireEvent.click(row.querySelectorAll("button")[1]);
    expect(screen.getByText("Taste drücken...")).toBeInTheDocument();

    fireEvent.keyDown(window, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    // A bare key is refused with a hint; the capture goes on.
    fireEvent.keyDown(window, { key: "Enter", code: "Enter" });
    expect(screen.getByRole("status")).toHaveTextContent("Strg, Alt oder der Windows-Taste");
    expect(bridge.commands("update_shortcut")).toHaveLength(0);
    expect(screen.getByText("Taste drücken...")).toBeInTheDocument();

    const event = new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, shiftKey: true, cancelable: true });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(await screen.findByText("Aktuell: Custom (Control+Shift+K)")).toBeInTheDocument();
    expect(bridge.commands("update_shortcut")[0].args).toEqual({ action: "record", shortcutStr: "Control+Shift+K" });
    await waitFor(() => expect(announced).toHaveBeenCalledTimes(1));
    expect(screen.queryByText("Taste drücken...")).not.toBeInTheDocument();
    expect(screen.getAllByText("Eigener Shortcut")[0].className).toContain("bg-primary");
    window.removeEventListener("shortcut-updated", announced);
  });

  it.each([
    ["Escape", { key: "Escape", code: "Escape" }, true],
    ["Tab", { key: "Tab", code: "Tab" }, false],
    ["Shift+Tab", { key: "Tab", code: "Tab", shiftKey: true }, false],
    ["a blur", null, false],
  ] as const)("ends the capture without a change on %s", async (_name, key, prevented) => {
    render(<AdvancedSettings />);
    await screen.findByText("Aktuell: Standard (Alt+Q)");
    const capture = screen.getByTestId("shortcut-record").querySelectorAll("button")[1];
    fireEvent.click(capture);
    await waitFor(() => expect(bridge.commands("set_shortcut_capture").map((c) => c.args)).toEqual([{ active: true }]));
    if (key) {
      const event = new KeyboardEvent("keydown", { ...key, cancelable: true });
      act(() => void window.dispatchEvent(event));
      // Escape stays inside the capture (the sheet stays open); Tab moves the focus on.
      expect(event.defaultPrevented).toBe(prevented);
    } else {
      act(() => void window.dispatchEvent(new Event("blur")));
    }
    expect(capture).toHaveTextContent("Eigener Shortcut");
    await waitFor(() =>
      expect(bridge.commands("set_shortcut_capture").map((c) => c.args)).toEqual([{ active: true }, { active: false }]),
    );
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    expect(bridge.commands("update_shortcut")).toHaveLength(0);
    expect(screen.getByText("Aktuell: Standard (Alt+Q)")).toBeInTheDocument();
  });

  it("keeps the shortcuts paused while the capture moves between rows, and resumes them on unmount", async () => {
    const view = render(<AdvancedSettings />);
    await screen.findByText("Aktuell: Standard (Alt+Q)");
    fireEvent.click(screen.getByTestId("shortcut-record").querySelectorAll("button")[1]);
    fireEvent.click(screen.getByTestId("shortcut-translate").querySelectorAll("button")[1]);
    view.unmount();
    await waitFor(() =>
      expect(bridge.commands("set_shortcut_capture").map((c) => c.args)).toEqual([{ active: true }, { active: false }]),
    );
  });

  it("moves the capture between rows and ends it on a second click", async () => {
    render(<AdvancedSettings />);
    await screen.findByText("Aktuell: Standard (Alt+Q)");
    const recordCapture = screen.getByTestId("shortcut-record").querySelectorAll("button")[1];
    const translateCapture = screen.getByTestId("shortcut-translate").querySelectorAll("button")[1];
    fireEvent.click(recordCapture);
    fireEvent.click(translateCapture);
    expect(recordCapture).toHaveTextContent("Eigener Shortcut");
    expect(translateCapture).toHaveTextContent("Taste drücken...");
    fireEvent.click(translateCapture);
    expect(translateCapture).toHaveTextContent("Eigener Shortcut");
    fireEvent.keyDown(window, { key: "k", code: "KeyK" });
    expect(bridge.commands("update_shortcut")).toHaveLength(0);
  });

  it("keeps labels and sends no announcement when the back end refuses", async () => {
    const announced = vi.fn();
    window.addEventListener("shortcut-updated", announced);
    bridge.fail("update_shortcut", "HotKey already registered");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AdvancedSettings />);
    await screen.findByText("Aktuell: Standard (Alt+Q)");
    fireEvent.click(screen.getByText("Standard (Alt+W)"));
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to update shortcut:", "HotKey already registered"));
    expect(announced).not.toHaveBeenCalled();
    expect(screen.getByText("Aktuell: Standard (Alt+W)")).toBeInTheDocument();
    error.mockRestore();
    window.removeEventListener("shortcut-updated", announced);
  });

  it("stores the chosen corner", async () => {
    render(<AdvancedSettings />);
    await screen.findByText("Aktuell: Standard (Alt+Q)");
    fireEvent.click(screen.getByText("↗ Oben Rechts"));
    await waitFor(() => expect(screen.getByText("↗ Oben Rechts").className).toContain("bg-primary"));
    expect(bridge.commands("set_indicator_position")[0].args).toEqual({ position: "top-right" });
  });

  it("shows a stored microphone that is not connected by its name, marked as such", async () => {
    bridge.answer("get_selected_input_device", "Headset");
    render(<AdvancedSettings />);
    const choice = screen.getByLabelText("Mikrofon");
    await waitFor(() => expect(choice).toHaveTextContent("Headset (nicht verbunden)"));
    // A connected one shows plainly.
    bridge.answer("get_selected_input_device", "USB Mic");
    fireEvent.click(screen.getByLabelText("Mikrofone neu laden"));
    await waitFor(() => expect(choice).toHaveTextContent("USB Mic"));
    expect(choice).not.toHaveTextContent("nicht verbunden");
  });

  it("disables the microphone choice while devices load", async () => {
    let release: (v: unknown) => void = () => {};
    bridge.handle("get_input_devices", () => new Promise((resolve) => (release = resolve)));
    render(<AdvancedSettings />);
    const refresh = screen.getByLabelText("Mikrofone neu laden");
    expect(refresh).toBeDisabled();
    expect(screen.getByLabelText("Mikrofon")).toBeDisabled();
    await act(async () => release([{ name: "Built-in", is_default: true }]));
    await waitFor(() => expect(refresh).not.toBeDisabled());
  });
});

describe("SettingsPanel", () => {
  it("opens on the vocabulary tab", () => {
    backEnd().fail("get_vocab", "none");
    render(<SettingsPanel />);
    expect(screen.getByText("Eigenes Wörterbuch")).toBeInTheDocument();
    expect(screen.getByRole("tab", { name: "Wörterbuch" })).toHaveAttribute("data-state", "active");
  });
});
