import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TraceFeedAction } from "../model/feedReducer";
import {
  backoffDelay,
  BATCH_GAP_MS,
  FEED_PAGE_LABEL,
  FEED_SERVE_LABEL,
  FeedController,
  feedProofMessage,
  localSocketUrl,
  teamSocketUrl,
  webCryptoHmac,
  type FeedDeps,
  type FeedInputs,
} from "./feedController";
import { hmacHex, ServeSide } from "./serveSide.testing";
import { teamHost } from "./teamHost";

/** A socket to a fake serve that holds `FakeSocket.key` and plays its side of the proof. */
class FakeSocket {
  static all: FakeSocket[] = [];
  static throwNext = false;
  static key = "t k";
  serve = new ServeSide(
    () => FakeSocket.key,
    (f) => this.deliver(f),
    () => this.drop(),
  );
  get sent(): string[] {
    return this.serve.sent;
  }
  get serveNonce(): string {
    return this.serve.serveNonce;
  }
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
  /** A frame from serve. */
  deliver(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  /** A frame from the page; serve's side of the proof answers it. */
  send(text: string) {
    this.serve.take(text);
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  close() {
    this.closed = true;
    this.readyState = 3;
    this.onclose?.({});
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

function setup(
  over: Partial<FeedInputs> = {},
  auth: () => Promise<{ token: string; port: number }> = async () => ({ token: "t k", port: 0 }),
  more: Partial<FeedDeps> = {},
) {
  const actions: TraceFeedAction[] = [];
  const notOurs: number[] = [];
  const inputs: FeedInputs = { port: 9000, aggregatorUrl: "", aggregatorKey: "", ...over };
  const history = vi.fn(async (_limit: number): Promise<unknown> => ({ ok: true, traces: [] }));
  const fetchFn = vi.fn(async (_url: string, _init?: RequestInit) => ({ json: async () => ({ ok: true, traces: [] }) }));
  const c = new FeedController({
    dispatch: (a) => actions.push(a),
    inputs: () => inputs,
    getAuth: auth,
    getRecentTraces: history,
    fetch: fetchFn as unknown as typeof fetch,
    WebSocket: FakeSocket as unknown as new (url: string) => WebSocket,
    // The store keeps the reported port, and the controller dials it.
    reportPort: (port) => (inputs.port = port),
    onNotOurServe: (port) => notOurs.push(port),
    hmac: async (key, message) => hmacHex(key, message),
    ...more,
  });
  return { c, actions, inputs, history, fetchFn, notOurs, last: () => FakeSocket.all[FakeSocket.all.length - 1] };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  FakeSocket.key = "t k";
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
  it("asks for the token and uses the port the back end reports, without putting the token on the wire", async () => {
    FakeSocket.key = "token-xyz";
    const { c, actions, last } = setup({}, async () => ({ token: "token-xyz", port: 8799 }));
    c.start();
    await settle();
    expect(last().url).toBe("ws://127.0.0.1:8799/ws");
    expect(c.port()).toBe(8799);
    last().open();
    await settle();
    expect(actions).toContainEqual({ type: "SET_CONNECTED", connected: true });
    expect(last().sent).toHaveLength(2);
    for (const text of last().sent) expect(text).not.toContain("token-xyz");
    const [hello, answer] = last().sent.map((t) => JSON.parse(t) as { type: string; nonce?: string; proof?: string });
    expect(hello.type).toBe("hello");
    expect(hello.nonce).toMatch(/^[0-9a-f]{64}$/);
    expect(answer).toEqual({ type: "answer", proof: hmacHex("token-xyz", feedProofMessage(FEED_PAGE_LABEL, hello.nonce!, last().serveNonce)) });
  });

  it("falls back to ws_port and dials no one while the back end gives no token", async () => {
    let fail = false;
    const { c, actions, last } = setup({}, async () => {
      if (fail) throw "no";
      return { token: "first", port: 0 };
    });
    c.start();
    await settle();
    expect(last().url).toBe("ws://127.0.0.1:9000/ws");
    fail = true;
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    // No token of a serve that proved itself: nothing is dialled, and it asks again later.
    expect(FakeSocket.all).toHaveLength(1);
    expect(actions.at(-1)).toEqual({ type: "SET_CONNECTED", connected: false });
    fail = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(FakeSocket.all).toHaveLength(2);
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
    last().deliver({ type: "trace", data: rec("s", 2) });
    last().deliver({ type: "trace", data: rec("s", 3) });
    last().deliver("{not json");
    last().deliver({ type: "heartbeat", data: 1 });
    last().deliver({ type: "trace", data: "a string" });
    last().deliver({ type: "trace", data: { session_id: "s", direction: "client->server" } });
    last().deliver({ type: "trace", data: null });
    last().deliver({ type: "replay_result", data: { trace_id: 5, latency_ms: 3, result_json: "{}", error_json: null } });
    last().deliver({ type: "replay_result", data: { trace_id: null } });
    expect(actions).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(actions).toEqual([
      { type: "ADD_TRACES", traces: [rec("s", 2), rec("s", 3)] },
      { type: "ADD_REPLAY_RESULT", result: { trace_id: 5, latency_ms: 3, result_json: "{}", error_json: null } },
    ]);
  });

  it("a record in the history whose frame comes after it is not added again", async () => {
    const { c, actions, history, last } = setup();
    // Stored after the socket opened, before the history was read: in both.
    history.mockResolvedValueOnce({ ok: true, traces: [rec("s", 1, "a"), rec("s", 2, "b")] });
    c.start();
    await settle();
    last().open();
    await settle();
    expect(actions).toContainEqual({ type: "LOAD_HISTORY", traces: [rec("s", 1, "a"), rec("s", 2, "b")] });
    last().deliver({ type: "trace", data: rec("s", 2, "b") });
    last().deliver({ type: "trace", data: rec("s", 3, "c") });
    await vi.advanceTimersByTimeAsync(300);
    expect(actions.filter((a) => a.type === "ADD_TRACES")).toEqual([{ type: "ADD_TRACES", traces: [rec("s", 3, "c")] }]);
  });

  it("draws a frame after a quiet spell at the next animation frame, and a stream of them once every BATCH_GAP_MS", async () => {
    const frames: (() => void)[] = [];
    const { c, actions, last } = setup({}, undefined, { raf: (cb) => frames.push(cb) });
    c.start();
    await settle();
    last().open();
    await settle();
    const batches = () => actions.filter((a) => a.type === "ADD_TRACES").length;
    const frame = () => frames.splice(0).forEach((f) => f());
    last().deliver({ type: "trace", data: rec("s", 1, "1") });
    frame();
    expect(batches()).toBe(1);
    // Frames every 10 ms for a second, an animation frame every 20 ms: a batch at the first
    // animation frame BATCH_GAP_MS after the one before, not one at every animation frame.
    for (let t = 0; t < 1000; t += 10) {
      last().deliver({ type: "trace", data: rec("s", 2 + t, String(t)) });
      await vi.advanceTimersByTimeAsync(10);
      if (t % 20 === 0) frame();
    }
    await vi.advanceTimersByTimeAsync(BATCH_GAP_MS);
    frame();
    expect(batches()).toBeGreaterThanOrEqual(Math.floor(1000 / (BATCH_GAP_MS + 20)));
    expect(batches()).toBeLessThanOrEqual(Math.ceil(1000 / BATCH_GAP_MS) + 2);
    const traces = actions.flatMap((a) => (a.type === "ADD_TRACES" ? a.traces : []));
    expect(traces).toHaveLength(101);
    // After the stream, a quiet spell: the next frame is drawn at once again.
    await vi.advanceTimersByTimeAsync(1000);
    const before = batches();
    last().deliver({ type: "trace", data: rec("s", 5000, "late") });
    frame();
    expect(batches()).toBe(before + 1);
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
    last().deliver(frame(deep(510), 2));
    last().deliver(frame(deep(511), 3));
    last().deliver(frame(deep(100_000), 4));
    // A record's JSON fields are texts: however deep they nest, the frame is not.
    last().deliver({ type: "trace", data: { ...rec("s", 5), params_json: deep(100_000) } });
    last().deliver({ type: "trace", data: rec("s", 6) });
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
    FakeSocket.key = "t2";
    last().open();
    await settle();
    // The fresh token is the one the proof was made with.
    expect(last().sent).toHaveLength(2);
    expect(last().closed).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it.each([
    ["a proof under another token", (n: string, s: string) => ({ type: "challenge", nonce: s, proof: hmacHex("other", feedProofMessage(FEED_SERVE_LABEL, n, s)) })],
    ["the page's own label sent back", (n: string, s: string) => ({ type: "challenge", nonce: s, proof: hmacHex("t k", feedProofMessage(FEED_PAGE_LABEL, n, s)) })],
    ["a nonce of another form", (n: string) => ({ type: "challenge", nonce: "AB", proof: hmacHex("t k", feedProofMessage(FEED_SERVE_LABEL, n, "AB")) })],
    ["records at once", () => ({ type: "trace", data: rec("s", 1) })],
    ["not JSON", () => "{"],
  ])("a listener that cannot prove the token (%s) gets no answer, and the same token failing twice is reported", async (_, challenge) => {
    let asked = 0;
    const { c, actions, notOurs, last } = setup({}, async () => (asked++, { token: "t k", port: 8800 }));
    for (const round of [1, 2]) {
      if (round === 1) c.start();
      else await vi.advanceTimersByTimeAsync(1000);
      await settle();
      const s = last();
      s.send = (text: string) => {
        s.sent.push(text);
        const hello = JSON.parse(text) as { nonce: string };
        if (s.sent.length === 1) queueMicrotask(() => s.deliver(challenge(hello.nonce, s.serveNonce)));
      };
      s.open();
      await settle();
      expect(s.sent).toHaveLength(1); // the hello only: no answer to a bad challenge
      expect(s.closed).toBe(true);
      expect(actions).not.toContainEqual({ type: "SET_CONNECTED", connected: true });
      expect(asked).toBe(round); // each attempt asks the back end again
      // A new serve (another token) would have passed the second time; the same token again means another program.
      expect(notOurs).toEqual(round === 1 ? [] : [8800]);
    }
  });

  it("a serve that refuses the page's answer closes the socket, and the next attempt asks again", async () => {
    let asked = 0;
    const { c, actions, notOurs, last } = setup({}, async () => (asked++, { token: "t k", port: 0 }));
    c.start();
    await settle();
    FakeSocket.key = "t k";
    const s = last();
    const send = s.send.bind(s);
    s.send = (text: string) => {
      // serve's side under a token the page does not hold: its answer is wrong
      if (JSON.parse(text).type === "answer") {
        s.sent.push(text);
        queueMicrotask(() => s.drop());
        return;
      }
      send(text);
    };
    s.open();
    await settle();
    expect(actions).not.toContainEqual({ type: "SET_CONNECTED", connected: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toBe(2);
    expect(FakeSocket.all).toHaveLength(2);
    expect(notOurs).toEqual([]);
  });

  it("forgetAuth drops the token: nothing is dialled until the back end hands out a new one", async () => {
    let token = "t k";
    const { c, last } = setup({}, async () => ({ token, port: 0 }));
    c.start();
    await settle();
    last().open();
    await settle();
    token = "";
    c.forgetAuth();
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all).toHaveLength(1);
    token = "t k";
    c.reconnect(); // sidecar-ready
    await settle();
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
    last().deliver({ type: "trace", data: rec("gone", 4) });
    c.removeSession("gone");
    expect(actions).toContainEqual({ type: "REMOVE_SESSION", sessionId: "gone" });
    last().deliver({ type: "trace", data: rec("gone", 5) });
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
    await settle();
    last().deliver({ type: "trace", data: rec("gone", 6) });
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
    last().deliver({ type: "trace", data: { ...rec("s", 2), req_id: 12 } });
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

describe("the feed's proof with WebCrypto", () => {
  it("is the HMAC-SHA256 serve makes", async () => {
    vi.useRealTimers();
    const message = feedProofMessage(FEED_SERVE_LABEL, "0".repeat(64), "f".repeat(64));
    expect(await webCryptoHmac("a token", message)).toBe(hmacHex("a token", message));
    expect(message).toBe("corvid feed serve\n" + "0".repeat(64) + "\n" + "f".repeat(64) + "\n");
  });
});
