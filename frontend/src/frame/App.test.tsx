// A feed batch re-renders what reads the records (the timeline, the counts,
// the sessions) and nothing else: not the frame, the header's toolbar, the
// banners, the suite panel, the detail split or the dialogs.
import { act, cleanup, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { dropFeed } from "../store/feed";
import { resetApp } from "../store/state";
import { App } from "./App";
import { ServeSide } from "../feed/serveSide.testing";

const renders = vi.hoisted(() => {
  const counts: Record<string, number> = {};
  return {
    counts,
    counted<P extends object>(name: string, C: (p: P) => ReactNode) {
      return (p: P) => {
        counts[name] = (counts[name] ?? 0) + 1;
        return C(p);
      };
    },
  };
});

vi.mock("./Header", async (orig) => {
  const m = await orig<typeof import("./Header")>();
  return { ...m, Header: renders.counted("Header", m.Header) };
});
vi.mock("./Banners", async (orig) => {
  const m = await orig<typeof import("./Banners")>();
  return { ...m, Banners: renders.counted("Banners", m.Banners) };
});
vi.mock("./Dialogs", async (orig) => {
  const m = await orig<typeof import("./Dialogs")>();
  return { ...m, Dialogs: renders.counted("Dialogs", m.Dialogs) };
});
vi.mock("./DetailSplit", async (orig) => {
  const m = await orig<typeof import("./DetailSplit")>();
  return { ...m, DetailSplit: renders.counted("DetailSplit", m.DetailSplit) };
});
vi.mock("../features/sidebar/Sidebar", async (orig) => {
  const m = await orig<typeof import("../features/sidebar/Sidebar")>();
  return { ...m, Sidebar: renders.counted("Sidebar", m.Sidebar) };
});
vi.mock("../features/stats/StatsBar", async (orig) => {
  const m = await orig<typeof import("../features/stats/StatsBar")>();
  return { ...m, StatsBar: renders.counted("StatsBar", m.StatsBar) };
});
vi.mock("../features/stats/ErrorSummary", async (orig) => {
  const m = await orig<typeof import("../features/stats/ErrorSummary")>();
  return { ...m, ErrorSummary: renders.counted("ErrorSummary", m.ErrorSummary) };
});
vi.mock("../features/suite/McpSuitePanel", async (orig) => {
  const m = await orig<typeof import("../features/suite/McpSuitePanel")>();
  return { ...m, McpSuitePanel: renders.counted("McpSuitePanel", m.McpSuitePanel) };
});
vi.mock("../features/timeline/TimelinePanel", async (orig) => {
  const m = await orig<typeof import("../features/timeline/TimelinePanel")>();
  return { ...m, TimelinePanel: renders.counted("TimelinePanel", m.TimelinePanel) };
});

const CountedApp = renders.counted("App", App);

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
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  serve = new ServeSide(
    () => "t",
    (f) => this.deliver(f),
    () => this.onclose?.({}),
  );
  /** What the page sends: serve's side of the proof answers it. */
  send(text: string) {
    this.serve.take(text);
  }
  /** A frame from serve. */
  deliver(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
  close() {
    this.readyState = 3;
  }
}

const rec = (sid: string, i: number) => ({
  session_id: sid,
  ts: 1_700_000_000 + i,
  direction: "client->server",
  transport: "stdio",
  method: "tools/call",
  msg_id: String(i),
});

let bridge: FakeBridge;

beforeEach(() => {
  resetApp();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  bridge = installFakeBridge({
    get_settings: () => ({ ws_port: 9100, theme: "dark", auto_replay: false }),
    get_sidecar_auth: () => ({ token: "t", port: 9101 }),
    get_recent_traces: () => ({ ok: true, traces: [] }),
  });
});

afterEach(() => {
  cleanup();
  dropFeed();
  bridge.uninstall();
  vi.unstubAllGlobals();
});

/** Sends frames on the page's socket and waits until their batch is applied. */
async function batch(sock: FakeSocket, frames: unknown[], shown: string) {
  await act(async () => {
    for (const f of frames) sock.deliver(f);
    await vi.waitFor(() => expect(screen.getByTestId("call-count").textContent).toBe(shown), { timeout: 2000, interval: 20 });
  });
}

describe("a feed batch", () => {
  it("re-renders only what reads the records", async () => {
    render(<CountedApp />);
    await vi.waitFor(() => expect(FakeSocket.all).toHaveLength(1));
    const sock = FakeSocket.all[0];
    expect(sock.url).toBe("ws://127.0.0.1:9101/ws");
    await act(async () => sock.open());
    await vi.waitFor(() => expect(screen.getByTestId("connection-status").textContent).toContain("Live: 0 traces"));

    // The first records change the page's look (the list replaces the empty timeline).
    await batch(sock, [{ type: "trace", data: rec("a", 0) }], "1 / 1 calls");

    const before = { ...renders.counts };
    await batch(
      sock,
      [1, 2, 3].map((i) => ({ type: "trace", data: rec(i === 3 ? "b" : "a", i) })),
      "4 / 4 calls",
    );
    const rendered = Object.fromEntries(Object.keys(before).map((k) => [k, (renders.counts[k] ?? 0) - before[k]]));

    expect(screen.getByTestId("connection-status").textContent).toContain("Live: 4 traces");
    expect(rendered).toEqual({
      App: 0,
      Header: 0,
      Banners: 0,
      McpSuitePanel: 0,
      ErrorSummary: 0,
      DetailSplit: 0,
      Dialogs: 0,
      // These read the records: one render each for the batch.
      TimelinePanel: 1,
      StatsBar: 1,
      Sidebar: 1,
    });
  });
});
