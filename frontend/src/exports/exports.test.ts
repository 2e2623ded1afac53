import { describe, expect, it } from "vitest";
import { pairTraces, type TracePair, type TraceRecord } from "../model/trace";
import { buildCsv, csvCell, csvFileName, CSV_HEADER } from "./csv";
import { safeFileName } from "./fileName";
import { importedText, parseTraceFile } from "./importTraces";
import { buildOtlpExport, fnv1a32, hexId } from "./otlp";
import { buildTraceFile, pairDownloadName, pairTraceName, sessionOtlpName, sessionTraceName } from "./traceFile";

const base = { transport: "stdio", params_json: null, result_json: null, error_json: null };
const req = (sid: string, id: string | null, ts: number, method: string | null = "tools/call"): TraceRecord => ({
  session_id: sid,
  ts,
  direction: "client->server",
  method,
  msg_id: id,
  ...base,
});
const resp = (sid: string, id: string, ts: number, extra: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: sid,
  ts,
  direction: "server->client",
  method: null,
  msg_id: id,
  ...base,
  result_json: "{}",
  ...extra,
});

describe("csvCell", () => {
  it.each([
    ["plain", '"plain"'],
    ["-32603", `"'-32603"`],
    ["=SUM(A1)", `"'=SUM(A1)"`],
    ["+1", `"'+1"`],
    ["@x", `"'@x"`],
    ["\tx", `"'\tx"`],
    ["\rx", `"'\rx"`],
    ['say "hi"', '"say ""hi"""'],
    [null, '""'],
    [12, '"12"'],
  ])("%j → %s", (v, want) => expect(csvCell(v)).toBe(want));
});

describe("buildCsv", () => {
  it("writes the header, one line per pair and no final line feed", () => {
    const pairs = pairTraces([
      req("s1", "1", 1700000000.5),
      resp("s1", "1", 1700000000.5123, {
        result_json: null,
        error_json: '{"code":-32603,"message":"Internal \\"bad\\" error"}',
      }),
      req("s1", "2", 1700000001, "=cmd"),
    ]);
    const csv = buildCsv(pairs);
    const lines = csv.split("\n");
    expect(lines[0]).toBe(CSV_HEADER);
    expect(lines[1]).toBe(
      '"s1:1","s1","tools/call","stdio","error","12.3","2023-11-14T22:13:20.500Z","\'-32603","Internal ""bad"" error"',
    );
    expect(lines[2]).toBe('"s1:2","s1","\'=cmd","stdio","in-flight","","2023-11-14T22:13:21.000Z","",""');
    expect(csv.endsWith("\n")).toBe(false);
  });

  it("copes with a record without a time", () => {
    const pair: TracePair = { id: "x", req: { session_id: "s", direction: "client->server" } as TraceRecord, status: "in-flight" };
    expect(buildCsv([pair]).split("\n")[1]).toBe('"x","s","","","in-flight","","","",""');
  });

  it("names the file after the UTC time", () => {
    expect(csvFileName(new Date("2024-03-05T07:08:09.123Z"))).toBe("mcp-traces-2024-03-05T07-08-09.csv");
  });
});

describe("trace file", () => {
  const records = [req("s1", "1", 1), resp("s1", "1", 1.1), req("s1", null, 2, "notifications/x")];
  const now = new Date("2024-01-02T03:04:05.678Z");

  it("has a meta line in key order, then one record per line, every line ending in \\n", () => {
    const text = buildTraceFile(records, now);
    const lines = text.split("\n");
    expect(lines).toHaveLength(5);
    expect(lines[4]).toBe("");
    expect(lines[0]).toBe(
      '{"type":"crvd-meta-v1","version":1,"session_id":"s1","exported_at":"2024-01-02T03:04:05.678Z","trace_count":3}',
    );
    expect(lines[1]).toBe(JSON.stringify(records[0]));
  });

  it("the download variant has no type", () => {
    expect(buildTraceFile(records.slice(0, 1), now, false).split("\n")[0]).toBe(
      '{"version":1,"session_id":"s1","exported_at":"2024-01-02T03:04:05.678Z","trace_count":1}',
    );
  });

  it("keeps unknown keys", () => {
    const r = { ...records[0], extra: { a: 1 } };
    expect(JSON.parse(buildTraceFile([r], now).split("\n")[1]).extra).toEqual({ a: 1 });
  });
});

describe("file names", () => {
  const [pair] = pairTraces([req("s/1", "7", 1)]);
  it.each([
    [sessionTraceName("abc"), "session-abc.mcp-trace"],
    [sessionOtlpName("abc"), "session-abc-otlp.json"],
    [pairTraceName(pair), "trace-s_1-s_1_7.mcp-trace"],
    [pairDownloadName(pair), "trace-s_1-7.mcp-trace"],
    [safeFileName('a\\b/c:d*e?f"g<h>i|j\x01k.csv'), "a_b_c_d_e_f_g_h_i_j_k.csv"],
  ])("%s", (got, want) => expect(got).toBe(want));

  it("cuts long names and keeps the extension", () => {
    const name = safeFileName("session-" + "x".repeat(300) + ".mcp-trace");
    expect(name.length).toBe(150);
    expect(name.endsWith(".mcp-trace")).toBe(true);
  });
});

describe("import", () => {
  it("keeps records, skips the meta line, blank and broken lines, handles CRLF", () => {
    const text =
      '{"type":"crvd-meta-v1","version":1}\r\n' +
      JSON.stringify({ ...req("orig", "1", 1), req_id: 42 }) +
      "\r\n   \r\n{broken\r\n" +
      JSON.stringify(resp("orig", "1", 1.2)) +
      "\r\n\r\n";
    const got = parseTraceFile(text, "import-abcd1234");
    expect(got.records).toHaveLength(2);
    expect(got.skipped).toBe(1);
    expect(got.records.every((r) => r.session_id === "import-abcd1234")).toBe(true);
    expect(got.records[0].req_id).toBeNull();
    expect(got.records[0].method).toBe("tools/call");
  });

  const line = (r: object) => JSON.stringify(r) + "\n";
  const good = req("s", "1", 1);
  const whole = line(good) + line(resp("s", "1", 1.2));
  it.each([
    ["meta lines, both forms", '{"type":"crvd-meta-v1"}\n{"version":1,"exported_at":"x"}\n', 0, 0],
    ["values that are not objects", '[1,2]\nnull\n"text"\n', 0, 3],
    ["a blank line between records", line(good) + "  \t \n\n" + line(resp("s", "1", 1.2)), 2, 0],
    ["a file cut mid-line", whole + line(req("s", "2", 2)).slice(0, 30), 2, 1],
    ["a method that is a number", whole + line({ ...good, method: 42 }), 2, 1],
    ["a time that is text", whole + line({ ...good, ts: "yesterday" }), 2, 1],
    ["a direction that is null", whole + line({ ...good, direction: null }), 2, 1],
    ["no transport", whole + line({ ...good, transport: undefined }), 2, 1],
    ["a msg_id that is a number", whole + line({ ...good, msg_id: 7 }), 2, 1],
    ["an error that is an object", whole + line({ ...good, error_json: { code: 1 } }), 2, 1],
    ["an object that is no record", whole + '{"hello":1}\n', 2, 1],
    ["null where text may be null, keys the page does not read", line({ ...good, server_name: null, extra: [1] }), 1, 0],
  ])("%s: %i records, %i skipped", (_, text, n, skipped) => {
    const got = parseTraceFile(text, "i");
    expect([got.records.length, got.skipped]).toEqual([n, skipped]);
  });

  it.each([
    [3, 0, "Imported 3 traces"],
    [1, 0, "Imported 1 trace"],
    [7, 1, "Imported 7 traces (1 line skipped)"],
    [7, 9, "Imported 7 traces (9 lines skipped)"],
  ])("%i records, %i skipped: %s", (n, skipped, want) => expect(importedText(n, skipped)).toBe(want));
});

describe("OTLP", () => {
  it("worked ids", () => {
    expect(hexId("trace:abc", 16)).toBe("7c4794e6e0132721ac2f13ec7588829f");
    expect(hexId("span:abc:1", 8)).toBe("529b592cbf3a9b85");
    expect(fnv1a32("")).toBe(2166136261);
    expect(fnv1a32("a")).toBe(0xe40c292c);
  });

  type Span = {
    traceId: string;
    spanId: string;
    name: string;
    kind: number;
    startTimeUnixNano: string;
    endTimeUnixNano: string;
    attributes: { key: string; value: Record<string, unknown> }[];
    status: Record<string, unknown>;
  };
  const spansOf = (doc: object) =>
    (doc as { resourceSpans: { scopeSpans: { spans: Span[] }[] }[] }).resourceSpans.flatMap((r) => r.scopeSpans[0].spans);
  const attr = (s: Span, key: string) => s.attributes.find((a) => a.key === key)?.value;

  it("lays out resources, scope, span keys and attributes in order", () => {
    const doc = buildOtlpExport([req("abc", "1", 1.5), resp("abc", "1", 1.75)], "0.3.0") as {
      resourceSpans: { resource: unknown; scopeSpans: { scope: unknown; spans: Span[] }[] }[];
    };
    expect(doc.resourceSpans[0].resource).toEqual({
      attributes: [
        { key: "service.name", value: { stringValue: "corvid" } },
        { key: "mcp.session_id", value: { stringValue: "abc" } },
      ],
    });
    expect(doc.resourceSpans[0].scopeSpans[0].scope).toEqual({ name: "corvid", version: "0.3.0" });
    const [s] = doc.resourceSpans[0].scopeSpans[0].spans;
    expect(Object.keys(s)).toEqual(["traceId", "spanId", "name", "kind", "startTimeUnixNano", "endTimeUnixNano", "attributes", "status"]);
    expect(s.traceId).toBe("7c4794e6e0132721ac2f13ec7588829f");
    expect(s.spanId).toBe("529b592cbf3a9b85");
    expect(s).toMatchObject({ name: "tools/call", kind: 3, startTimeUnixNano: "1500000000", endTimeUnixNano: "1750000000", status: { code: 1 } });
    expect(s.attributes.map((a) => a.key)).toEqual([
      "rpc.system",
      "rpc.jsonrpc.version",
      "rpc.method",
      "mcp.session_id",
      "mcp.transport",
      "mcp.msg_id",
    ]);
  });

  it("unanswered requests, notifications, errors and sub-millisecond times", () => {
    const spans = spansOf(
      buildOtlpExport(
        [
          req("s", "1", 10.0004),
          req("s", null, 11, "notifications/initialized"),
          req("s", "2", 12),
          resp("s", "2", 12.5, { error_json: '{"code":-32603,"message":"Internal error"}', result_json: null }),
          req("s", "3", 13),
          resp("s", "3", 13.1, { error_json: '{"message":"no code"}' }),
          req("s", "4", 14),
          resp("s", "4", 14.1, { error_json: "not json" }),
          req("s", "5", 15),
          resp("s", "5", 15.1, { error_json: '{"code":1.5,"message":"odd"}' }),
        ],
        "v",
      ),
    );
    const [unanswered, notif, err, noCode, unparsable, fractional] = spans;
    expect(attr(unanswered, "mcp.unanswered")).toEqual({ boolValue: true });
    expect(unanswered.status).toEqual({ code: 0 });
    expect(unanswered.endTimeUnixNano).toBe(unanswered.startTimeUnixNano);
    expect(unanswered.startTimeUnixNano).toBe("10000000000");
    expect(attr(notif, "mcp.msg_id")).toBeUndefined();
    expect(attr(notif, "mcp.unanswered")).toBeUndefined();
    expect(notif.spanId).toBe(hexId("span:s:notifications/initialized@11000000000", 8));
    expect(err.status).toEqual({ code: 2, message: "Internal error" });
    expect(attr(err, "rpc.jsonrpc.error_code")).toEqual({ intValue: "-32603" });
    expect(noCode.status).toEqual({ code: 2, message: "no code" });
    expect(attr(noCode, "rpc.jsonrpc.error_code")).toBeUndefined();
    expect(unparsable.status).toEqual({ code: 2 });
    expect(attr(fractional, "rpc.jsonrpc.error_code")).toEqual({ doubleValue: 1.5 });
  });

  it("two requests with one id share one response; demo responses become their own spans", () => {
    const spans = spansOf(
      buildOtlpExport(
        [req("s", "1", 1), req("s", "1", 2), resp("s", "1", 3), { ...resp("s", "9", 5), method: "ping" }],
        "v",
      ),
    );
    expect(spans.map((s) => s.status.code)).toEqual([1, 0, 0]);
    expect(spans[2].kind).toBe(5);
  });

  it("groups sessions in order of first occurrence, an empty session as unknown", () => {
    const doc = buildOtlpExport([req("b", "1", 2), req("", "1", 3), req("a", "1", 1)], "v") as {
      resourceSpans: { resource: { attributes: { value: { stringValue: string } }[] } }[];
    };
    expect(doc.resourceSpans.map((r) => r.resource.attributes[1].value.stringValue)).toEqual(["a", "b", "unknown"]);
  });

  it("a record without a time starts at 0", () => {
    const [s] = spansOf(buildOtlpExport([{ ...req("s", "1", 0), ts: undefined as unknown as number }], "v"));
    expect(s.startTimeUnixNano).toBe("0");
  });
});
