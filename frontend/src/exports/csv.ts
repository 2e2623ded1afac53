import { parseOr } from "../model/nesting";
import type { TracePair } from "../model/trace";
import { downloadText } from "./download";

export const CSV_HEADER = "id,session_id,method,transport,status,latency_ms,timestamp,error_code,error_message";

/** One quoted cell; a leading = + - @ tab or CR gets an apostrophe so spreadsheets show text. */
export function csvCell(value: unknown): string {
  let s = value === null || value === undefined ? "" : String(value);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return '"' + s.replace(/"/g, '""') + '"';
}

/** UTC ISO 8601 with milliseconds, or "" for a time that is missing. */
export function isoTime(ts: unknown): string {
  if (typeof ts !== "number" || !Number.isFinite(ts)) return "";
  const d = new Date(ts * 1000);
  return Number.isNaN(d.getTime()) ? "" : d.toISOString();
}

function errorParts(errorJson: unknown): [string, string] {
  if (typeof errorJson !== "string" || errorJson === "") return ["", ""];
  const v = parseOr(errorJson, null) as Record<string, unknown> | null;
  if (v === null || typeof v !== "object" || Array.isArray(v)) return ["", ""];
  const text = (x: unknown) => (x === null || x === undefined ? "" : typeof x === "string" ? x : JSON.stringify(x));
  return [text(v.code), text(v.message)];
}

export function buildCsv(pairs: TracePair[]): string {
  const lines = [CSV_HEADER];
  for (const p of pairs) {
    const [code, message] = errorParts(p.resp?.error_json);
    const latency = typeof p.latency_ms === "number" && Number.isFinite(p.latency_ms) ? p.latency_ms.toFixed(1) : "";
    lines.push(
      [
        p.id,
        p.req.session_id,
        p.req.method ?? "",
        p.req.transport,
        p.status,
        latency,
        isoTime(p.req.ts),
        code,
        message,
      ]
        .map(csvCell)
        .join(","),
    );
  }
  return lines.join("\n");
}

export function csvFileName(now = new Date()): string {
  return "mcp-traces-" + now.toISOString().slice(0, 19).replaceAll(":", "-") + ".csv";
}

export function exportCsv(pairs: TracePair[]): void {
  downloadText(buildCsv(pairs), csvFileName(), "text/csv");
}
