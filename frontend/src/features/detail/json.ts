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

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

const CHUNK = 1 << 16;
const chunkBytes = new Uint8Array(CHUNK * 3);

/** UTF-8 bytes of a text (a lone surrogate counts as the 3 bytes of U+FFFD). */
export function utf8Length(s: string): number {
  // A text of ASCII alone is its own length; the check is much cheaper than encoding.
  if (!/[\u0080-\uffff]/.test(s)) return s.length;
  if (s.length <= CHUNK) return encoder.encode(s).length;
  // Encoded a piece at a time into one buffer, so that a text of megabytes
  // is measured without a copy of it; no piece ends inside a surrogate pair.
  let n = 0;
  for (let at = 0; at < s.length; ) {
    let end = Math.min(s.length, at + CHUNK);
    if (end < s.length && isHighSurrogate(s.charCodeAt(end - 1))) end--;
    n += encoder.encodeInto(s.slice(at, end), chunkBytes).written;
    at = end;
  }
  return n;
}

/** A count of bytes as "512 B", "~2.5 KB", "~1.2 MB". */
export function formatBytes(n: number): string {
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return "~" + (n / 1024).toFixed(1) + " KB";
  return "~" + (n / 1048576).toFixed(1) + " MB";
}

/** The size of a value's compact JSON in UTF-8: "512 B", "~2.5 KB", "~1.2 MB". */
export function formatJsonSize(value: unknown): string {
  return formatBytes(utf8Length(JSON.stringify(value) ?? ""));
}

/**
 * How much of a long text a view lays out until asked for more: a string
 * of megabytes written into the page whole holds the window for seconds
 * (laying out the text costs far more than parsing it did).
 */
export const TEXT_SHOWN = 5000;
/** How much more each "show more" adds. */
export const TEXT_STEP = 50_000;

/**
 * Where a text shown up to `limit` characters is cut: `limit`, or one less
 * so that a surrogate pair is not split; the whole length when it fits.
 */
export function cutPoint(s: string, limit: number): number {
  if (s.length <= limit) return s.length;
  return isHighSurrogate(s.charCodeAt(limit - 1)) ? limit - 1 : limit;
}

export interface Run {
  text: string;
  marked: boolean;
}

/** The most matches one text has marked; the text after them is left plain. */
export const MAX_MARKS = 1000;

/**
 * `s` cut into plain and marked runs at each match of `term`, letter case
 * ignored, no overlaps, at most `maxMarks` of them.
 */
export function highlightMatches(s: string, term: string, maxMarks = MAX_MARKS): Run[] {
  if (!term) return [{ text: s, marked: false }];
  const hay = s.toLowerCase();
  const needle = term.toLowerCase();
  const runs: Run[] = [];
  let pos = 0;
  for (let marks = 0; marks < maxMarks; marks++) {
    const at = hay.indexOf(needle, pos);
    if (at < 0) break;
    if (at > pos) runs.push({ text: s.slice(pos, at), marked: false });
    runs.push({ text: s.slice(at, at + needle.length), marked: true });
    pos = at + needle.length;
  }
  if (pos < s.length || runs.length === 0) runs.push({ text: s.slice(pos), marked: false });
  return runs;
}
