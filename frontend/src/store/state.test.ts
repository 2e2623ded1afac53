import { beforeEach, describe, expect, it } from "vitest";
import { emptyFilter, filterPairs, pairTraces, type TraceRecord } from "../model/trace";
import { selectPair, setFilter } from "./actions";
import { applyFeed } from "./feed";
import { app, change, resetApp } from "./state";

const req = (sid: string, ts: number, id: string): TraceRecord => ({
  session_id: sid, ts, direction: "client->server", transport: "stdio", method: "tools/call", msg_id: id,
});
const resp = (sid: string, ts: number, id: string, error = false): TraceRecord => ({
  session_id: sid, ts, direction: "server->client", transport: "stdio", method: null, msg_id: id,
  result_json: error ? null : "{}", error_json: error ? '{"code":1}' : null,
});

/** The derived fields as they would be worked out from scratch. */
function fromScratch() {
  const s = app.get();
  const records = [...s.imported, ...s.live];
  const pairs = pairTraces(records);
  const counts = new Map<string, number>();
  for (const r of records) counts.set(r.session_id, (counts.get(r.session_id) ?? 0) + 1);
  const visible = filterPairs(pairs, s.filter);
  return {
    records,
    pairs,
    errorCount: pairs.filter((p) => p.status === "error").length,
    sessionCounts: [...counts],
    visible,
    selected: visible.find((p) => p.id === s.selectedId) ?? null,
  };
}

function derived() {
  const s = app.get();
  return {
    records: [...s.records],
    pairs: s.pairs,
    errorCount: s.errorCount,
    sessionCounts: [...s.sessionCounts],
    visible: s.visible,
    selected: s.selected,
  };
}

beforeEach(() => resetApp());

describe("the store's derived fields", () => {
  // Each step, then the selected pair id expected after it (null: none).
  const steps: [string, () => void, string | null][] = [
    ["a live batch", () => applyFeed({ type: "ADD_TRACES", traces: [req("a", 1, "1"), req("a", 2, "2"), req("b", 3, "3")] }), null],
    ["a pair selected", () => selectPair(app.get().pairs[0]), "a:1"],
    ["the selected pair answered", () => applyFeed({ type: "ADD_TRACES", traces: [resp("a", 1.5, "1", true)] }), "a:1"],
    ["a filter that keeps it", () => setFilter({ ...emptyFilter, session: "a" }), "a:1"],
    ["more records, some filtered out", () => applyFeed({ type: "ADD_TRACES", traces: [req("b", 4, "4"), resp("a", 2.1, "2")] }), "a:1"],
    ["an import", () => change((s) => ({ imported: s.imported.concat([req("imp", 0, "9"), resp("imp", 0.5, "9")]) })), "a:1"],
    ["a history batch merged by time", () => applyFeed({ type: "LOAD_HISTORY", traces: [resp("b", 3.2, "3"), req("a", 2.5, "5")] }), "a:1"],
    ["a filter that hides it", () => setFilter({ ...emptyFilter, session: "b" }), null],
    ["another selected", () => selectPair(app.get().visible[0]), "b:3"],
    ["the filter cleared", () => setFilter(emptyFilter), "b:3"],
    ["its session removed", () => applyFeed({ type: "REMOVE_SESSION", sessionId: "b" }), null],
    ["the import's pair selected", () => selectPair(app.get().pairs[0]), "imp:9"],
    ["the import removed", () => change((s) => ({ imported: s.imported.filter((r) => r.session_id !== "imp") })), null],
    ["the live list reset", () => applyFeed({ type: "RESET" }), null],
    ["records after the reset", () => applyFeed({ type: "ADD_TRACES", traces: [req("c", 9, "1")] }), null],
  ];

  it("match a count from scratch after every step", () => {
    for (const [name, step, selectedId] of steps) {
      step();
      expect(derived(), name).toEqual(fromScratch());
      expect(app.get().selectedId, name).toBe(selectedId);
    }
  });

  it("a change that touches no input keeps every derived value", () => {
    applyFeed({ type: "ADD_TRACES", traces: [req("a", 1, "1")] });
    const before = app.get();
    change({ suiteShown: false });
    const after = app.get();
    for (const k of ["records", "pairs", "sessionCounts", "visible", "selected"] as const) expect(after[k], k).toBe(before[k]);
  });
});
