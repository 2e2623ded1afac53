// Lists that grow at the end. A list made by `appended` remembers the line it
// grew on, so a reader holding an older list can tell in O(1) that the new one
// only added items after it, and look at the new tail alone.

interface Line {
  /** The length of the newest list on this line. */
  tip: number;
}

const lines = new WeakMap<readonly unknown[], { line: Line; length: number }>();

function lineOf(list: readonly unknown[]): { line: Line; length: number } {
  let at = lines.get(list);
  if (!at) {
    at = { line: { tip: list.length }, length: list.length };
    lines.set(list, at);
  }
  return at;
}

/**
 * Records that `next` begins with the items of `prev` (for pairs: the same
 * requests, in the same places) and only adds items after them.
 */
export function markGrowth(prev: readonly unknown[], next: readonly unknown[]): void {
  const at = lineOf(prev);
  // Only the newest list of a line may grow it; a second branch from an older
  // list starts a line of its own, so two lists on one line are always prefix
  // and extension of each other.
  const line = at.line.tip === at.length && next.length >= at.length ? at.line : { tip: next.length };
  line.tip = next.length;
  lines.set(next, { line, length: next.length });
}

/** `base` with `more` added at the end, as a new list on `base`'s line. */
export function appended<T>(base: readonly T[], more: readonly T[]): T[] {
  const next = base.concat(more);
  markGrowth(base, next);
  return next;
}

/** True when `next` was made from `prev` by adding items at the end only. */
export function grewFrom(next: readonly unknown[], prev: readonly unknown[]): boolean {
  if (next === prev) return true;
  const a = lines.get(next);
  const b = lines.get(prev);
  return a !== undefined && b !== undefined && a.line === b.line && b.length <= a.length;
}

// Pairs also change in place (a request gains its answer). The pairing notes
// which places changed from one list to the next, so that running figures
// over pairs can take back what they counted for them.
const replacedIn = new WeakMap<readonly unknown[], { from: readonly unknown[]; at: readonly number[] }>();

/** Records that `next` differs from `prev` in the places `at` (besides what it added). */
export function markReplaced(prev: readonly unknown[], next: readonly unknown[], at: readonly number[]): void {
  replacedIn.set(next, { from: prev, at });
}

/**
 * The places below `prev.length` where `next` holds other items than `prev`,
 * when `next` grew from `prev` through lists whose changes were recorded; null
 * when that is not known (count again from scratch).
 */
export function replacedSince(next: readonly unknown[], prev: readonly unknown[], maxSteps = 64): number[] | null {
  if (next === prev) return [];
  if (!grewFrom(next, prev)) return null;
  const out = new Set<number>();
  let at: readonly unknown[] = next;
  for (let step = 0; step < maxSteps; step++) {
    const r = replacedIn.get(at);
    if (!r) return null;
    for (const i of r.at) if (i < prev.length) out.add(i);
    if (r.from === prev) return [...out];
    at = r.from;
  }
  return null;
}
