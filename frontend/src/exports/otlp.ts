import { parseOr } from "../model/nesting";
import type { TraceRecord } from "../model/trace";

export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function hexId(text: string, n: number): string {
  let out = "";
  for (let i = 0; out.length < 2 * n; i++) out += fnv1a32(i + ":" + text).toString(16).padStart(8, "0");
  out = out.slice(0, 2 * n);
  if (/^0+$/.test(out)) out = out.slice(0, -1) + "1";
  return out;
}

type AttrValue = { stringValue: string } | { intValue: string } | { doubleValue: number } | { boolValue: boolean };
interface Attr {
  key: string;
  value: AttrValue;
}
const str = (key: string, v: string): Attr => ({ key, value: { stringValue: v } });

function nanos(ts: number): bigint {
  return BigInt(Math.round(ts * 1000)) * 1000000n;
}

const has = (v: unknown) => v !== null && v !== undefined;
const timeOf = (r: TraceRecord | undefined): number | undefined =>
  r && typeof r.ts === "number" && Number.isFinite(r.ts) ? r.ts : undefined;

function stableSortByTs<T>(items: T[], ts: (x: T) => number): T[] {
  return items
    .map((x, i) => ({ x, i }))
    .sort((a, b) => ts(a.x) - ts(b.x) || a.i - b.i)
    .map((e) => e.x);
}

interface Entry {
  req: TraceRecord;
  resp?: TraceRecord;
}

/** The OTLP/JSON document of a list of records (one resource per session). */
export function buildOtlpExport(records: TraceRecord[], version: string): object {
  const requests: TraceRecord[] = [];
  const notifications: TraceRecord[] = [];
  const responses = new Map<string, TraceRecord[]>();
  for (const r of records) {
    const m = has(r.method);
    const id = has(r.msg_id);
    if (m && id) requests.push(r);
    else if (m) notifications.push(r);
    else if (id) {
      const key = r.session_id + " " + r.msg_id;
      const list = responses.get(key);
      if (list) list.push(r);
      else responses.set(key, [r]);
    }
  }
  const t = (r: TraceRecord) => timeOf(r) ?? 0;
  for (const [k, list] of responses) responses.set(k, stableSortByTs(list, t));
  const entries: Entry[] = [];
  for (const req of stableSortByTs(requests, t)) {
    const resp = responses.get(req.session_id + " " + req.msg_id)?.shift();
    entries.push({ req, resp });
  }
  for (const req of notifications) entries.push({ req });
  const sorted = stableSortByTs(entries, (e) => t(e.req));

  const groups = new Map<string, Entry[]>();
  for (const e of sorted) {
    const key = e.req.session_id ? e.req.session_id : "unknown";
    const g = groups.get(key);
    if (g) g.push(e);
    else groups.set(key, [e]);
  }

  const resourceSpans = [...groups].map(([key, list]) => ({
    resource: { attributes: [str("service.name", "corvid"), str("mcp.session_id", key)] },
    scopeSpans: [{ scope: { name: "corvid", version }, spans: list.map((e) => span(key, e)) }],
  }));
  return { resourceSpans };
}

function span(key: string, { req, resp }: Entry): object {
  const start = timeOf(req) ?? 0;
  let end = resp ? (timeOf(resp) ?? start) : start;
  if (end < start) end = start;
  const startNs = nanos(start);
  const endNs = nanos(end);

  const errorText = resp && has(resp.error_json) ? resp.error_json : req.error_json;
  let isError = false;
  let message = "";
  let code: number | undefined;
  if (typeof errorText === "string" && errorText !== "") {
    isError = true;
    // Not JSON, or nested past the limit: still an error, without a message.
    const v = parseOr(errorText, null) as Record<string, unknown> | null;
    if (v !== null && typeof v === "object") {
      message = has(v.message) ? String(v.message) : "";
      if (typeof v.code === "number") code = v.code;
    }
  }

  const attributes: Attr[] = [
    str("rpc.system", "jsonrpc"),
    str("rpc.jsonrpc.version", "2.0"),
    str("rpc.method", req.method ?? ""),
    str("mcp.session_id", key),
    str("mcp.transport", req.transport ?? ""),
  ];
  if (has(req.msg_id)) attributes.push(str("mcp.msg_id", String(req.msg_id)));
  if (has(req.msg_id) && !resp) attributes.push({ key: "mcp.unanswered", value: { boolValue: true } });
  if (code !== undefined) {
    attributes.push({
      key: "rpc.jsonrpc.error_code",
      value: Number.isInteger(code) ? { intValue: String(code) } : { doubleValue: code },
    });
  }
  const status = isError ? (message ? { code: 2, message } : { code: 2 }) : resp ? { code: 1 } : { code: 0 };
  const spanKey = has(req.msg_id) ? String(req.msg_id) : req.method + "@" + startNs.toString();
  return {
    traceId: hexId("trace:" + key, 16),
    spanId: hexId("span:" + key + ":" + spanKey, 8),
    name: req.method ?? "",
    kind: req.direction === "client->server" ? 3 : 5,
    startTimeUnixNano: startNs.toString(),
    endTimeUnixNano: endNs.toString(),
    attributes,
    status,
  };
}
