// The visible pairs, kept up to date as the pair list grows: a batch looks at
// its new pairs and at the earlier pairs it answered, not at the whole list.
import { ListReader, markChanged, markRewritten, trimmed, type Growth } from "./growth";
import { isEmptyFilter, pairMatcher, type TraceFilter, type TracePair } from "./trace";

/** Where `x` is, or would go, in the ascending list `a`. */
export function lowerBound(a: readonly number[], x: number): number {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The pairs the filter lets through, in order. With the empty filter that is
 * the pair list itself; else a list of its own, kept in place as batches come
 * (./growth.ts): it is marked rewritten when a batch shows or hides a pair
 * before its end.
 */
export class VisiblePairs {
  private reader = new ListReader<TracePair>(true);
  private pairs: readonly TracePair[] = [];
  private filter: TraceFilter | null = null;
  private out: TracePair[] = [];
  /** The place in `pairs` of each visible pair, ascending; null while the filter is empty. */
  private at: number[] | null = null;

  update(pairs: TracePair[], filter: TraceFilter): TracePair[] {
    const growth = this.reader.read(pairs);
    if (!growth && filter === this.filter) return this.out;
    const sameFilter = filter === this.filter;
    this.pairs = pairs;
    this.filter = filter;
    if (isEmptyFilter(filter)) {
      this.at = null;
      this.out = pairs;
    } else if (!sameFilter || !this.at || !growth || growth.fresh) {
      this.refilter(pairs, filter);
    } else {
      this.grow(pairs, filter, growth);
    }
    return this.out;
  }

  /** True when the pair at `index` of the last list is visible. */
  has(index: number): boolean {
    if (index < 0) return false;
    if (!this.at) return index < this.pairs.length;
    const k = lowerBound(this.at, index);
    return this.at[k] === index;
  }

  private refilter(pairs: TracePair[], filter: TraceFilter): void {
    const match = pairMatcher(filter);
    const out: TracePair[] = [];
    const at: number[] = [];
    for (let i = 0; i < pairs.length; i++) {
      if (match(pairs[i])) {
        out.push(pairs[i]);
        at.push(i);
      }
    }
    this.out = out;
    this.at = at;
  }

  /**
   * Applies the pairs that left (the visible ones leave too, in a trimmed
   * list), then the earlier pairs that changed and the new ones, in place.
   */
  private grow(pairs: TracePair[], filter: TraceFilter, growth: Growth<TracePair>): void {
    const match = pairMatcher(filter);
    const gone = growth.dropped.length;
    if (gone > 0) {
      const k = lowerBound(this.at!, gone);
      if (k > 0) this.out = trimmed(this.out, k);
      const at = k > 0 ? this.at!.slice(k) : this.at!;
      for (let j = 0; j < at.length; j++) at[j] -= gone;
      this.at = at;
    }
    const out = this.out;
    const at = this.at!;
    const replacedAt: number[] = [];
    const was: TracePair[] = [];
    const start = out.length;
    let moved = false;
    for (const i of [...growth.replaced.keys()].sort((a, b) => a - b)) {
      const k = lowerBound(at, i);
      const shown = at[k] === i;
      const show = match(pairs[i]);
      if (shown && show) {
        replacedAt.push(k);
        was.push(out[k]);
        out[k] = pairs[i];
      } else if (shown) {
        out.splice(k, 1);
        at.splice(k, 1);
        moved = true;
      } else if (show) {
        // At the end it is an addition like any other.
        if (k < out.length) moved = true;
        out.splice(k, 0, pairs[i]);
        at.splice(k, 0, i);
      }
    }
    for (let i = growth.from; i < pairs.length; i++) {
      if (match(pairs[i])) {
        out.push(pairs[i]);
        at.push(i);
      }
    }
    // Answers that neither show nor hide a pair leave the list as it was.
    if (moved) markRewritten(out);
    else if (replacedAt.length > 0 || out.length > start) markChanged(out, replacedAt, was);
  }
}
