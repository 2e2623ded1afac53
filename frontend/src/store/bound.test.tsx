// The live list within its bound: the oldest records leave first, and what is
// built from the list (pairs, counts, the selection, the session filter)
// follows what stays.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PAGE_BOUND } from "../model/bound";
import type { TraceRecord } from "../model/trace";
import { StatsBar } from "../features/stats/StatsBar";
import { TimelinePanel } from "../features/timeline/TimelinePanel";
import { applyFeed, liveBound } from "./feed";
import { app, change, resetApp } from "./state";

const req = (sid: string, id: number, ts = id): TraceRecord => ({
  session_id: sid, ts, direction: "client->server", transport: "stdio", method: "tools/call", msg_id: String(id), params_json: "{}",
});
const resp = (sid: string, id: number, ts = id + 0.05, error = false): TraceRecord => ({
  session_id: sid, ts, direction: "server->client", transport: "stdio", method: null, msg_id: String(id),
  result_json: error ? null : "{}", error_json: error ? '{"code":1,"message":"no"}' : null,
});
const add = (...traces: TraceRecord[]) => applyFeed({ type: "ADD_TRACES", traces });
const ids = () => app.get().live.map((r) => r.msg_id + (r.direction === "client->server" ? "q" : "a"));

beforeEach(() => {
  resetApp();
  Object.assign(liveBound, { records: 10, bytes: PAGE_BOUND.bytes });
});
afterEach(() => {
  cleanup();
  Object.assign(liveBound, PAGE_BOUND);
});

describe("the live list's bound", () => {
  it("keeps the newest records, the oldest leaving first, down to a tenth under the bound", () => {
    for (let i = 1; i <= 10; i++) add(req("s", i));
    expect(app.get().live).toHaveLength(10);
    expect(app.get().dropped).toBe(0);
    add(req("s", 11));
    expect(ids()).toEqual(["3q", "4q", "5q", "6q", "7q", "8q", "9q", "10q", "11q"]);
    expect(app.get().dropped).toBe(2);
    add(req("s", 12));
    expect(app.get().live).toHaveLength(10);
    expect(app.get().dropped).toBe(2);
  });

  it("keeps their texts within the size bound, and always the newest record", () => {
    Object.assign(liveBound, { records: 1000, bytes: 3000 });
    const big = (id: number, n: number): TraceRecord => ({ ...req("s", id), params_json: "x".repeat(n) });
    add(big(1, 400), big(2, 400), big(3, 400));
    expect(app.get().dropped).toBe(0);
    add(big(4, 400));
    // Four records of 512 + 400 are over 3,000; down to 2,700 leaves two.
    expect(ids()).toEqual(["3q", "4q"]);
    add(big(5, 10_000));
    expect(ids()).toEqual(["5q"]);
    expect(app.get().dropped).toBe(4);
  });

  it("pairs what stays: an answer whose request left pairs with nothing, and the counts follow", () => {
    liveBound.records = 11;
    // Five answered calls, the last two failing, then two calls of another session.
    for (let i = 1; i <= 5; i++) add(req("a", i), resp("a", i, i + 0.05, i >= 4));
    add(req("b", 6));
    expect(app.get().pairs).toHaveLength(6);
    expect(app.get().errorCount).toBe(2);
    const before = app.get().pairs;
    change({ selectedId: "a:4" });
    // Over the bound: the oldest three leave, so call 2 keeps only its answer.
    add(req("b", 7));
    const s = app.get();
    // What stays is not built again: the same pairs, the selection with them.
    for (let i = 0; i < 4; i++) expect(s.pairs[i]).toBe(before[i + 2]);
    expect(s.selected).toBe(before[3]);
    expect(s.dropped).toBe(3);
    expect(ids()).toEqual(["2a", "3q", "3a", "4q", "4a", "5q", "5a", "6q", "7q"]);
    expect(s.pairs.map((p) => [p.id, p.status])).toEqual([["a:3", "done"], ["a:4", "error"], ["a:5", "error"], ["b:6", "in-flight"], ["b:7", "in-flight"]]);
    expect(s.errorCount).toBe(2);
    expect([...s.sessionCounts]).toEqual([["a", 7], ["b", 2]]);
    expect(s.records).toHaveLength(9);
    // The pairing goes on from there: the next answers complete what stayed.
    add(resp("b", 6, 6.05), resp("a", 2, 8));
    expect(app.get().pairs.map((p) => p.status)).toEqual(["done", "error", "error", "done", "in-flight"]);
  });

  it("lets go of a selection whose pair left, and lifts a session filter whose session left the page", () => {
    add(req("old", 1), resp("old", 1));
    for (let i = 2; i <= 5; i++) add(req("new", i), resp("new", i));
    change({ selectedId: "old:1", filter: { ...app.get().filter, session: "old" } });
    expect(app.get().selected?.id).toBe("old:1");
    add(req("new", 6));
    const s = app.get();
    expect(s.live.some((r) => r.session_id === "old")).toBe(false);
    expect(s.selected).toBeNull();
    expect(s.filter.session).toBeNull();
    expect(s.visible.map((p) => p.id)).toEqual(["new:2", "new:3", "new:4", "new:5", "new:6"]);
  });

  it("keeps a session filter while its session has records in the page", () => {
    for (let i = 1; i <= 10; i++) add(req(i % 2 ? "odd" : "even", i));
    change({ filter: { ...app.get().filter, session: "odd" } });
    add(req("even", 11));
    expect(app.get().filter.session).toBe("odd");
    expect(app.get().visible.map((p) => p.id)).toEqual(["odd:3", "odd:5", "odd:7", "odd:9"]);
  });

  it("starts counting again when the feed starts over", () => {
    for (let i = 1; i <= 11; i++) add(req("s", i));
    expect(app.get().dropped).toBe(2);
    applyFeed({ type: "RESET" });
    expect(app.get().dropped).toBe(0);
    expect(app.get().live).toEqual([]);
  });

  it("says so in the timeline and the statistics once records have left", () => {
    for (let i = 1; i <= 5; i++) add(req("s", i), resp("s", i));
    render(
      <>
        <StatsBar />
        <TimelinePanel />
      </>,
    );
    expect(screen.queryAllByTestId("dropped-note")).toHaveLength(0);
    act(() => add(req("s", 11)));
    const text = "Older records are not loaded: 2 dropped from the page; they stay in the store";
    // The statistics bar says it in short, the whole text in its tooltip.
    const [bar, timeline] = screen.getAllByTestId("dropped-note");
    expect([bar.textContent, bar.getAttribute("title")]).toEqual(["2 older not loaded", text]);
    expect(timeline.textContent).toBe(text);
  });
});
