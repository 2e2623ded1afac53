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

  // The visible list is kept up to date from each batch's new and newly
  // answered pairs: an answer can show an earlier pair (it failed), hide one
  // (a second answer that succeeds) or replace one in place.
  const errorsOnly = { ...emptyFilter, errorOnly: true };
  const filtered: [string, () => void][] = [
    ["requests before the filter", () => applyFeed({ type: "ADD_TRACES", traces: [req("a", 1, "1"), req("a", 2, "2"), req("b", 3, "3")] })],
    ["errors only on", () => setFilter(errorsOnly)],
    ["an earlier pair fails", () => applyFeed({ type: "ADD_TRACES", traces: [resp("a", 2.5, "2", true)] })],
    ["an earlier one before it fails, with new pairs", () =>
      applyFeed({ type: "ADD_TRACES", traces: [req("b", 4, "4"), resp("a", 4.1, "1", true), req("a", 5, "5"), resp("b", 5.1, "4", true)] })],
    ["answers that change nothing shown", () => applyFeed({ type: "ADD_TRACES", traces: [resp("b", 6, "3"), resp("a", 6.1, "5")] })],
    ["a second answer succeeds", () => applyFeed({ type: "ADD_TRACES", traces: [resp("a", 7, "2")] })],
    ["the selected failed pair answered again, failing", () => {
      selectPair(app.get().visible[0]);
      applyFeed({ type: "ADD_TRACES", traces: [resp("a", 8, "1", true), req("c", 8.5, "6"), resp("c", 8.6, "6", true)] });
    }],
    ["the selection kept", () => expect(app.get().selectedId).toBe("a:1")],
    ["a search over the results", () => setFilter({ ...emptyFilter, search: "found" })],
    ["an answer that matches it", () => applyFeed({ type: "ADD_TRACES", traces: [{ ...resp("b", 9, "3"), result_json: '{"x":"found"}' }, req("c", 9.5, "7")] })],
    ["an answer that no longer matches", () => applyFeed({ type: "ADD_TRACES", traces: [resp("b", 10, "3")] })],
    ["back to errors only, then a history batch", () => {
      setFilter(errorsOnly);
      applyFeed({ type: "LOAD_HISTORY", traces: [req("d", 0.5, "8"), resp("d", 0.6, "8", true)] });
    }],
    ["more after the history", () => applyFeed({ type: "ADD_TRACES", traces: [req("d", 11, "9"), resp("d", 11.1, "9", true)] })],
  ];

  it("keep the filtered list equal to a filter from scratch as batches answer earlier pairs", () => {
    for (const [name, step] of filtered) {
      step();
      expect(derived(), name).toEqual(fromScratch());
    }
    expect(app.get().visible.map((p) => p.id)).toEqual(["d:8", "a:1", "b:4", "c:6", "d:9"]);
  });

  it("a batch that shows or hides nothing keeps the filtered list", () => {
    setFilter(errorsOnly);
    applyFeed({ type: "ADD_TRACES", traces: [req("a", 1, "1"), resp("a", 1.1, "1", true), req("a", 2, "2")] });
    const before = app.get();
    applyFeed({ type: "ADD_TRACES", traces: [resp("a", 2.1, "2"), req("a", 3, "3")] });
    expect(app.get().visible).toBe(before.visible);
    expect(app.get().visibleStamp).toBe(before.visibleStamp);
    expect(app.get().pairsStamp).not.toBe(before.pairsStamp);
  });

  it("a change that touches no input keeps every derived value", () => {
    applyFeed({ type: "ADD_TRACES", traces: [req("a", 1, "1")] });
    const before = app.get();
    change({ suiteShown: false });
    const after = app.get();
    for (const k of ["records", "pairs", "sessionCounts", "visible", "selected", "recordsStamp", "pairsStamp", "visibleStamp"] as const)
      expect(after[k], k).toBe(before[k]);
  });
});
