// The MCP servers as the suite's tabs show them: their intercept key, their
// grouping by where they were found, and the colours of their badges and rows.
import type { ScannedServer } from "../../../bridge/commands";

export type { ScannedServer };

/** The back end's key of an intercept: "path|name" with a config path, else "source:name". */
export function interceptKey(source: string, path: string | null | undefined, name: string): string {
  return path ? path + "|" + name : source + ":" + name;
}

export const serverKey = (s: ScannedServer) => interceptKey(s.source, s.config_path, s.name);

export interface SourceGroup {
  label: string;
  entries: ScannedServer[];
}

/** The servers by source, in the order each source first occurs. */
export function groupBySource(servers: readonly ScannedServer[]): Map<string, SourceGroup> {
  const groups = new Map<string, SourceGroup>();
  for (const s of servers) {
    const g = groups.get(s.source);
    if (g) g.entries.push(s);
    else groups.set(s.source, { label: s.source_label, entries: [s] });
  }
  return groups;
}

// Written out in full so that the style sheet's scan finds every class.
const STANDARD = {
  orange: "text-orange-400 bg-orange-950/40 border-orange-800/50",
  violet: "text-violet-400 bg-violet-950/40 border-violet-800/50",
  sky: "text-sky-400 bg-sky-950/40 border-sky-800/50",
  blue: "text-blue-400 bg-blue-950/40 border-blue-800/50",
  green: "text-green-400 bg-green-950/40 border-green-800/50",
  emerald: "text-emerald-400 bg-emerald-950/40 border-emerald-800/50",
  amber: "text-amber-400 bg-amber-950/40 border-amber-800/50",
  teal: "text-teal-400 bg-teal-950/40 border-teal-800/50",
};

const BADGE: Record<string, string> = {
  claude_desktop: STANDARD.orange,
  claude_code: STANDARD.violet,
  claude_code_plugin: STANDARD.violet,
  claude_code_project: STANDARD.violet,
  claude_code_remote: "text-violet-300 bg-violet-950/30 border-violet-900/40",
  cursor: STANDARD.sky,
  vscode: STANDARD.blue,
  vscode_ws: STANDARD.blue,
  codex: STANDARD.green,
  http_probe: STANDARD.emerald,
  project_folder: STANDARD.amber,
  hermes: STANDARD.teal,
};

const SLATE = "text-slate-400 bg-slate-800/40 border-slate-700/50";

export function badgeClasses(source: string): string {
  return Object.hasOwn(BADGE, source) ? BADGE[source] : SLATE;
}

const TYPE_WORD: Record<string, string> = { stdio: "text-slate-500", http: "text-emerald-600", remote: "text-violet-500" };
const SECOND_LINE: Record<string, string> = { http: "text-emerald-700", remote: "text-violet-700" };

export const typeClass = (type: string) => (Object.hasOwn(TYPE_WORD, type) ? TYPE_WORD[type] : "text-slate-600");
export const secondLineClass = (type: string) => (Object.hasOwn(SECOND_LINE, type) ? SECOND_LINE[type] : "text-slate-600");

/** A row's second line; "" when it has none. */
export function secondLine(s: ScannedServer, discoveredName?: string): string {
  if (discoveredName !== undefined) return (s.type === "http" ? s.url : s.name) ?? "";
  if (s.type === "stdio") return s.cmd ?? "";
  if (s.type === "http") return s.url ?? "";
  if (s.type === "remote") return "cloud · requires auth";
  return "";
}

/** A server with the key stored for its id, when there is one. */
export function withStoredKey(s: ScannedServer, keys: Record<string, string>): ScannedServer {
  return Object.hasOwn(keys, s.id) ? { ...s, api_key: keys[s.id] } : s;
}

/** Whether a server's name or URL holds the filter text (already in lower case). */
export function matches(f: string, ...texts: (string | null | undefined)[]): boolean {
  return f === "" || texts.some((t) => (t ?? "").toLowerCase().includes(f));
}

/** A plain-HTTP address of this machine, whose traffic stays on it. */
export function isLoopbackHttp(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== "http:") return false;
  const h = u.hostname;
  return h === "localhost" || h === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(h);
}
