import { describe, expect, it, vi } from "vitest";
import { Channel, downloadAndInstall, hasNativeBridge, invoke, listen, listenWhileMounted } from "@/lib/native-bridge";
import { installBridge } from "../support/fake-bridge";

describe("native bridge", () => {
  it("is absent outside the desktop shell and refuses calls", async () => {
    expect(hasNativeBridge()).toBe(false);
    await expect(invoke("get_history")).rejects.toThrow("Not running inside the desktop shell");
  });

  it("passes commands through and hands back the error text", async () => {
    const bridge = installBridge().answer("get_vocab", "a, b").fail("get_history", "store broken");
    expect(hasNativeBridge()).toBe(true);
    await expect(invoke("get_vocab")).resolves.toBe("a, b");
    await expect(invoke("get_history")).rejects.toBe("store broken");
    expect(bridge.calls[0]).toEqual({ cmd: "get_vocab", args: {} });
  });

  it("subscribes for any target and unsubscribes with the event id", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const unlisten = await listen<number>("audio-level", (e) => seen.push(e.payload));
    expect(bridge.commands("plugin:event|listen")[0].args).toMatchObject({ event: "audio-level", target: { kind: "Any" } });
    bridge.emit("audio-level", 42);
    bridge.emit("other", 1);
    unlisten();
    bridge.emit("audio-level", 43);
    expect(seen).toEqual([42]);
    await vi.waitFor(() => expect(bridge.commands("plugin:event|unlisten")).toHaveLength(1), { timeout: 10000 });
    expect(bridge.commands("plugin:event|unlisten")[0].args).toMatchObject({ event: "audio-level" });
    expect(bridge.listenerCount("audio-level")).toBe(0);
  });

  it("drops a subscription that answers after the view went away", async () => {
    const bridge = installBridge();
    const handler = vi.fn();
    const stop = listenWhileMounted("recording-started", handler);
    stop();
    await vi.waitFor(() => expect(bridge.commands("plugin:event|unlisten")).toHaveLength(1), { timeout: 10000 });
    bridge.emit("recording-started");
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.listenerCount("recording-started")).toBe(0);
  });

  it("sends channels as their callback text and delivers their messages", async () => {
    const bridge = installBridge();
    const events: unknown[] = [];
    bridge.handle("plugin:updater|download_and_install", (args) => {
      expect(String(args.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
      bridge.sendOnChannel(args.onEvent, { event: "Started", data: { contentLength: 10 } });
      bridge.sendOnChannel(args.onEvent, { event: "Finished" });
      return null;
    });
    await downloadAndInstall(7, (e) => events.push(e.event));
    expect(events).toEqual(["Started", "Finished"]);
    expect(bridge.commands("plugin:updater|download_and_install")[0].args.rid).toBe(7);
    expect(JSON.stringify({ c: new Channel() })).toMatch(/"__CHANNEL__:\d+"/);
  });
});
