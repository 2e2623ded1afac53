import type { TracePair, TraceRecord } from "../model/trace";
import { downloadText } from "./download";
import { safeFileName } from "./fileName";

/** A .mcp-trace file: a meta line, then one record per line; every line ends with "\n". */
export function buildTraceFile(records: TraceRecord[], now = new Date(), withType = true): string {
  const meta: Record<string, unknown> = {};
  if (withType) meta.type = "crvd-meta-v1";
  meta.version = 1;
  meta.session_id = records[0]?.session_id;
  meta.exported_at = now.toISOString();
  meta.trace_count = records.length;
  return [meta, ...records].map((x) => JSON.stringify(x) + "\n").join("");
}

export function pairRecords(pair: TracePair): TraceRecord[] {
  return pair.resp ? [pair.req, pair.resp] : [pair.req];
}

export const sessionTraceName = (sid: string) => safeFileName("session-" + sid + ".mcp-trace");
export const sessionOtlpName = (sid: string) => safeFileName("session-" + sid + "-otlp.json");
export const pairTraceName = (pair: TracePair) => safeFileName("trace-" + pair.req.session_id + "-" + pair.id + ".mcp-trace");
export const pairDownloadName = (pair: TracePair) =>
  safeFileName("trace-" + pair.req.session_id + "-" + (pair.req.msg_id ?? pair.id) + ".mcp-trace");

export function downloadPairTrace(pair: TracePair): void {
  downloadText(buildTraceFile(pairRecords(pair), new Date(), false), pairDownloadName(pair), "application/jsonl");
}
