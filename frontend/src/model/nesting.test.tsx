// Outside JSON nested at, just past and far past the page's limit, through
// every reader: the scan, the import, the record fields as the detail panel,
// the comparison, the statistics and the exports read them.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { buildCsv } from "../exports/csv";
import { buildOtlpExport } from "../exports/otlp";
import { parseTraceFile } from "../exports/importTraces";
import { canonicalJson, diffStatus } from "../features/compare/diff";
import { PairDiffModal } from "../features/compare/PairDiffModal";
import { DetailPanel } from "../features/detail/DetailPanel";
import { readJsonField, TOO_DEEP_NOTE } from "../features/detail/json";
import { errorGroups } from "../features/stats/stats";
import { ToastProvider } from "../ui/Toasts";
import { jsonTextWithin, MAX_JSON_DEPTH, outsideJsonText, TOO_DEEP_TEXT, valueWithin } from "./nesting";
import { pairTraces, resultIsError, type TraceRecord } from "./trace";

afterEach(cleanup);

const AT = MAX_JSON_DEPTH;
const PAST = MAX_JSON_DEPTH + 1;
const FAR = 100_000;

/** A JSON text of `n` nested arrays or objects around `inner`. */
function nested(kind: "array" | "object", n: number, inner = "1"): string {
  return kind === "array" ? "[".repeat(n) + inner + "]".repeat(n) : '{"k":'.repeat(n) + inner + "}".repeat(n);
}

/** The same value built without recursion (JSON.parse of it is what the page avoids). */
function nestedValue(n: number): unknown {
  let v: unknown = 1;
  for (let i = 0; i < n; i++) v = [v];
  return v;
}

const depths: [string, number, boolean][] = [
  ["at the limit", AT, true],
  ["one past it", PAST, false],
  ["100,000 deep", FAR, false],
];
const kinds = ["array", "object"] as const;
const cases = kinds.flatMap((kind) => depths.map(([name, n, ok]) => [kind + "s " + name, kind, n, ok] as const));

describe("the scan before JSON.parse", () => {
  it.each(cases)("%s", (_, kind, n, ok) => {
    expect(jsonTextWithin(nested(kind, n))).toBe(ok);
  });

  it.each([
    ["brackets inside strings do not count", '["' + "[".repeat(FAR) + '"]', true],
    ["an escaped quote does not end the string", '["\\"' + "{".repeat(FAR) + '"]', true],
    ["an escaped backslash does end it", '["\\\\"' + ",[".repeat(PAST) + "]".repeat(PAST) + "]", false],
    ["a backslash and an escaped quote do not end it", '["\\\\\\"' + "[".repeat(FAR) + '"]', true],
    ["an unclosed string ends the scan", '["' + "[".repeat(FAR), true],
    ["closed containers give their depth back", "[[1],[2]]".repeat(FAR), true],
  ])("%s", (_, text, ok) => expect(jsonTextWithin(text)).toBe(ok));

  it.each(depths)("a parsed value %s", (_, n, ok) => expect(valueWithin(nestedValue(n))).toBe(ok));

  it("a value written out for display past the limit is a note, not a stack overflow", () => {
    expect(outsideJsonText(nestedValue(FAR), 2)).toBe(TOO_DEEP_TEXT);
    expect(outsideJsonText({ a: [1] })).toBe('{"a":[1]}');
  });
});

const line = (extra: string) => '{"ts":1,"direction":"client->server","transport":"stdio","method":"m","msg_id":"1"' + extra + "}";

describe("import", () => {
  // The record line is one level itself: an unknown key's value at AT - 1 puts the line at the limit.
  it.each(cases)("an unknown key's value: the line %s", (_, kind, n, ok) => {
    const text = [line(',"extra":' + nested(kind, n - 1)), line("")].join("\n");
    const parsed = parseTraceFile(text, "import-1");
    expect(parsed.records).toHaveLength(ok ? 2 : 1);
    expect(parsed.skipped).toBe(ok ? 0 : 1);
  });

  it.each(["params_json", "result_json", "error_json"])("%s nested 100,000 deep is a text: the record is kept", (key) => {
    const parsed = parseTraceFile(line("," + JSON.stringify(key) + ":" + JSON.stringify(nested("array", FAR))), "import-1");
    expect(parsed.skipped).toBe(0);
    expect(parsed.records[0][key as keyof TraceRecord]).toBe(nested("array", FAR));
  });
});

const fields = ["params_json", "result_json", "error_json"] as const;
const fieldCases = fields.flatMap((f) => cases.map(([name, kind, n, ok]) => [f + ": " + name, f, kind, n, ok] as const));

const request = (over: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: "s1", ts: 1, direction: "client->server", transport: "stdio", method: "tools/call", msg_id: "1", params_json: "{}", ...over,
});
const response = (over: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: "s1", ts: 1.01, direction: "server->client", transport: "stdio", method: null, msg_id: "1", result_json: null, error_json: null, ...over,
});
/** A pair whose `field` holds `text`. */
function pairWith(field: (typeof fields)[number], text: string) {
  return field === "params_json" ? pairTraces([request({ params_json: text }), response({ result_json: "{}" })])[0] : pairTraces([request(), response({ [field]: text })])[0];
}

describe("a record's JSON fields", () => {
  it.each(fieldCases)("%s", (_, field, kind, n, ok) => {
    const text = nested(kind, n);
    const read = readJsonField(text);
    expect(read.tooDeep).toBe(!ok);
    if (ok) expect(read.value).not.toBe(text);
    else expect(read.value).toBe(text);

    const pair = pairWith(field, text);
    // The detail panel: the tree, or the text with a note.
    render(
      <ToastProvider>
        <DetailPanel pair={pair} onClose={() => {}} />
      </ToastProvider>,
    );
    expect(screen.queryAllByText(TOO_DEEP_NOTE)).toHaveLength(ok ? 0 : 1);
    cleanup();
    // The comparison, the statistics and the exports read it without a fault.
    const { container } = render(<PairDiffModal leftPair={pair} rightPair={pair} onClose={() => {}} />);
    expect(container.textContent).not.toBe("");
    cleanup();
    expect(() => errorGroups([pair])).not.toThrow();
    expect(buildCsv([pair])).toContain(pair.id);
    expect(() => buildOtlpExport(pair.resp ? [pair.req, pair.resp] : [pair.req], "1")).not.toThrow();
  });

  it.each([
    ["at the limit", AT - 1, true],
    ["past it", PAST, false],
  ])("a tool result's isError with the result %s", (_, n, flagged) => {
    expect(resultIsError('{"isError":true,"content":' + nested("array", n) + "}")).toBe(flagged);
  });

  it("an error text nested past the limit still marks its pair failed, without a message", () => {
    const pair = pairWith("error_json", '{"code":1,"message":' + nested("array", FAR) + "}");
    expect(pair.status).toBe("error");
    expect(buildCsv([pair]).split("\n")[1]).toMatch(/,"",""$/);
  });

  it("a text that is not JSON is a text, not counted as too deep", () => {
    expect(readJsonField("[[not json")).toEqual({ value: "[[not json", tooDeep: false });
  });

  it("the diff's walk stops at the limit whatever it is handed", () => {
    const v = nestedValue(FAR);
    expect(() => canonicalJson(v)).not.toThrow();
    expect(diffStatus(v, nestedValue(FAR))).toBe("unchanged");
  });
});
