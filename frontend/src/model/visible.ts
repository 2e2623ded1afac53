// The visible pairs, kept up to date as the pair list grows: a batch looks at
// its new pairs and at the earlier pairs it answered, not at the whole list.
import { replacedSince } from "./growth";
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

export class VisiblePairs {
  private pairs: readonly TracePair[] = [];
  private filter: TraceFilter | null = null;
  private out: TracePair[] = [];
  /** The place in `pairs` of each visible pair, ascending; null while the filter is empty. */
  private at: number[] | null = null;

  update(pairs: TracePair[], filter: TraceFilter): TracePair[] {
    if (pairs === this.pairs && filter === this.filter) return this.out;
    if (isEmptyFilter(filter)) {
      this.at = null;
    } else {
      const replaced = filter === this.filter && this.at ? replacedSince(pairs, this.pairs) : null;
      if (replaced === null) this.refilter(pairs, filter);
      else this.grow(pairs, filter, replaced);
    }
    this.pairs = pairs;
    this.filter = filter;
    if (!this.at) this.out = pairs;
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

  /** Applies the earlier pairs that changed (places `replaced`) and the new ones. */
  private grow(pairs: TracePair[], filter: TraceFilter, replaced: number[]): void {
    const match = pairMatcher(filter);
    const oldAt = this.at!;
    const oldOut = this.out;
    const from = this.pairs.length;
    const fresh: number[] = [];
    for (let i = from; i < pairs.length; i++) if (match(pairs[i])) fresh.push(i);
    // Answers that neither show nor hide a pair leave the list as it was.
    const touched = replaced.filter((i) => this.has(i) || match(pairs[i]));
    if (touched.length === 0 && fresh.length === 0) return;

    touched.sort((a, b) => a - b);
    const out: TracePair[] = [];
    const at: number[] = [];
    let k = 0;
    for (const i of touched) {
      // The visible pairs before this place stay as they were.
      const stop = lowerBound(oldAt, i);
      for (; k < stop; k++) {
        out.push(oldOut[k]);
        at.push(oldAt[k]);
      }
      if (oldAt[k] === i) k++;
      if (match(pairs[i])) {
        out.push(pairs[i]);
        at.push(i);
      }
    }
    for (; k < oldAt.length; k++) {
      out.push(oldOut[k]);
      at.push(oldAt[k]);
    }
    for (const i of fresh) {
      out.push(pairs[i]);
      at.push(i);
    }
    this.out = out;
    this.at = at;
  }
}
