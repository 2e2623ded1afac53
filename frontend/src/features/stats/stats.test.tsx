import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { grow } from "../../model/growth";
import { emptyFilter, filterPairs, Pairer, pairTraces, type TraceFilter, type TracePair, type TraceRecord } from "../../model/trace";
import { ErrorSummaryView } from "./ErrorSummary";
import { StatsBarView } from "./StatsBar";
import { callStats, errorGroups, formatStatLatency, methodsForTable, percentile, RunningCallStats, RunningErrorGroups } from "./stats";

afterEach(cleanup);

let n = 0;
/** A request and, unless `ms` is null, its answer after `ms` (an error when `error` is given). */
function call(method: string | null, ms: number | null, error?: string, sid = "s"): TraceRecord[] {
  const id = String(++n);
  const t = 1_700_000_000 + n;
  const q: TraceRecord = { session_id: sid, ts: t, direction: "client->server", transport: "stdio", method, msg_id: id };
  if (ms === null) return [q];
  return [q, { session_id: sid, ts: t + ms / 1000, direction: "server->client", transport: "stdio", method: null, msg_id: id,
    result_json: error === undefined ? "{}" : null, error_json: error ?? null }];
}
const pairs = (...calls: TraceRecord[][]): TracePair[] => pairTraces(calls.flat());
const note = (): TraceRecord[] => [{ session_id: "s", ts: 1_700_000_000 + ++n, direction: "client->server", transport: "stdio", method: "notifications/x" }];

describe("percentile and formatStatLatency", () => {
  const oneTo20 = Array.from({ length: 20 }, (_, i) => i + 1);
  it.each([
    [oneTo20, 50, 10],
    [oneTo20, 95, 19],
    [oneTo20, 99, 20],
    [[10, 20, 30, 40], 50, 20],
    [[10, 20, 30, 40], 95, 40],
    [[7], 1, 7],
    [[], 50, 0],
  ])("%j at %d → %d", (a, p, v) => expect(percentile(a, p)).toBe(v));

  it.each([
    [999.4, "999ms"],
    [1500, "1.5s"],
    [1000, "1.0s"],
  ])("%d ms → %s", (ms, text) => expect(formatStatLatency(ms)).toBe(text));
});

const strip = () => ({
  calls: screen.getByTestId("stats-calls").textContent,
  errors: screen.getByTestId("stats-errors").textContent,
  p: ["p50", "p95", "p99"].map((k) => screen.queryByTestId("stats-" + k)?.textContent ?? null),
});

describe("StatsBar", () => {
  it.each([
    ["10/20/30/40 ms with one error", () => pairs(call("a", 10), call("a", 20), call("a", 30, '{"code":1}'), call("a", 40)),
      { calls: "4 calls", errors: "1 err (25.0%)", p: ["P50 20ms", "P95 40ms", "P99 40ms"] }],
    ["one call in flight", () => pairs(call("a", null), note()), { calls: "1 calls", errors: "0 err (0.0%)", p: [null, null, null] }],
    ["one call of 1500 ms", () => pairs(call("a", 1500)), { calls: "1 calls", errors: "0 err (0.0%)", p: ["P50 1.5s", "P95 1.5s", "P99 1.5s"] }],
  ])("%s", (_, make, want) => {
    render(<StatsBarView stats={callStats(make())} />);
    expect(strip()).toEqual(want);
  });

  it("is hidden with notifications alone", () => {
    const { container } = render(<StatsBarView stats={callStats(pairs(note(), note()))} />);
    expect(container.textContent).toBe("");
  });

  it("the methods table: by calls, ties by name, eight shown and the rest counted", () => {
    const list = pairs(
      ...["b", "a"].flatMap((m) => Array.from({ length: 5 }, () => call(m, 1))),
      ...["c", "d", "e", "f", "g", "h", "i", "j"].map((m) => call(m, 1, m === "c" ? '{"code":2}' : undefined)),
    );
    render(<StatsBarView stats={callStats(list)} />);
    fireEvent.click(screen.getByText("Methods ▾"));
    expect(screen.getByText("Methods ▴")).toBeTruthy();
    const rows = [...screen.getByTestId("stats-methods").querySelectorAll("[data-method]")].map((r) => r.textContent);
    expect(rows).toEqual(["a50 err", "b50 err", "c11 err", "d10 err", "e10 err", "f10 err", "g10 err", "h10 err"]);
    expect(screen.getByText("…+2 more")).toBeTruthy();
  });

  it("counts a missing and an empty method as (unknown)", () => {
    expect(methodsForTable(callStats(pairs(call(null, 1), call("", 1))).methods)).toEqual([{ method: "(unknown)", calls: 2, errors: 0 }]);
  });
});

describe("RunningCallStats", () => {
  it("matches a count from scratch as calls are answered, answered again and removed", () => {
    const running = new RunningCallStats();
    const pairer = new Pairer();
    let records: TraceRecord[] = [];
    const open: TraceRecord[][] = [];
    const check = () => {
      const p = pairer.update(records);
      const got = running.update(p);
      const want = callStats(pairTraces(records));
      expect({ ...got, methods: [...got.methods.values()].filter((m) => m.calls > 0) }).toEqual({
        ...want,
        methods: [...want.methods.values()],
      });
    };
    for (let i = 0; i < 40; i++) {
      const c = call(i % 3 ? "tools/call" : "ping", 5 + (i % 7) * 100, i % 5 === 0 ? '{"code":3}' : undefined);
      grow(records, [c[0]]);
      open.push(c);
      if (i % 2) grow(records, [open.shift()![1]]);
      check();
    }
    // Several answers in one batch, their latencies in no order.
    for (let i = 0; i < 6; i++) open.push(call("tools/call", [700, 5, 300, 5, 90, 1000][i]));
    grow(records, open.slice(-6).map((c) => c[0]));
    check();
    grow(records, open.splice(-6).map((c) => c[1]));
    check();
    // A second answer turns an error into a success.
    const first = open.length ? open[0] : call("x", 1);
    grow(records, [{ ...first[1], error_json: null, result_json: "{}", ts: first[1].ts + 1 }]);
    check();
    records = records.filter((r) => r.method !== "ping");
    check();
  });
});

describe("errorGroups and ErrorSummary", () => {
  const e = (code: number, message: string) => JSON.stringify({ code, message });
  it("groups by code and message, most first, ties in the order first met", () => {
    const list = pairs(
      call("a", 1, e(-32601, "Method not found")),
      call("a", 1, e(-32603, "Internal error")),
      call("a", 1, e(-32603, "Internal error")),
      call("a", 1, e(-32000, "x".repeat(80) + "one")),
      call("a", 1, e(-32000, "x".repeat(80) + "two")),
      call("a", 1, "not json"),
      call("a", 1, "null"),
      call("a", 1, '"a string"'),
      call("a", 1),
    );
    expect(errorGroups(list)).toEqual([
      { code: -32603, message: "Internal error", count: 2 },
      { code: -32000, message: "x".repeat(80), count: 2 },
      { code: -32601, message: "Method not found", count: 1 },
      { code: null, message: "", count: 1 },
    ]);
  });

  it("leaves out pairs failing only through isError; a click filters by the cut message", () => {
    const flagged = pairs(call("a", 1))[0];
    const isErr: TracePair = { ...flagged, status: "error", resp: { ...flagged.resp!, result_json: '{"isError":true}' } };
    const onFilter = vi.fn();
    const groups = errorGroups([isErr, ...pairs(call("a", 1, e(-32603, "Internal error")), call("a", 1, '{"code":5}'))]);
    render(<ErrorSummaryView groups={groups} onFilterMessage={onFilter} />);
    expect(screen.getByText("Error summary — click to filter")).toBeTruthy();
    const rows = screen.getAllByRole("button").map((b) => b.textContent);
    expect(rows).toEqual(["1×[-32603]Internal error", "1×[5](no message)"]);
    fireEvent.click(screen.getAllByRole("button")[1]);
    expect(onFilter).toHaveBeenCalledWith("");
  });
});

describe("RunningErrorGroups", () => {
  it("equals the groups counted from scratch over the visible pairs after each batch", () => {
    const e = (code: unknown, message: string) => JSON.stringify({ code, message });
    const running = new RunningErrorGroups();
    const pairer = new Pairer();
    let records: TraceRecord[] = [];
    let filter: TraceFilter = { ...emptyFilter, errorOnly: true };
    const check = (step: string) => {
      const got = running.update(pairer.update(records), filter);
      expect(got, step).toEqual(errorGroups(filterPairs(pairTraces(records), filter)));
      return got;
    };
    // Requests first, their answers later, so that earlier pairs fail in place.
    const slowest = call("tools/call", 50, e("-32603", "Internal error 1"), "a");
    grow(records, [slowest[0]]);
    const later: TraceRecord[][] = [];
    for (let i = 0; i < 12; i++) {
      const c = call("tools/call", 5, i % 3 ? e(-32603, "Internal error " + (i % 2)) : i % 4 ? e(-1, "Busy") : undefined, i % 2 ? "a" : "b");
      grow(records, [c[0]]);
      later.push(c);
      if (i % 3 === 2) for (const [, answer] of later.splice(0, 2)) grow(records, [answer]);
      check("batch " + i);
    }
    for (const [, answer] of later.splice(0)) grow(records, [answer]);
    const before = check("the rest answered");
    expect(running.update(pairer.update(records), filter)).toBe(before);

    // The earliest call fails last, with a code that reads as the same text:
    // it joins that group, which now shows its code.
    grow(records, [slowest[1]]);
    expect(check("the earliest call fails last")[0].code).toBe("-32603");
    // A second answer that succeeds takes the group's first pair away.
    grow(records, [{ ...slowest[1], ts: slowest[1].ts + 1, error_json: null, result_json: "{}" }]);
    check("the earliest call answered again, succeeding");
    grow(records, [...call("x", 1, "not json"), ...call("x", 1, "null"), ...call("x", 1, e(null, ""))]);
    check("unreadable errors and an empty one");

    filter = { ...filter, session: "a" };
    check("a session filter");
    grow(records, call("tools/call", 2, e(-1, "Busy"), "a"));
    check("a failure in that session");
    filter = { ...filter, search: "error 1" };
    check("a search");
    records = records.filter((r) => r.session_id !== "b");
    check("a session removed");
    grow(records, call("tools/call", 2, e(-32603, "Internal error 1"), "a"));
    check("after the removal");
  });
});
