// The JSON fields of a record as the detail panel and the comparison read them.
import { MAX_JSON_DEPTH, parseOutsideJson } from "../../model/nesting";

export interface JsonField {
  value: unknown;
  /** The text nests deeper than the page walks: `value` is the text itself. */
  tooDeep: boolean;
}

/**
 * null or "" → null; else the parsed value, or the text itself when it is not
 * JSON or nests deeper than MAX_JSON_DEPTH (the capture keeps such a message's
 * own text in the field), so that every view of it is a plain string.
 */
export function readJsonField(text: string | null | undefined): JsonField {
  if (text === null || text === undefined || text === "") return { value: null, tooDeep: false };
  const parsed = parseOutsideJson(text);
  return parsed.ok ? { value: parsed.value, tooDeep: false } : { value: text, tooDeep: parsed.tooDeep };
}

export function parseJsonField(text: string | null | undefined): unknown {
  return readJsonField(text).value;
}

export const TOO_DEEP_NOTE = "Nested deeper than " + MAX_JSON_DEPTH + " levels: shown as text";

const encoder = new TextEncoder();

/** UTF-8 bytes of a text (a lone surrogate counts as the 3 bytes of U+FFFD). */
export function utf8Length(s: string): number {
  // A text of ASCII alone is its own length; the check is much cheaper than encoding.
  return /[\u0080-\uffff]/.test(s) ? encoder.encode(s).length : s.length;
}

/** The size of a value's compact JSON in UTF-8: "512 B", "~2.5 KB", "~1.2 MB". */
export function formatJsonSize(value: unknown): string {
  const n = utf8Length(JSON.stringify(value) ?? "");
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return "~" + (n / 1024).toFixed(1) + " KB";
  return "~" + (n / 1048576).toFixed(1) + " MB";
}

export interface Run {
  text: string;
  marked: boolean;
}

/** `s` cut into plain and marked runs at each match of `term`, letter case ignored, no overlaps. */
export function highlightMatches(s: string, term: string): Run[] {
  if (!term) return [{ text: s, marked: false }];
  const hay = s.toLowerCase();
  const needle = term.toLowerCase();
  const runs: Run[] = [];
  let pos = 0;
  for (;;) {
    const at = hay.indexOf(needle, pos);
    if (at < 0) break;
    if (at > pos) runs.push({ text: s.slice(pos, at), marked: false });
    runs.push({ text: s.slice(at, at + needle.length), marked: true });
    pos = at + needle.length;
  }
  if (pos < s.length || runs.length === 0) runs.push({ text: s.slice(pos), marked: false });
  return runs;
}
