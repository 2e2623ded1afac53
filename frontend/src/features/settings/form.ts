// The settings form's field rules, apart from the components.
import type { Settings } from "../../bridge";
import { DEFAULT_WS_PORT } from "../../store/slices/settings";

/** The port a text in the port field stores: its decimal integer, DEFAULT_WS_PORT for none or 0; no range check here. */
export function parseWsPort(text: string): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? DEFAULT_WS_PORT : n;
}

type TextField = "aggregator_url" | "aggregator_api_key" | "db_path";

/** The form with a text field set as typed; an empty text makes it absent. */
export function withText(form: Settings, key: TextField, text: string): Settings {
  const next = { ...form };
  if (text === "") delete next[key];
  else next[key] = text;
  return next;
}

export const DB_FILE = "mcp-traces.db";

/** The database file in a chosen folder (`db_path` names the file, not its folder). */
export function dbFileIn(folder: string): string {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.replace(/[\\/]+$/, "") + sep + DB_FILE;
}
