import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "@/features/shell/app-root";
import { AppShell, avatarInitials } from "@/features/shell/app-shell";
import { installBridge, type FakeBridge } from "../support/fake-bridge";
import { fakeCloud } from "../support/fake-cloud";

vi.mock("@/lib/cloud-client", async () => ({ cloudClient: (await import("../support/fake-cloud")).fakeCloud.client }));

function shellBridge(): FakeBridge {
  return installBridge()
    .answer("plugin:app|version", "1.1.7")
    .answer("set_auth_token", null)
    .answer("plugin:updater|check", null)
    .answer("check_model_status", true)
    .answer("get_platform_modifier_label", "Alt")
    .answer("get_current_shortcut", "Default")
    .answer("get_history", []);
}

const tokens = (bridge: FakeBridge) => bridge.commands("set_auth_token").map((c) => c.args.token);

describe("AppShell", () => {
  beforeEach(async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    fakeCloud.reset();
    await fakeCloud.signOut().catch(() => {});
  });

  it("hands the stored session's token to the back end and shows the main layout", async () => {
    await fakeCloud.signIn();
    const bridge = shellBridge();
    render(<AppShell />);
    expect(await screen.findByText("Bereit")).toBeInTheDocument();
    const { data } = await fakeCloud.client.auth.getSession();
    // The profile button's name holds the initials it shows.
    const initials = avatarInitials(data.session?.user.email);
    expect(screen.getByRole("button", { name: `Profil (${initials})` })).toHaveTextContent(initials);
    await waitFor(() => expect(tokens(bridge).at(-1)).toBe(data.session?.access_token));
    expect(tokens(bridge).filter((t) => t !== null)).toHaveLength(1);
    expect(await screen.findByText(/v1\.1\.7$/)).toBeInTheDocument();
    expect(screen.queryByText("Browser erkannt:")).not.toBeInTheDocument();
    await waitFor(() => expect(bridge.commands("check_model_status")).toHaveLength(1));
    expect(bridge.commandNames().indexOf("plugin:updater|check")).toBeLessThan(
      bridge.commandNames().indexOf("check_model_status"),
    );

    await act(() => fakeCloud.signOut());
    expect(await screen.findByText("Willkommen bei talvik")).toBeInTheDocument();
    await waitFor(() => expect(tokens(bridge).at(-1)).toBeNull());
  });

  it("shows the sign-in page without a session and clears the token once", async () => {
    const bridge = shellBridge();
    render(<AppShell />);
    expect(await screen.findByText("Willkommen bei talvik")).toBeInTheDocument();
    expect(screen.getByText("Melde dich an, um KI-gestützte Transkription zu nutzen.")).toBeInTheDocument();
    await waitFor(() => expect(tokens(bridge)).toEqual([null]));
  });

  it("blocks the window when the cloud refuses this version", async () => {
    await fakeCloud.signIn();
    const bridge = shellBridge();
    render(<AppShell />);
    await screen.findByText("Bereit");
    await waitFor(() => expect(bridge.listenerCount("app-update-required")).toBe(1));
    act(() => bridge.emit("app-update-required", "Version zu alt"));
    expect(await screen.findByText("Update Required")).toBeInTheDocument();
    expect(screen.getByText("Version zu alt")).toBeInTheDocument();
  });

  it("outside the desktop shell shows the banner and calls nothing", async () => {
    await fakeCloud.signIn();
    render(<AppShell />);
    expect(await screen.findByText("Browser erkannt:")).toBeInTheDocument();
    expect(screen.getByText(/v1\.1\.4$/)).toBeInTheDocument();
    expect(await screen.findByText("Drücke Shortcut zum Starten")).toBeInTheDocument();
    expect(screen.queryByText("Downloading AI Model")).not.toBeInTheDocument();
  });

  it("derives the avatar letters from the e-mail", () => {
    expect(avatarInitials("ada@example.org")).toBe("AD");
    expect(avatarInitials(undefined)).toBe("U");
  });
});

describe("AppRoot", () => {
  it("renders only the indicator on its page path", () => {
    installBridge();
    window.history.pushState({}, "", "/recording-indicator");
    try {
      render(<AppRoot />);
      expect(screen.getByTestId("level-bars")).toBeInTheDocument();
      expect(screen.queryByText("Loading...")).not.toBeInTheDocument();
    } finally {
      window.history.pushState({}, "", "/");
    }
  });
});
