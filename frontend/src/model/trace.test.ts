import { describe, expect, it } from "vitest";
import {
  emptyFilter,
  filterPairs,
  isTraceRecord,
  pairTraces,
  Pairer,
  resultIsError,
  type TraceRecord,
} from "./trace";

function rec(p: Partial<TraceRecord> & { direction: string }): TraceRecord {
  return {
    session_id: "s1",
    ts: 0,
    transport: "stdio",
    method: null,
    msg_id: null,
    params_json: null,
    result_json: null,
    error_json: null,
    ...p,
  } as TraceRecord;
}
const req = (id: string, ts: number, extra: Partial<TraceRecord> = {}) =>
  rec({ direction: "client->server", method: "tools/call", msg_id: id, ts, ...extra });
const resp = (id: string, ts: number, extra: Partial<TraceRecord> = {}) =>
  rec({ direction: "server->client", msg_id: id, ts, result_json: '{"content":[]}', ...extra });

describe("pairTraces", () => {
  const cases: { name: string; records: TraceRecord[]; expect: unknown[] }[] = [
    {
      name: "notification",
      records: [rec({ direction: "client->server", method: "notifications/initialized", ts: 5.25 })],
      expect: [{ id: "notif:s1:5.25", status: "notification", resp: undefined }],
    },
    {
      name: "two notifications with one ts give one pair, with two ts two",
      records: [
        rec({ direction: "client->server", method: "a", ts: 5 }),
        rec({ direction: "client->server", method: "b", ts: 5 }),
        rec({ direction: "client->server", method: "c", ts: 6 }),
      ],
      expect: [
        { id: "notif:s1:5", reqMethod: "a" },
        { id: "notif:s1:6", reqMethod: "c" },
      ],
    },
    {
      name: "request without response stays in flight",
      records: [req("1", 10)],
      expect: [{ id: "s1:1", status: "in-flight", latency: undefined }],
    },
    {
      name: "fast response is done",
      records: [req("1", 10), resp("1", 10.05)],
      expect: [{ id: "s1:1", status: "done" }],
    },
    {
      name: "exactly 200 ms is slow",
      records: [req("1", 0), resp("1", 0.2)],
      expect: [{ status: "slow", latency: 200 }],
    },
    {
      name: "199.9 ms is done",
      records: [req("1", 10), resp("1", 10.1999)],
      expect: [{ status: "done" }],
    },
    {
      name: "error response after 900 ms is error",
      records: [req("1", 10), resp("1", 10.9, { result_json: null, error_json: '{"code":-1,"message":"x"}' })],
      expect: [{ status: "error" }],
    },
    {
      name: "isError true is error",
      records: [req("1", 10), resp("1", 10.01, { result_json: '{"isError":true,"content":[]}' })],
      expect: [{ status: "error" }],
    },
    {
      name: "isError as text is not an error",
      records: [req("1", 10), resp("1", 10.01, { result_json: '{"isError":"true"}' })],
      expect: [{ status: "done" }],
    },
    {
      name: "empty error_json is not an error",
      records: [req("1", 10), resp("1", 10.01, { error_json: "" })],
      expect: [{ status: "done" }],
    },
    {
      name: "duplicate request id: the first request wins",
      records: [req("7", 10, { params_json: "first" }), req("7", 11, { params_json: "second" }), resp("7", 11.01)],
      expect: [{ id: "s1:7", reqParams: "first", status: "slow" }],
    },
    {
      name: "a later response replaces the earlier one",
      records: [req("1", 10), resp("1", 10.2), resp("1", 10.05)],
      expect: [{ status: "done", latency: 50 }],
    },
    {
      name: "a response before its request is lost",
      records: [resp("1", 9), req("1", 10)],
      expect: [{ status: "in-flight" }],
    },
    {
      name: "response that repeats the method completes the request",
      records: [req("1", 10), resp("1", 10.01, { method: "tools/call" })],
      expect: [{ id: "s1:1", status: "done" }],
    },
    {
      name: "server request pairs with the client's answer, not with client request 1",
      records: [
        req("1", 10),
        rec({ direction: "server->client", method: "sampling/createMessage", msg_id: "1", ts: 10.1 }),
        rec({ direction: "client->server", msg_id: "1", ts: 10.15, result_json: '{"role":"assistant"}' }),
        resp("1", 10.3),
      ],
      expect: [
        { id: "s1:1", status: "slow", respTs: 10.3 },
        { id: "srv:s1:1", status: "done", reqMethod: "sampling/createMessage", respTs: 10.15 },
      ],
    },
    {
      name: "sessions keep their own ids apart",
      records: [req("1", 10), req("1", 10, { session_id: "s2" }), resp("1", 10.01, { session_id: "s2" })],
      expect: [
        { id: "s1:1", status: "in-flight" },
        { id: "s2:1", status: "done" },
      ],
    },
    {
      name: "server notifications and id-less client records are dropped",
      records: [
        rec({ direction: "server->client", method: "notifications/progress" }),
        rec({ direction: "client->server" }),
      ],
      expect: [],
    },
    {
      name: "imported record without method or msg_id keys",
      records: [{ session_id: "s1", ts: 1, direction: "client->server", transport: "stdio" } as TraceRecord],
      expect: [],
    },
  ];
  it.each(cases)("$name", ({ records, expect: want }) => {
    const pairs = pairTraces(records);
    expect(pairs).toHaveLength(want.length);
    want.forEach((w, i) => {
      const p = pairs[i];
      const got: Record<string, unknown> = {};
      for (const k of Object.keys(w as object)) {
        if (k === "latency") got[k] = p.latency_ms === undefined ? undefined : Math.round(p.latency_ms * 1000) / 1000;
        else if (k === "reqMethod") got[k] = p.req.method;
        else if (k === "reqParams") got[k] = p.req.params_json;
        else if (k === "respTs") got[k] = p.resp?.ts;
        else got[k] = (p as unknown as Record<string, unknown>)[k];
      }
      expect(got).toEqual(w);
    });
  });

  it("latency is not rounded", () => {
    const [p] = pairTraces([req("1", 10), resp("1", 10.0123)]);
    expect(p.latency_ms).toBeCloseTo(12.3, 6);
    expect(Number.isInteger(p.latency_ms)).toBe(false);
  });

  it("incremental pairing gives what a fresh pairing gives", () => {
    const all: TraceRecord[] = [];
    const pairer = new Pairer();
    for (let i = 0; i < 60; i++) {
      const id = String(i % 17);
      all.push(i % 3 === 2 ? resp(id, 10 + i) : req(id, 10 + i, { session_id: i % 2 ? "a" : "b" }));
      if (i % 5 === 0) expect(pairer.update(all.slice())).toEqual(pairTraces(all));
    }
    // a change that is not an append starts over
    const shorter = all.slice(1);
    expect(pairer.update(shorter)).toEqual(pairTraces(shorter));
  });
});

describe("resultIsError", () => {
  it.each([
    [null, false],
    ["", false],
    ['{"isError":true}', true],
    ['{"isError":false}', false],
    ['{"isError":"true"}', false],
    ['{"content":[{"isError":true}]}', false],
    ['{"isError":true', false],
    ["[true]", false],
    ['"isError"', false],
  ])("%s → %s", (text, want) => expect(resultIsError(text)).toBe(want));
});

describe("filterPairs", () => {
  const pairs = pairTraces([
    req("1", 1, { method: "tools/list", server_name: "fs", client: "cursor", params_json: '{"q":"Needle"}' }),
    resp("1", 1.01),
    req("2", 2, { method: "tools/call", transport: "http", session_id: "s2" }),
    resp("2", 2.5, { session_id: "s2", error_json: '{"code":1,"message":"boom"}', result_json: null }),
    req("3", 3, { method: "resources/read" }),
  ]);
  const ids = (f: Partial<typeof emptyFilter>) => filterPairs(pairs, { ...emptyFilter, ...f }).map((p) => p.id);
  it.each([
    ["empty filter keeps all", {}, ["s1:1", "s2:2", "s1:3"]],
    ["session", { session: "s2" }, ["s2:2"]],
    ["transport", { transport: "http" }, ["s2:2"]],
    ["server_name drops pairs without one", { server_name: "fs" }, ["s1:1"]],
    ["client", { client: "cursor" }, ["s1:1"]],
    ["method ignores case", { method: "LIST" }, ["s1:1"]],
    ["errors only", { errorOnly: true }, ["s2:2"]],
    ["search in params ignores case", { search: "needle" }, ["s1:1"]],
    ["search in the response error", { search: "boom" }, ["s2:2"]],
    ["search never looks at the method", { search: "resources" }, []],
    ["criteria combine", { session: "s1", method: "read" }, ["s1:3"]],
  ])("%s", (_n, f, want) => expect(ids(f)).toEqual(want));

  it("the empty filter returns the same list", () => {
    expect(filterPairs(pairs, emptyFilter)).toBe(pairs);
  });
});

describe("isTraceRecord", () => {
  it.each([
    [{ session_id: "s", direction: "client->server", ts: 1 }, true],
    [{ session_id: "s", direction: "client->server", ts: NaN }, false],
    [{ session_id: "s", direction: "client->server" }, false],
    [{ session_id: 1, direction: "client->server", ts: 1 }, false],
    ["a string", false],
    [null, false],
    [[1], false],
  ])("%j → %s", (v, want) => expect(isTraceRecord(v)).toBe(want));
});
