// The sidecar's port as the user fixes it: the banner says when the port is
// the trouble, and a saved new port takes the live feed there at once.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { saveSettings } from "../store/settings";
import { sidecarStopped } from "../store/actions";
import { dropFeed, useLiveFeed } from "../store/feed";
import { app, change, resetApp, sidecarPort } from "../store/state";
import { sidecarBannerText } from "./Banners";
import { Connections } from "./Connections";
import { ServeSide } from "../feed/serveSide.testing";

describe("the sidecar banner", () => {
  it.each([
    ["port 8765 is in use by another program", "Sidecar process stopped: port 8765 is in use by another program. Choose another port in Settings."],
    ["port 65535 is in use by another program", "Sidecar process stopped: port 65535 is in use by another program. Choose another port in Settings."],
    ["max restarts (3) reached", "Sidecar process stopped: max restarts (3) reached. Reopen the app to restart."],
    // Only the whole reason counts: words around it are another reason.
    ["the port 8765 is in use by another program, twice", "Sidecar process stopped: the port 8765 is in use by another program, twice. Reopen the app to restart."],
    ["port 8765 is held by a program that is not Corvid's serve", "Live feed not connected: port 8765 is held by a program that is not Corvid's serve. Choose another port in Settings."],
    ["", "Sidecar process stopped: . Reopen the app to restart."],
  ])("for %j reads %j", (reason, text) => {
    expect(sidecarBannerText(reason)).toBe(text);
  });
});

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  closed = false;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  serve = new ServeSide(
    () => "t" + new URL(this.url).port,
    (f) => this.onmessage?.({ data: JSON.stringify(f) }),
    () => this.onclose?.({}),
  );
  send(text: string) {
    this.serve.take(text);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  close() {
    this.readyState = 3;
    this.closed = true;
  }
}

function Feed() {
  useLiveFeed();
  return null;
}

describe("a saved port", () => {
  let bridge: FakeBridge;
  // The port the back end's serve is on: set_settings moves it, as the back end does.
  let servePort = 9100;
  const base = { ws_port: 9100, theme: "dark" as const, auto_replay: false };

  beforeEach(() => {
    resetApp();
    FakeSocket.all = [];
    servePort = 9100;
    vi.stubGlobal("WebSocket", FakeSocket);
    bridge = installFakeBridge({
      get_sidecar_auth: () => ({ token: "t" + servePort, port: servePort }),
      get_recent_traces: () => ({ ok: true, traces: [] }),
      set_settings: (args) => {
        servePort = (args.settings as { ws_port: number }).ws_port;
        return null;
      },
    });
    change({ settings: base, settingsLoading: false });
  });

  afterEach(() => {
    cleanup();
    dropFeed();
    bridge.uninstall();
    vi.unstubAllGlobals();
  });

  async function connected() {
    render(<Feed />);
    await vi.waitFor(() => expect(FakeSocket.all).toHaveLength(1));
    await act(async () => FakeSocket.all[0].open());
    expect(FakeSocket.all[0].url).toBe("ws://127.0.0.1:9100/ws");
    await vi.waitFor(() => expect(app.get().connected).toBe(true));
  }

  it("that differs takes the feed, /inject and the wsPort arguments to it at once and clears the stop", async () => {
    await connected();
    sidecarStopped("port 9100 is in use by another program");
    await act(() => saveSettings({ ...base, ws_port: 9200 }));
    await vi.waitFor(() => expect(FakeSocket.all).toHaveLength(2));
    expect(FakeSocket.all[0].closed).toBe(true);
    expect(FakeSocket.all[1].url).toBe("ws://127.0.0.1:9200/ws");
    expect(sidecarPort(app.get())).toBe(9200);
    expect(app.get().sidecarStopped).toBeNull();
  });

  it("that is the same leaves the feed and the banner alone", async () => {
    await connected();
    sidecarStopped("max restarts (3) reached");
    await act(() => saveSettings({ ...base, theme: "light" }));
    await new Promise((r) => setTimeout(r, 50));
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.all[0].closed).toBe(false);
    expect(app.get().sidecarStopped).toBe("max restarts (3) reached");
  });
});

describe("the back end's news of serve", () => {
  let bridge: FakeBridge;
  let token = "";

  beforeEach(() => {
    resetApp();
    FakeSocket.all = [];
    token = "";
    vi.stubGlobal("WebSocket", FakeSocket);
    bridge = installFakeBridge({
      get_settings: () => ({ ws_port: 9100, theme: "dark", auto_replay: false }),
      get_sidecar_auth: () => ({ token, port: 9100 }),
      get_recent_traces: () => ({ ok: true, traces: [] }),
    });
  });

  afterEach(() => {
    cleanup();
    dropFeed();
    bridge.uninstall();
    vi.unstubAllGlobals();
  });

  const asked = () => bridge.calls.filter((c) => c.cmd === "get_sidecar_auth").length;

  it("no token yet: nothing is dialled; sidecar-unproven shows the banner, sidecar-ready clears it and dials", async () => {
    render(<Connections />);
    await vi.waitFor(() => expect(asked()).toBe(1));
    await act(async () => bridge.emit("sidecar-unproven", { reason: "port 9100 is held by a program that is not Corvid's serve", port: 9100 }));
    expect(app.get().sidecarStopped).toBe("port 9100 is held by a program that is not Corvid's serve");
    expect(FakeSocket.all).toHaveLength(0);
    token = "t9100";
    await act(async () => bridge.emit("sidecar-ready", { port: 9100 }));
    await vi.waitFor(() => expect(FakeSocket.all).toHaveLength(1));
    expect(app.get().sidecarStopped).toBeNull();
    await act(async () => FakeSocket.all[0].open());
    await vi.waitFor(() => expect(app.get().connected).toBe(true));
  });

  it("after sidecar-dead the old token is not dialled again; the back end is asked instead", async () => {
    token = "t9100";
    render(<Connections />);
    await vi.waitFor(() => expect(FakeSocket.all).toHaveLength(1));
    await act(async () => FakeSocket.all[0].open());
    await vi.waitFor(() => expect(app.get().connected).toBe(true));
    token = "";
    const before = asked();
    await act(async () => {
      bridge.emit("sidecar-dead", { reason: "max restarts (3) reached" });
      FakeSocket.all[0].onclose?.({});
    });
    expect(app.get().sidecarStopped).toBe("max restarts (3) reached");
    await vi.waitFor(() => expect(asked()).toBeGreaterThan(before), { timeout: 3000 });
    expect(FakeSocket.all).toHaveLength(1);
  });
});
