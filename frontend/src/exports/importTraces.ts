import { parseOutsideJson } from "../model/nesting";
import type { TraceRecord } from "../model/trace";

export function newImportSessionId(): string {
  return "import-" + crypto.randomUUID().slice(0, 8);
}

export interface ParsedTraceFile {
  records: TraceRecord[];
  /** Lines that are neither blank, nor the meta line, nor a record: they did not parse (or nest too deep), or a field had the wrong type. */
  skipped: number;
}

type Obj = Record<string, unknown>;

const isText = (v: unknown) => typeof v === "string";
const isTextOrNull = (v: unknown) => v === null || v === undefined || typeof v === "string";

// The record's keys with the types the trace model gives them. `req_id` may
// be anything: it is cleared on import.
const required: [string, (v: unknown) => boolean][] = [
  ["ts", (v) => typeof v === "number" && Number.isFinite(v)],
  ["direction", isText],
  ["transport", isText],
];
const optional: [string, (v: unknown) => boolean][] = [
  ["session_id", (v) => v === undefined || isText(v)],
  ["method", isTextOrNull],
  ["msg_id", isTextOrNull],
  ["params_json", isTextOrNull],
  ["result_json", isTextOrNull],
  ["error_json", isTextOrNull],
  ["server_name", isTextOrNull],
  ["client", isTextOrNull],
];

/** True when the value has every key of a record with the trace model's types. */
export function isTraceRecord(v: Obj): boolean {
  return required.every(([k, ok]) => k in v && ok(v[k])) && optional.every(([k, ok]) => ok(v[k]));
}

/** The meta line: what carries no `direction` and says it is one. */
function isMetaLine(v: Obj): boolean {
  return !("direction" in v) && (v.type === "crvd-meta-v1" || "exported_at" in v || "trace_count" in v);
}

/**
 * The records of a trace file, moved into a page-only session, and the count
 * of lines left out. Their req_id belongs to another store, so it is cleared:
 * replaying it would re-run an unrelated local request.
 */
export function parseTraceFile(text: string, sessionId: string): ParsedTraceFile {
  const records: TraceRecord[] = [];
  let skipped = 0;
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    // A line nested past the limit counts as one that does not parse.
    const parsed = parseOutsideJson(line);
    if (!parsed.ok) {
      skipped++;
      continue;
    }
    const v = parsed.value;
    if (v === null || typeof v !== "object" || Array.isArray(v)) {
      skipped++;
      continue;
    }
    const o = v as Obj;
    if (isMetaLine(o)) continue;
    if (!isTraceRecord(o)) {
      skipped++;
      continue;
    }
    records.push({ ...(o as TraceRecord), session_id: sessionId, req_id: null });
  }
  return { records, skipped };
}

/** The import's toast: "Imported N traces", with the lines left out when there were any. */
export function importedText(n: number, skipped: number): string {
  const traces = "Imported " + n + (n === 1 ? " trace" : " traces");
  return skipped > 0 ? traces + " (" + skipped + (skipped === 1 ? " line" : " lines") + " skipped)" : traces;
}
