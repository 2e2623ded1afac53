import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TraceFeedAction } from "../model/feedReducer";
import { backoffDelay, FeedController, localSocketUrl, teamSocketUrl, type FeedInputs } from "./feedController";
import { teamHost } from "./teamHost";

class FakeSocket {
  static all: FakeSocket[] = [];
  static throwNext = false;
  readyState = 0;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  closed = false;
  constructor(public url: string) {
    if (FakeSocket.throwNext) {
      FakeSocket.throwNext = false;
      throw new SyntaxError("bad url");
    }
    FakeSocket.all.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  send(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
}

const rec = (sid: string, ts: number, id = "1") => ({
  session_id: sid,
  ts,
  direction: "client->server",
  transport: "stdio",
  method: "ping",
  msg_id: id,
});

function setup(over: Partial<FeedInputs> = {}, auth: () => Promise<{ token: string; port: number }> = async () => ({ token: "t k", port: 0 })) {
  const actions: TraceFeedAction[] = [];
  const inputs: FeedInputs = { wsPort: 9000, aggregatorUrl: "", aggregatorKey: "", ...over };
  const history = vi.fn(async (_limit: number): Promise<unknown> => ({ ok: true, traces: [] }));
  const fetchFn = vi.fn(async (_url: string, _init?: RequestInit) => ({ json: async () => ({ ok: true, traces: [] }) }));
  const c = new FeedController({
    dispatch: (a) => actions.push(a),
    inputs: () => inputs,
    getAuth: auth,
    getRecentTraces: history,
    fetch: fetchFn as unknown as typeof fetch,
    WebSocket: FakeSocket as unknown as new (url: string) => WebSocket,
  });
  return { c, actions, inputs, history, fetchFn, last: () => FakeSocket.all[FakeSocket.all.length - 1] };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
});
afterEach(() => vi.useRealTimers());

describe("addresses", () => {
  it.each([
    ["https://agg.example:8443/", "k y", "wss://agg.example:8443/ws?key=k%20y"],
    ["http://h:1", "", "ws://h:1/ws"],
    ["HTTP://h:1", "", "ws://h:1/ws"],
    ["host:9000", "", "host:9000/ws"],
  ])("team %s", (url, key, want) => expect(teamSocketUrl(url, key)).toBe(want));

  it("local", () => {
    expect(localSocketUrl(9000, "")).toBe("ws://127.0.0.1:9000/ws");
    expect(localSocketUrl(9000, "a+b/c")).toBe("ws://127.0.0.1:9000/ws?token=a%2Bb%2Fc");
  });

  it("team host", () => {
    expect(teamHost("https://agg.example:8443/")).toBe("agg.example:8443");
  });

  it("back-off: 1, 2, 4, 8, 16, then 30 s", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(backoffDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });
});

describe("FeedController", () => {
  it("asks for the token and uses the port the back end reports", async () => {
    const { c, last } = setup({}, async () => ({ token: "abc", port: 8799 }));
    c.start();
    await settle();
    expect(last().url).toBe("ws://127.0.0.1:8799/ws?token=abc");
    expect(c.port()).toBe(8799);
  });

  it("falls back to ws_port and keeps the last token when the auth call fails", async () => {
    let fail = false;
    const { c, last } = setup({}, async () => {
      if (fail) throw "no";
      return { token: "first", port: 0 };
    });
    c.start();
    await settle();
    expect(last().url).toBe("ws://127.0.0.1:9000/ws?token=first");
    fail = true;
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(last().url).toBe("ws://127.0.0.1:9000/ws?token=first");
  });

  it("opens, loads the history and feeds frames in batches", async () => {
    const { c, actions, history, last } = setup();
    history.mockResolvedValueOnce({ ok: true, traces: [rec("s", 1, "h"), "junk"] });
    c.start();
    await settle();
    last().open();
    await settle();
    expect(actions).toContainEqual({ type: "SET_CONNECTED", connected: true });
    expect(history).toHaveBeenCalledWith(300);
    expect(actions).toContainEqual({ type: "LOAD_HISTORY", traces: [rec("s", 1, "h")] });
    actions.length = 0;
    last().send({ type: "trace", data: rec("s", 2) });
    last().send({ type: "trace", data: rec("s", 3) });
    last().send("{not json");
    last().send({ type: "heartbeat", data: 1 });
    last().send({ type: "trace", data: "a string" });
    last().send({ type: "trace", data: { session_id: "s", direction: "client->server" } });
    last().send({ type: "trace", data: null });
    last().send({ type: "replay_result", data: { trace_id: 5, latency_ms: 3, result_json: "{}", error_json: null } });
    last().send({ type: "replay_result", data: { trace_id: null } });
    expect(actions).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(actions).toEqual([
      { type: "ADD_TRACES", traces: [rec("s", 2), rec("s", 3)] },
      { type: "ADD_REPLAY_RESULT", result: { trace_id: 5, latency_ms: 3, result_json: "{}", error_json: null } },
    ]);
  });

  it("a frame nested past the limit is dropped and the feed goes on", async () => {
    const { c, actions, history, last } = setup();
    const deep = (n: number) => "[".repeat(n) + "]".repeat(n);
    // The frame and its record are two levels: an unknown key's value at 510 puts the frame at 512;
    // a history record is one (513 with a value at 512).
    const frame = (extra: string, ts: number) => '{"type":"trace","data":' + JSON.stringify(rec("s", ts)).slice(0, -1) + ',"extra":' + extra + "}}";
    history.mockResolvedValueOnce({ ok: true, traces: [rec("s", 1, "h"), { ...rec("s", 1, "d"), extra: JSON.parse(deep(512)) }] });
    c.start();
    await settle();
    last().open();
    await settle();
    expect(actions).toContainEqual({ type: "LOAD_HISTORY", traces: [rec("s", 1, "h")] });
    actions.length = 0;
    last().send(frame(deep(510), 2));
    last().send(frame(deep(511), 3));
    last().send(frame(deep(100_000), 4));
    // A record's JSON fields are texts: however deep they nest, the frame is not.
    last().send({ type: "trace", data: { ...rec("s", 5), params_json: deep(100_000) } });
    last().send({ type: "trace", data: rec("s", 6) });
    await vi.advanceTimersByTimeAsync(300);
    const added = actions.flatMap((a) => (a.type === "ADD_TRACES" ? a.traces.map((t) => t.ts) : []));
    expect(added).toEqual([2, 5, 6]);
  });

  it("reconnects after 1, 2, 4, 8, 16 and 30 s, and an open resets the delay", async () => {
    const { c } = setup();
    c.start();
    await settle();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = FakeSocket.all.length;
      FakeSocket.all[before - 1].drop();
      let waited = 0;
      while (FakeSocket.all.length === before) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    const s = FakeSocket.all[FakeSocket.all.length - 1];
    s.open();
    await settle();
    s.drop();
    await vi.advanceTimersByTimeAsync(999);
    const n = FakeSocket.all.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all.length).toBe(n + 1);
  });

  it("a socket constructor that throws counts as a close and is retried", async () => {
    const { c, actions } = setup();
    FakeSocket.throwNext = true;
    c.start();
    await settle();
    expect(FakeSocket.all).toHaveLength(0);
    expect(actions).toContainEqual({ type: "SET_CONNECTED", connected: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it("reconnect cancels a pending retry and tries at once with a fresh token", async () => {
    let n = 0;
    const { c, last } = setup({}, async () => ({ token: "t" + ++n, port: 0 }));
    c.start();
    await settle();
    last().drop();
    c.reconnect();
    await settle();
    expect(FakeSocket.all).toHaveLength(2);
    expect(last().url).toContain("token=t2");
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it("keeps one socket across the token wait", async () => {
    const { c } = setup();
    c.start();
    c.reconnect();
    c.reconnect();
    await settle();
    expect(FakeSocket.all).toHaveLength(1);
  });

  it("hidden sessions stay out of live frames and history until the source changes", async () => {
    const { c, actions, history, last } = setup();
    c.start();
    await settle();
    last().open();
    await settle();
    // A frame already waiting for its batch when its session is removed is dropped too.
    last().send({ type: "trace", data: rec("gone", 4) });
    c.removeSession("gone");
    expect(actions).toContainEqual({ type: "REMOVE_SESSION", sessionId: "gone" });
    last().send({ type: "trace", data: rec("gone", 5) });
    await vi.advanceTimersByTimeAsync(300);
    expect(actions.some((a) => a.type === "ADD_TRACES")).toBe(false);
    history.mockResolvedValueOnce({ ok: true, traces: [rec("gone", 1), rec("kept", 2)] });
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    last().open();
    await settle();
    expect(actions).toContainEqual({ type: "LOAD_HISTORY", traces: [rec("kept", 2)] });
    c.stop();
    c.start(true);
    expect(actions).toContainEqual({ type: "RESET" });
    await settle();
    last().open();
    last().send({ type: "trace", data: rec("gone", 6) });
    c.flush();
    expect(actions).toContainEqual({ type: "ADD_TRACES", traces: [rec("gone", 6)] });
  });

  it("team mode uses the aggregator's socket and history with the key header", async () => {
    const { c, fetchFn, last } = setup({ aggregatorUrl: "http://agg:7000/", aggregatorKey: "key" });
    c.start();
    await settle();
    expect(last().url).toBe("ws://agg:7000/ws?key=key");
    last().open();
    await settle();
    expect(fetchFn.mock.calls[0][0]).toBe("http://agg:7000/api/traces?limit=300");
    expect((fetchFn.mock.calls[0][1] as RequestInit).headers).toEqual({ "X-API-Key": "key" });
  });

  it.each([
    ["the aggregator's records lose their req_id, in frames and history", "http://agg:7000", null],
    ["the local sidecar's keep it", "", 12],
  ])("%s", async (_, aggregatorUrl, want) => {
    const { c, actions, history, fetchFn, last } = setup({ aggregatorUrl });
    const stored = { ...rec("s", 1, "h"), req_id: 12 };
    history.mockResolvedValueOnce({ ok: true, traces: [stored] });
    fetchFn.mockResolvedValueOnce({ json: async () => ({ ok: true, traces: [stored] as never[] }) });
    c.start();
    await settle();
    last().open();
    await settle();
    last().send({ type: "trace", data: { ...rec("s", 2), req_id: 12 } });
    await vi.advanceTimersByTimeAsync(300);
    const ids = actions.flatMap((a) => (a.type === "LOAD_HISTORY" || a.type === "ADD_TRACES" ? a.traces.map((t) => t.req_id) : []));
    expect(ids).toEqual([want, want]);
  });

  it("a quiet stop neither changes the state nor reconnects", async () => {
    const { c, actions, last } = setup();
    c.start();
    await settle();
    const s = last();
    s.open();
    actions.length = 0;
    c.stop();
    expect(s.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(60000);
    expect(actions).toEqual([]);
    expect(FakeSocket.all).toHaveLength(1);
  });
});
