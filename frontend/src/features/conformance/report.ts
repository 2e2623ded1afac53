// The conformance report as the page reads check_conformance's reply.

export const ALL_SESSIONS = "__all__";

export interface Finding {
  severity: string;
  code: string;
  message: string;
  session_id: string | null;
  trace_id: unknown;
}

export interface ConformanceReport {
  passed: boolean;
  error_count: number;
  warning_count: number;
  findings: Finding[];
  skipped: number;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));

/** The report in a reply: a boolean `passed` and an array `findings` (missing counts read 0); else null. */
export function readReport(reply: unknown): ConformanceReport | null {
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return null;
  const r = reply as Record<string, unknown>;
  if (typeof r.passed !== "boolean" || !Array.isArray(r.findings)) return null;
  const findings = r.findings.map((f): Finding => {
    const o = f !== null && typeof f === "object" ? (f as Record<string, unknown>) : {};
    return {
      severity: text(o.severity),
      code: text(o.code),
      message: text(o.message),
      session_id: typeof o.session_id === "string" && o.session_id !== "" ? o.session_id : null,
      trace_id: o.trace_id ?? null,
    };
  });
  return { passed: r.passed, error_count: num(r.error_count), warning_count: num(r.warning_count), findings, skipped: num(r.skipped) };
}

/** `n` and a word, with "s" unless n is exactly 1. */
export const counted = (n: number, word: string) => n + " " + word + (n === 1 ? "" : "s");
