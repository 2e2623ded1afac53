import { describe, expect, it } from "vitest";
import { initialFeedState, traceFeedReducer, type TraceFeedState } from "./feedReducer";
import { pairTraces, type TraceRecord } from "./trace";

const r = (sid: string, ts: number, msg_id: string | null, direction = "client->server"): TraceRecord => ({
  session_id: sid,
  ts,
  direction,
  transport: "stdio",
  method: direction === "client->server" ? "ping" : null,
  msg_id,
  result_json: direction === "server->client" ? "{}" : null,
});
const withTraces = (traces: TraceRecord[]): TraceFeedState => ({ ...initialFeedState, traces });

describe("traceFeedReducer", () => {
  it("RESET returns the initial state", () => {
    const s = traceFeedReducer(
      { traces: [r("a", 1, "1")], connected: true, replayResults: { 1: {} as never } },
      { type: "RESET" },
    );
    expect(s).toEqual(initialFeedState);
  });

  it("REMOVE_SESSION drops that session's records only", () => {
    const s0 = withTraces([r("a", 1, "1"), r("b", 2, "2"), r("a", 3, "3")]);
    expect(traceFeedReducer(s0, { type: "REMOVE_SESSION", sessionId: "a" }).traces.map((t) => t.session_id)).toEqual(["b"]);
    const none = traceFeedReducer(s0, { type: "REMOVE_SESSION", sessionId: "zz" });
    expect(none.traces).toEqual(s0.traces);
  });

  it("SET_CONNECTED and ADD_REPLAY_RESULT keep the same list", () => {
    const s0 = withTraces([r("a", 1, "1")]);
    const s1 = traceFeedReducer(s0, { type: "SET_CONNECTED", connected: true });
    expect(s1.connected).toBe(true);
    expect(s1.traces).toBe(s0.traces);
    const res = (n: number) => ({ trace_id: 7, latency_ms: n, result_json: null, error_json: null });
    const s2 = traceFeedReducer(traceFeedReducer(s1, { type: "ADD_REPLAY_RESULT", result: res(1) }), {
      type: "ADD_REPLAY_RESULT",
      result: res(2),
    });
    expect(s2.replayResults["7"].latency_ms).toBe(2);
    expect(s2.traces).toBe(s0.traces);
  });

  describe("LOAD_HISTORY", () => {
    it("an empty batch is a no-op", () => {
      const s0 = withTraces([r("a", 1, "1")]);
      expect(traceFeedReducer(s0, { type: "LOAD_HISTORY", traces: [] })).toBe(s0);
    });

    it("a batch already present leaves the list as it was", () => {
      const s0 = withTraces([r("a", 1, "1"), r("a", 2, null)]);
      const s1 = traceFeedReducer(s0, { type: "LOAD_HISTORY", traces: [r("a", 1, "1"), r("a", 2, null)] });
      expect(s1.traces).toEqual(s0.traces);
    });

    it("older history goes in front; duplicates inside one batch stay", () => {
      const live = r("a", 100, "9");
      const h = r("a", 1, "1");
      const s = traceFeedReducer(withTraces([live]), { type: "LOAD_HISTORY", traces: [h, h, r("a", 100, "9")] });
      expect(s.traces).toEqual([h, h, live]);
    });

    it("a response stored while the socket was down pairs with its live request", () => {
      const request = r("a", 10, "5");
      const later = r("a", 12, "6");
      const stored = r("a", 10.1, "5", "server->client");
      const s = traceFeedReducer(withTraces([request, later]), {
        type: "LOAD_HISTORY",
        traces: [request, stored, later],
      });
      expect(s.traces).toEqual([request, stored, later]);
      expect(pairTraces(s.traces)[0].status).toBe("done");
    });
  });
});
