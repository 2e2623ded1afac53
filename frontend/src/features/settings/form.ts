// The settings form's field rules, apart from the components.
import type { Settings } from "../../bridge";

/** What the port field says while its text names no port a user may choose. */
export const PORT_RANGE_TEXT = "Port must be between 1024 and 65535";

/** The port a text in the port field names, or null when it names none a user may choose (the ports below 1024 are the system's). */
export function portOf(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : null;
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
