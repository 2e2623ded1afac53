// The banners and the header follow what the back end and serve say: a store
// that cannot be used, records that are not being stored, settings that
// could not be read, and a serve that came back after a stop.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { ServeSide } from "../feed/serveSide.testing";
import { withStoreTrouble } from "../store/actions";
import { dropFeed } from "../store/feed";
import { saveSettings } from "../store/settings";
import { app, resetApp } from "../store/state";
import { App } from "./App";
import { captureDroppedText, settingsUnreadableText, sidecarBannerText, storeRefusalText } from "./Banners";

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  serve = new ServeSide(
    () => "t",
    (f) => this.deliver(f),
    () => this.onclose?.({}),
  );
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  send(text: string) {
    this.serve.take(text);
  }
  deliver(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
  close() {
    this.readyState = 3;
  }
}

let bridge: FakeBridge;
let auth: { token: string; port: number; stopped?: string };
let settingsReply: () => unknown;

beforeEach(() => {
  resetApp();
  FakeSocket.all = [];
  auth = { token: "t", port: 9100 };
  settingsReply = () => ({ ws_port: 9100, theme: "dark", auto_replay: false });
  vi.stubGlobal("WebSocket", FakeSocket);
  bridge = installFakeBridge({
    get_settings: () => settingsReply(),
    set_settings: () => null,
    get_sidecar_auth: () => auth,
    get_recent_traces: () => ({ ok: true, traces: [] }),
  });
});

afterEach(() => {
  cleanup();
  dropFeed();
  bridge.uninstall();
  vi.unstubAllGlobals();
});

const banner = (id: string) => screen.queryByTestId(id)?.textContent ?? null;
// A banner's words, without its dismiss button.
const words = (id: string) => screen.queryByTestId(id)?.querySelector("span")?.textContent ?? null;
const dot = () => screen.getByTestId("connection-status").querySelector("[data-connected]") as HTMLElement;

async function live(): Promise<FakeSocket> {
  render(<App />);
  await vi.waitFor(() => expect(FakeSocket.all.length).toBeGreaterThan(0));
  const sock = FakeSocket.all[FakeSocket.all.length - 1];
  await act(async () => sock.open());
  await vi.waitFor(() => expect(screen.getByTestId("connection-status").textContent).toContain("Live: 0 traces"));
  return sock;
}

describe("a trace store that serve cannot use", () => {
  const reason = "trace store /data/mcp-traces.db: file is not a database";

  it("reads as what it is, not as a sidecar that stopped", () => {
    expect(sidecarBannerText(reason)).toBe(
      "The trace store cannot be used: /data/mcp-traces.db: file is not a database. Reopen the app once it is mended.",
    );
  });

  it("shows its banner from get_sidecar_auth when the sidecar-dead event came before the page listened", async () => {
    auth = { token: "", port: 9100, stopped: reason };
    render(<App />);
    await vi.waitFor(() => expect(banner("sidecar-banner")).toContain("The trace store cannot be used: /data/mcp-traces.db"));
    expect(dot().dataset.connected).toBe("false");
    // An intercept or a proxy started now says what becomes of its records.
    expect(withStoreTrouble("Intercepting srv.")).toBe(
      "Intercepting srv. The trace store cannot be used: /data/mcp-traces.db: file is not a database; its records are not kept until the store works again.",
    );
  });
});

describe("a serve that proves itself again", () => {
  it.each([
    "max restarts (3) reached",
    "port 9100 is in use by another program",
    "trace store /data/t.db: database or disk is full",
  ])("clears the banner of %j, whichever way it came back", async (reason) => {
    await live();
    await act(async () => bridge.emit("sidecar-dead", { reason, status: "exit code 1, signal none" }));
    expect(banner("sidecar-banner")).not.toBeNull();
    await act(async () => bridge.emit("sidecar-ready", { port: 9100 }));
    expect(banner("sidecar-banner")).toBeNull();
    expect(app.get().sidecarStopped).toBeNull();
  });
});

describe("records that serve cannot store", () => {
  it("show the banner with the count and keep the header from the live state until storing works again", async () => {
    const sock = await live();
    expect(dot().className).toContain("bg-ok");
    await act(async () => {
      sock.deliver({ type: "store", data: { ok: false, error: "database or disk is full", lost: 2 } });
      sock.deliver({ type: "store", data: { ok: false, error: "database or disk is full", lost: 198 } });
    });
    await vi.waitFor(() => expect(banner("store-banner")).toBe("Captured records are not being stored: database or disk is full (198 records lost so far)."));
    expect(dot().className).not.toContain("bg-ok");
    expect(dot().dataset.storing).toBe("false");
    expect(screen.getByTestId("connection-status").textContent).toContain("Not storing: 198 lost");
    expect(withStoreTrouble("")).toBe(
      "Captured records are not being stored: database or disk is full; its records are not kept until the store works again.",
    );

    await act(async () => sock.deliver({ type: "store", data: { ok: true, error: null, lost: 198 } }));
    await vi.waitFor(() => expect(banner("store-banner")).toBeNull());
    expect(dot().className).toContain("bg-ok");
    expect(screen.getByTestId("connection-status").textContent).toContain("Live: 0 traces");
    expect(withStoreTrouble("Intercepting srv.")).toBe("Intercepting srv.");
  });

  it("are forgotten when the feed starts again (serve says again at once if they go on)", async () => {
    const sock = await live();
    await act(async () => sock.deliver({ type: "store", data: { ok: false, error: "disk I/O error", lost: 1 } }));
    await vi.waitFor(() => expect(banner("store-banner")).not.toBeNull());
    await act(async () => sock.onclose?.({}));
    await vi.waitFor(() => expect(FakeSocket.all.length).toBe(2), { timeout: 3000 });
    await act(async () => FakeSocket.all[1].open());
    await vi.waitFor(() => expect(banner("store-banner")).toBeNull());
  });

  it("says one record in the singular", () => {
    expect(storeRefusalText({ error: "x", lost: 1 })).toBe("Captured records are not being stored: x (1 record lost so far).");
  });
});

describe("records a relay or an intercept gave up on", () => {
  it("show their banner with serve's count while the store works, and a dismissed one comes back only for more", async () => {
    const sock = await live();
    await act(async () => sock.deliver({ type: "store", data: { ok: true, error: null, lost: 0, dropped: 3 } }));
    await vi.waitFor(() => expect(words("capture-banner")).toBe(captureDroppedText(3)));
    expect(banner("capture-banner")).toContain("3 captured records never reached Corvid");
    expect(banner("store-banner")).toBeNull();

    await act(async () => screen.getByTestId("capture-banner").querySelector("button")!.click());
    expect(banner("capture-banner")).toBeNull();
    await act(async () => sock.deliver({ type: "store", data: { ok: true, error: null, lost: 0, dropped: 3 } }));
    expect(banner("capture-banner")).toBeNull();
    await act(async () => sock.deliver({ type: "store", data: { ok: true, error: null, lost: 0, dropped: 5 } }));
    await vi.waitFor(() => expect(words("capture-banner")).toBe(captureDroppedText(5)));
  });

  it("are forgotten with the serve that counted them, and a new serve's count shows even after a dismissal", async () => {
    const sock = await live();
    await act(async () => sock.deliver({ type: "store", data: { ok: true, error: null, lost: 0, dropped: 4 } }));
    await vi.waitFor(() => expect(banner("capture-banner")).not.toBeNull());
    await act(async () => screen.getByTestId("capture-banner").querySelector("button")!.click());
    await act(async () => sock.onclose?.({}));
    await vi.waitFor(() => expect(FakeSocket.all.length).toBe(2), { timeout: 3000 });
    await act(async () => FakeSocket.all[1].open());
    await vi.waitFor(() => expect(app.get().captureDropped).toBe(0));
    await act(async () => FakeSocket.all[1].deliver({ type: "store", data: { ok: true, error: null, lost: 0, dropped: 2 } }));
    await vi.waitFor(() => expect(words("capture-banner")).toBe(captureDroppedText(2)));
  });

  it("says one record in the singular", () => {
    expect(captureDroppedText(1)).toMatch(/^1 captured record never reached Corvid: the relay or intercept that captured it could not hold it/);
  });
});

describe("a config.json that cannot be read", () => {
  it("is said, the defaults stand in, and a save ends the banner", async () => {
    settingsReply = () => {
      throw "expected value at line 1 column 1";
    };
    render(<App />);
    await vi.waitFor(() =>
      expect(banner("settings-banner")).toContain(settingsUnreadableText("expected value at line 1 column 1")),
    );
    expect(settingsUnreadableText("E")).toBe("config.json could not be read (E); Corvid uses the defaults until you save your settings.");
    expect(app.get().settings.ws_port).toBe(8765);
    await act(() => saveSettings({ ws_port: 31010, theme: "dark", auto_replay: false }));
    expect(banner("settings-banner")).toBeNull();
  });
});
