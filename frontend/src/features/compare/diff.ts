// The structural JSON diff both comparison dialogs show.
import { MAX_JSON_DEPTH } from "../../model/nesting";

export type DiffStatus = "added" | "removed" | "changed" | "unchanged";

/**
 * A JSON text that is the same for equal values whatever the order of object
 * keys. The values compared come from fields parsed to at most MAX_JSON_DEPTH
 * levels; below that depth the walk stops and writes what is left as it is.
 */
export function canonicalJson(v: unknown, depth = 0): string {
  if (depth >= MAX_JSON_DEPTH) return stringifyOr(v, "\u0000deep");
  if (Array.isArray(v)) return "[" + v.map((x) => canonicalJson(x, depth + 1)).join(",") + "]";
  if (v !== null && typeof v === "object") {
    const keys = Object.keys(v).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return "{" + keys.map((k) => JSON.stringify(k) + ":" + canonicalJson((v as Record<string, unknown>)[k], depth + 1)).join(",") + "}";
  }
  return JSON.stringify(v) ?? "null";
}

function stringifyOr(v: unknown, fallback: string): string {
  try {
    return JSON.stringify(v) ?? "null";
  } catch {
    return fallback;
  }
}

/** A value as a diff line shows it: strings quoted and not escaped, containers as compact JSON. */
export function diffValueText(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (typeof v === "string") return '"' + v + '"';
  if (typeof v === "object") return stringifyOr(v, "[nested deeper than " + MAX_JSON_DEPTH + " levels]");
  return String(v);
}

/**
 * True when two parsed values are the same JSON whatever the order of object
 * keys: canonicalJson(a) === canonicalJson(b), found without writing either
 * out, and stopping at the first difference (values of megabytes compare in
 * the time their texts take to compare).
 */
export function sameJson(a: unknown, b: unknown, depth = 0): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
  if (depth >= MAX_JSON_DEPTH) return canonicalJson(a, depth) === canonicalJson(b, depth);
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    if (a.length !== bs.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], bs[i], depth + 1)) return false;
    return true;
  }
  const ak = Object.keys(a);
  if (ak.length !== Object.keys(b).length) return false;
  const ao = a as Record<string, unknown>;
  const bo = b as Record<string, unknown>;
  for (const k of ak) if (!Object.hasOwn(bo, k) || !sameJson(ao[k], bo[k], depth + 1)) return false;
  return true;
}

/** `undefined` stands for a side that lacks the value; JSON null is present. */
export function diffStatus(left: unknown, right: unknown): DiffStatus {
  if (left === undefined) return "added";
  if (right === undefined) return "removed";
  return sameJson(left, right) ? "unchanged" : "changed";
}

const isContainer = (v: unknown) => v !== null && typeof v === "object";

export function isExpandable(left: unknown, right: unknown, status: DiffStatus, depth = 0): boolean {
  if (status === "added" || status === "removed") return false;
  if (depth >= MAX_JSON_DEPTH) return false;
  if (!isContainer(left) && !isContainer(right)) return false;
  return Array.isArray(left) === Array.isArray(right);
}

export interface DiffChild {
  key: string;
  left: unknown;
  right: unknown;
}

const own = (o: unknown, k: string): unknown =>
  isContainer(o) && !Array.isArray(o) && Object.hasOwn(o as object, k) ? (o as Record<string, unknown>)[k] : undefined;

/** The children of an expandable node: by index for arrays, else left keys then the right's new ones. */
export function diffChildren(left: unknown, right: unknown): DiffChild[] {
  if (Array.isArray(left) && Array.isArray(right)) {
    const n = Math.max(left.length, right.length);
    const out: DiffChild[] = [];
    for (let i = 0; i < n; i++) out.push({ key: String(i), left: i < left.length ? left[i] : undefined, right: i < right.length ? right[i] : undefined });
    return out;
  }
  const keys: string[] = [];
  const seen = new Set<string>();
  for (const side of [left, right]) {
    if (!isContainer(side) || Array.isArray(side)) continue;
    for (const k of Object.keys(side as object)) {
      if (!seen.has(k)) {
        seen.add(k);
        keys.push(k);
      }
    }
  }
  return keys.map((k) => ({ key: k, left: own(left, k), right: own(right, k) }));
}
