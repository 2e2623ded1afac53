// Lists that grow at the end, and whose items may be replaced in place (a
// request gains its answer), kept as one array for as long as they change
// only that way: a batch then costs no copy of the whole list. Each change
// gives the list a new stamp, drawn from one counter for every list, so a
// reader that keeps the list and the stamp it last saw can tell in O(1)
// whether anything changed, and ask which places were replaced since. A list
// changed in any other way is a new array (or is marked rewritten), which its
// readers then read again from scratch; but for a list that loses its oldest
// items (`trimmed`): that is a new array too, and a reader that follows trims
// reads it as the old list less the items that left, so that what it keeps
// from the list need not be built again.

interface Change {
  stamp: number;
  /** The places replaced, and the items that were there before. */
  at: readonly number[];
  was: readonly unknown[];
}

/** Where a trimmed list came from: the list it was cut from, as it stood then, less its first `dropped` items. */
interface Origin {
  /** Weak, so that a chain of trimmed lists does not keep every list before it. */
  list: WeakRef<readonly unknown[]>;
  stamp: number;
  length: number;
  dropped: number;
  /** The new list's first stamp. */
  created: number;
}

interface History {
  stamp: number;
  /** The stamp before the oldest change kept in `log`: what a reader saw earlier is no longer known. */
  known: number;
  log: Change[];
  origin?: Origin;
}

/** How many changes a list remembers; a reader further behind reads the list again. */
const KEPT_CHANGES = 64;

let clock = 0;
const histories = new WeakMap<readonly unknown[], History>();

function historyOf(list: readonly unknown[]): History {
  let h = histories.get(list);
  if (!h) {
    h = { stamp: ++clock, known: clock, log: [] };
    histories.set(list, h);
  }
  return h;
}

/** The stamp of the list's last change; a new list gets one of its own. */
export function stampOf(list: readonly unknown[]): number {
  return historyOf(list).stamp;
}

/**
 * Records a change made to `list` in place: items added at its end, and
 * those at the places `at` replaced (`was` holds what was there before).
 */
export function markChanged(list: readonly unknown[], at: readonly number[] = [], was: readonly unknown[] = []): void {
  const h = historyOf(list);
  h.stamp = ++clock;
  h.log.push({ stamp: h.stamp, at, was });
  if (h.log.length > KEPT_CHANGES) h.known = h.log.shift()!.stamp;
}

/** Records a change made to `list` in place that its readers cannot follow (items inserted or removed). */
export function markRewritten(list: readonly unknown[]): void {
  const h = historyOf(list);
  h.stamp = ++clock;
  h.known = h.stamp;
  h.log = [];
  h.origin = undefined;
}

/**
 * A new list of `list` without its first `n` items; the old list is not to
 * change after. Readers that follow trims read the new list as a change of
 * the old one (`Growth.dropped`).
 */
export function trimmed<T>(list: readonly T[], n: number): T[] {
  const out = list.slice(n);
  const h = historyOf(out);
  h.origin = { list: new WeakRef(list), stamp: stampOf(list), length: list.length, dropped: n, created: h.stamp };
  return out;
}

/** Adds `more` at the end of `list`, in place. */
export function grow<T>(list: T[], more: readonly T[]): void {
  if (more.length === 0) return;
  for (const x of more) list.push(x);
  markChanged(list);
}

/**
 * The places below `length` replaced in `list` since it had the stamp
 * `since`, each with the item it held then; null when that is no longer known.
 */
function replacedSince<T>(list: readonly T[], since: number, length: number): Map<number, T> | null {
  const h = histories.get(list);
  if (!h || since < h.known || since > h.stamp) return null;
  const out = new Map<number, T>();
  for (let k = h.log.length - 1; k >= 0 && h.log[k].stamp > since; k--) {
    // Going back in time, so the item a place held first after `since` is set last.
    const c = h.log[k];
    for (let j = c.at.length - 1; j >= 0; j--) if (c.at[j] < length) out.set(c.at[j], c.was[j] as T);
  }
  return out;
}

/** What changed in a list since a reader last saw it. */
export interface Growth<T> {
  /** True when the list is to be read from scratch (another list, or changes no longer known). */
  fresh: boolean;
  /**
   * The oldest items that left the list (`trimmed`), as the reader saw them;
   * the places of the rest moved down by as many, and `from` and `replaced`
   * are places in the list as it is now. Empty when fresh, and always for a
   * reader that does not follow trims (it reads a trimmed list afresh).
   */
  dropped: readonly T[];
  /** The first new place: the items from here on were added since. 0 when fresh. */
  from: number;
  /** The earlier places replaced since, each with the item the reader saw there. Empty when fresh. */
  replaced: ReadonlyMap<number, T>;
}

const none: readonly never[] = Object.freeze([]);

/** What a running figure last saw of the list it follows. */
export class ListReader<T> {
  private list: readonly T[] | null = null;
  private stamp = 0;
  private length = 0;

  /** `followsTrims`: a trimmed list is read as the items that left (`Growth.dropped`), not afresh. */
  constructor(private readonly followsTrims = false) {}

  /** What changed in `list` since the last call (null: nothing), noting it as seen. */
  read(list: readonly T[]): Growth<T> | null {
    const stamp = stampOf(list);
    if (list === this.list && stamp === this.stamp) return null;
    let out: Growth<T> | null = null;
    if (list === this.list) {
      const replaced = list.length >= this.length ? replacedSince(list, this.stamp, this.length) : null;
      if (replaced) out = { fresh: false, dropped: none, from: this.length, replaced };
    } else if (this.followsTrims) {
      out = this.acrossTrim(list);
    }
    out ??= { fresh: true, dropped: none, from: 0, replaced: new Map() };
    this.list = list;
    this.stamp = stamp;
    this.length = list.length;
    return out;
  }

  /**
   * What changed when `list` was cut from the list last read: the changes of
   * the old list until then, the items that left, and the changes of the new
   * list since; null when that is not known (the new list was not cut from
   * the old one as the reader knows it, or items the reader never saw left).
   */
  private acrossTrim(list: readonly T[]): Growth<T> | null {
    const h = histories.get(list);
    const o = h?.origin;
    const old = this.list;
    if (!h || !o || !old || o.list.deref() !== old || stampOf(old) !== o.stamp || old.length !== o.length) return null;
    const n = o.dropped;
    if (n > this.length) return null;
    const before = replacedSince(old, this.stamp, this.length);
    const after = replacedSince(list, o.created, this.length - n);
    if (!before || !after) return null;
    const dropped = old.slice(0, n);
    const replaced = new Map<number, T>();
    for (const [at, was] of before) {
      if (at < n) dropped[at] = was;
      else replaced.set(at - n, was);
    }
    // What the reader saw at a place is what was there before the first change after it.
    for (const [at, was] of after) if (!replaced.has(at)) replaced.set(at, was);
    return { fresh: false, dropped, from: this.length - n, replaced };
  }

  /** Forgets the list, so that the next read is fresh. */
  reset(): void {
    this.list = null;
  }
}
