import type { TraceRecord } from "../model/trace";

export function newImportSessionId(): string {
  return "import-" + crypto.randomUUID().slice(0, 8);
}

/**
 * The records of a trace file, moved into a page-only session. Their req_id
 * belongs to another store, so it is cleared: replaying it would re-run an
 * unrelated local request.
 */
export function parseTraceFile(text: string, sessionId: string): TraceRecord[] {
  const out: TraceRecord[] = [];
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch {
      continue;
    }
    if (v === null || typeof v !== "object" || Array.isArray(v) || !("direction" in v)) continue;
    out.push({ ...(v as TraceRecord), session_id: sessionId, req_id: null });
  }
  return out;
}
