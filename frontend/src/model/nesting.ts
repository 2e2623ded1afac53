// How deep JSON from outside the page may nest. Frames, imported lines and
// the records' JSON fields come from other programs; a value nested tens of
// thousands deep would overflow the stack of any recursive walk (a diff, a
// tree view, JSON.stringify in some engines). The back end and the sidecar
// refuse the same depth, so a value one of them kept is one the page can show.

/** The deepest nesting of arrays and objects accepted in outside JSON. */
export const MAX_JSON_DEPTH = 512;

/**
 * True when the arrays and objects of a JSON text nest no deeper than `limit`.
 * A scan of the text without recursion, stopping as soon as the limit is
 * passed; brackets inside strings do not count. The text need not be valid
 * JSON (JSON.parse still decides that).
 */
export function jsonTextWithin(text: string, limit = MAX_JSON_DEPTH): boolean {
  // Nesting deeper than `limit` needs more than `limit` characters.
  if (text.length <= limit) return true;
  let depth = 0;
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22 /* " */) {
      // Skip the string (most of a large text) with the engine's own search:
      // to the next quote not escaped by an odd run of backslashes.
      for (;;) {
        const q = text.indexOf('"', i + 1);
        if (q < 0) return true;
        let b = q - 1;
        while (text.charCodeAt(b) === 0x5c /* \ */) b--;
        i = q;
        if ((q - 1 - b) % 2 === 0) break;
      }
    } else if (c === 0x5b /* [ */ || c === 0x7b /* { */) {
      if (++depth > limit) return false;
    } else if (c === 0x5d /* ] */ || c === 0x7d /* } */) {
      depth--;
    }
  }
  return true;
}

/** True when a value's arrays and objects nest no deeper than `limit` (a walk with its own stack). */
export function valueWithin(value: unknown, limit = MAX_JSON_DEPTH): boolean {
  if (value === null || typeof value !== "object") return true;
  const stack: [object, number][] = [[value, 1]];
  while (stack.length > 0) {
    const [v, depth] = stack.pop()!;
    if (depth > limit) return false;
    const items = Array.isArray(v) ? v : Object.values(v);
    for (const item of items) if (item !== null && typeof item === "object") stack.push([item, depth + 1]);
  }
  return true;
}

export type ParsedJson = { ok: true; value: unknown } | { ok: false; tooDeep: boolean };

/** JSON.parse of outside text, refusing it unparsed when it nests deeper than the limit. */
export function parseOutsideJson(text: string): ParsedJson {
  if (!jsonTextWithin(text)) return { ok: false, tooDeep: true };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false, tooDeep: false };
  }
}

/** The parsed value of outside JSON text, or `fallback` when it is too deep or not JSON. */
export function parseOr<T>(text: string, fallback: T): unknown {
  const p = parseOutsideJson(text);
  return p.ok ? p.value : fallback;
}

/** The text shown in place of a value nested past the limit. */
export const TOO_DEEP_TEXT = "(nested deeper than " + MAX_JSON_DEPTH + " levels)";

/**
 * JSON.stringify of a value that came from outside (a back-end reply, a
 * server's answer), for display: a value nested past the limit, which the
 * engine's own writer may refuse with a stack overflow, gives TOO_DEEP_TEXT.
 */
export function outsideJsonText(value: unknown, space?: number): string {
  if (!valueWithin(value)) return TOO_DEEP_TEXT;
  try {
    return JSON.stringify(value, null, space) ?? "";
  } catch {
    return TOO_DEEP_TEXT;
  }
}
