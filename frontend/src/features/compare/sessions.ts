// What the session comparison compares: the latest tools/list and
// initialize results of a session, stored or held by the page alone.
import { labelOf, type Labels } from "../../model/labels";
import { parseOr } from "../../model/nesting";
import type { StoredSession } from "../../model/storedSessions";
import type { TracePair } from "../../model/trace";

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** The latest result object of `method` in a session, or null. */
export function latestResult(pairs: readonly TracePair[], sid: string, method: string): Record<string, unknown> | null {
  let best: TracePair | null = null;
  let bestTs = -Infinity;
  for (const p of pairs) {
    if (p.req.session_id !== sid || p.req.method !== method) continue;
    const text = p.resp?.result_json;
    if (typeof text !== "string" || text === "") continue;
    const ts = typeof p.req.ts === "number" ? p.req.ts : typeof p.resp?.ts === "number" ? p.resp.ts : 0;
    // On equal times the later pair wins.
    if (ts >= bestTs) {
      best = p;
      bestTs = ts;
    }
  }
  if (!best) return null;
  const v = parseOr(best.resp!.result_json as string, null);
  return isObject(v) ? v : null;
}

/** Tools by name (a later tool of the same name wins), or null without a tools array. */
export function toolsByName(result: unknown): Map<string, unknown> | null {
  if (!isObject(result) || !Array.isArray(result.tools)) return null;
  const out = new Map<string, unknown>();
  for (const t of result.tools) if (isObject(t) && typeof t.name === "string") out.set(t.name, t);
  return out;
}

/** A map of tools as the diff reads it: an object of its own keys. */
export function toolsObject(m: Map<string, unknown> | null): Record<string, unknown> | null {
  if (!m) return null;
  const o = Object.create(null) as Record<string, unknown>;
  for (const [k, v] of m) o[k] = v;
  return o;
}

export interface SessionOption {
  id: string;
  label: string;
  comparable: boolean;
  stored: boolean;
}

export interface SideData {
  tools: unknown;
  caps: unknown;
}

export const noSideData: SideData = { tools: null, caps: null };

/** A page-only session's side, from its own pairs. */
export function pageSideData(pairs: readonly TracePair[], sid: string): SideData {
  const tools = latestResult(pairs, sid, "tools/list");
  const init = latestResult(pairs, sid, "initialize");
  return {
    tools: tools && Array.isArray(tools.tools) ? tools : null,
    caps: init && isObject(init.capabilities) ? init.capabilities : null,
  };
}

/** The stored sessions first, then those only the page holds. */
export function sessionOptions(stored: readonly StoredSession[], pairs: readonly TracePair[], labels: Labels): SessionOption[] {
  const name = (sid: string) => labelOf(labels, sid) || sid.slice(0, 8);
  const out: SessionOption[] = stored.map((s) => ({ id: s.session_id, label: name(s.session_id), comparable: s.has_tools || s.has_caps, stored: true }));
  const seen = new Set(stored.map((s) => s.session_id));
  for (const p of pairs) {
    const sid = p.req.session_id;
    if (seen.has(sid)) continue;
    seen.add(sid);
    const d = pageSideData(pairs, sid);
    out.push({ id: sid, label: name(sid), comparable: d.tools !== null || d.caps !== null, stored: false });
  }
  return out;
}

/** The first two comparable options, else the first two, else the first on both sides. */
export function preselect(options: readonly SessionOption[]): { left: string; right: string } {
  const comparable = options.filter((o) => o.comparable);
  const left = comparable[0]?.id ?? options[0]?.id ?? "";
  const right = comparable[1]?.id ?? options[1]?.id ?? options[0]?.id ?? "";
  return { left, right };
}
