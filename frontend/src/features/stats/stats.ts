// The figures of the statistics bar, the sidebar's Methods and the error
// summary. The call figures are running totals over the page's pairs: a
// batch costs its new pairs (and the pairs it answered) only.
import { ListReader } from "../../model/growth";
import { parseOr } from "../../model/nesting";
import { pairMatcher, type TraceFilter, type TracePair } from "../../model/trace";

export const TOP_METHODS = 8;

/** The element at ceil(n × p/100) − 1 of an ascending list; 0 for none. */
export function percentile(sorted: readonly number[], p: number): number {
  if (sorted.length === 0) return 0;
  return sorted[Math.max(0, Math.ceil(sorted.length * (p / 100)) - 1)];
}

/** Whole milliseconds below a second, else seconds with one decimal. */
export function formatStatLatency(ms: number): string {
  if (ms < 1000) return Math.round(ms) + "ms";
  return (ms / 1000).toFixed(1) + "s";
}

export interface MethodCount {
  method: string;
  calls: number;
  errors: number;
}

export interface CallStats {
  total: number;
  errors: number;
  /** Ascending. */
  latencies: readonly number[];
  /** Per request method (`method ?? "(unknown)"`), in the order first met. */
  methods: ReadonlyMap<string, MethodCount>;
}

const emptyStats: CallStats = { total: 0, errors: 0, latencies: [], methods: new Map() };

/** The latency a pair adds to the percentiles, or null. */
function latencyOf(p: TracePair): number | null {
  return p.status !== "in-flight" && p.status !== "notification" && typeof p.latency_ms === "number" ? p.latency_ms : null;
}

/**
 * The call figures of a pair list, kept up to date as the list grows and as
 * its oldest pairs leave (./growth.ts's trimmed lists).
 */
export class RunningCallStats {
  private reader = new ListReader<TracePair>(true);
  private total = 0;
  private errors = 0;
  private latencies: number[] = [];
  /** The latencies counted in and out in the update under way, merged into `latencies` at its end. */
  private adding: number[] = [];
  private removing: number[] = [];
  private methods = new Map<string, MethodCount>();
  private out: CallStats = emptyStats;

  /**
   * The figures for `pairs`: a new value when they changed. Its `latencies`
   * are the running list itself, good until the next update.
   */
  update(pairs: readonly TracePair[]): CallStats {
    const growth = this.reader.read(pairs);
    if (!growth) return this.out;
    if (growth.fresh) {
      this.total = 0;
      this.errors = 0;
      this.latencies = [];
      this.methods = new Map();
    }
    for (const p of growth.dropped) this.count(p, -1);
    // A method none of the pairs left has leaves the list, as counting afresh would leave it out.
    if (growth.dropped.length > 0) for (const [k, m] of this.methods) if (m.calls === 0) this.methods.delete(k);
    for (const [i, was] of growth.replaced) {
      this.count(was, -1);
      this.count(pairs[i], 1);
    }
    for (let i = growth.from; i < pairs.length; i++) this.count(pairs[i], 1);
    this.mergeRemoved();
    this.mergeAdded();
    this.out = { total: this.total, errors: this.errors, latencies: this.latencies, methods: new Map(this.methods) };
    return this.out;
  }

  private count(p: TracePair, d: 1 | -1): void {
    if (p.status === "notification") return;
    const err = p.status === "error" ? d : 0;
    this.total += d;
    this.errors += err;
    const key = p.req.method ?? "(unknown)";
    const m = this.methods.get(key);
    if (m) this.methods.set(key, { method: key, calls: m.calls + d, errors: m.errors + err });
    else this.methods.set(key, { method: key, calls: d, errors: err });
    const ms = latencyOf(p);
    if (ms === null) return;
    if (d > 0) this.adding.push(ms);
    else this.removing.push(ms);
  }

  /** Takes a batch's removed latencies out of the sorted list in one pass, not one splice each. */
  private mergeRemoved(): void {
    const gone = this.removing.sort((x, y) => x - y);
    if (gone.length === 0) return;
    const a = this.latencies;
    let k = 0;
    let j = 0;
    for (let i = 0; i < a.length; i++) {
      while (j < gone.length && gone[j] < a[i]) j++;
      if (j < gone.length && gone[j] === a[i]) j++;
      else a[k++] = a[i];
    }
    a.length = k;
    this.removing = [];
  }

  /** Merges a batch's latencies into the sorted list in one pass from its end, not one insertion each. */
  private mergeAdded(): void {
    const add = this.adding.sort((x, y) => x - y);
    if (add.length === 0) return;
    const a = this.latencies;
    let i = a.length - 1;
    for (const x of add) a.push(x);
    for (let j = add.length - 1, k = a.length - 1; j >= 0; k--) a[k] = i >= 0 && a[i] > add[j] ? a[i--] : add[j--];
    this.adding = [];
  }
}

/** The call figures of `pairs` counted from scratch. */
export function callStats(pairs: readonly TracePair[]): CallStats {
  return new RunningCallStats().update(pairs);
}

/** The sidebar's order: most calls first, ties in the order first met. */
export function methodsByCalls(methods: ReadonlyMap<string, MethodCount>): MethodCount[] {
  return [...methods.values()].filter((m) => m.calls > 0).sort((a, b) => b.calls - a.calls);
}

/**
 * The statistics bar's order: most calls first, ties by name. A request
 * without a method and one with an empty method both count as "(unknown)".
 */
export function methodsForTable(methods: ReadonlyMap<string, MethodCount>): MethodCount[] {
  const merged = new Map<string, MethodCount>();
  for (const m of methods.values()) {
    if (m.calls <= 0) continue;
    const key = m.method || "(unknown)";
    const had = merged.get(key);
    merged.set(key, had ? { method: key, calls: had.calls + m.calls, errors: had.errors + m.errors } : { ...m, method: key });
  }
  return [...merged.values()].sort((a, b) => b.calls - a.calls || a.method.localeCompare(b.method));
}

export interface ErrorGroup {
  code: unknown;
  message: string;
  count: number;
}

const MESSAGE_CUT = 80;

/** The group key and fields of a failed pair, or null when it has no readable error. */
function errorOf(p: TracePair): { key: string; code: unknown; message: string } | null {
  const text = p.resp?.error_json || p.req.error_json;
  if (typeof text !== "string" || text === "") return null;
  // Not JSON, or nested past the limit: no readable error.
  const v = parseOr(text, null);
  if (v === null) return null;
  const o = typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const code = Object.hasOwn(o, "code") && o.code !== null && o.code !== undefined ? o.code : null;
  const raw = Object.hasOwn(o, "message") ? o.message : undefined;
  const message = String(raw ?? "").slice(0, MESSAGE_CUT);
  // Codes compare as text, a missing code as the empty text.
  return { key: String(code ?? "") + "\u0000" + message, code, message };
}

// Parsed once per pair.
const errorCache = new WeakMap<TracePair, ReturnType<typeof errorOf>>();

function cachedErrorOf(p: TracePair) {
  if (errorCache.has(p)) return errorCache.get(p)!;
  const e = errorOf(p);
  errorCache.set(p, e);
  return e;
}

/** The failed pairs grouped by code and message, most first, ties in the order first met. */
export function errorGroups(pairs: readonly TracePair[]): ErrorGroup[] {
  const groups = new Map<string, ErrorGroup>();
  for (const p of pairs) {
    if (p.status !== "error") continue;
    const e = cachedErrorOf(p);
    if (!e) continue;
    const g = groups.get(e.key);
    if (g) g.count++;
    else groups.set(e.key, { code: e.code, message: e.message, count: 1 });
  }
  return [...groups.values()].sort((a, b) => b.count - a.count);
}

interface RunningGroup extends ErrorGroup {
  /** The place of the group's first pair. */
  first: number;
}

/**
 * The error summary's groups over the pairs that a filter shows, equal to
 * `errorGroups(filterPairs(pairs, filter))`, kept up to date as the pair list
 * grows: a batch costs its new pairs and the earlier pairs it answered.
 */
export class RunningErrorGroups {
  private reader = new ListReader<TracePair>();
  private filter: TraceFilter | null = null;
  private match: (p: TracePair) => boolean = () => true;
  private groups = new Map<string, RunningGroup>();
  private out: readonly ErrorGroup[] = [];

  /** The groups for `pairs` under `filter`: the same value while they stay the same. */
  update(pairs: readonly TracePair[], filter: TraceFilter): readonly ErrorGroup[] {
    const growth = this.reader.read(pairs);
    if (!growth && filter === this.filter) return this.out;
    let changed = false;
    let fresh = !growth || growth.fresh || filter !== this.filter;
    if (!fresh) {
      for (const [i, was] of growth!.replaced) {
        const e = this.counted(was);
        if (e && !this.remove(e.key, i)) {
          // Its group's first pair went: find the next one from scratch.
          fresh = true;
          break;
        }
        changed = this.add(pairs[i], i) || e !== null || changed;
      }
    }
    if (fresh) {
      this.filter = filter;
      this.match = pairMatcher(filter);
      this.groups = new Map();
      changed = true;
    }
    for (let i = fresh ? 0 : growth!.from; i < pairs.length; i++) changed = this.add(pairs[i], i) || changed;
    if (changed) {
      this.out = [...this.groups.values()]
        .sort((a, b) => b.count - a.count || a.first - b.first)
        .map((g) => ({ code: g.code, message: g.message, count: g.count }));
    }
    return this.out;
  }

  private counted(p: TracePair) {
    return p.status === "error" && this.match(p) ? cachedErrorOf(p) : null;
  }

  private add(p: TracePair, at: number): boolean {
    const e = this.counted(p);
    if (!e) return false;
    const g = this.groups.get(e.key);
    if (!g) {
      this.groups.set(e.key, { code: e.code, message: e.message, count: 1, first: at });
    } else {
      g.count++;
      // A group shows the code of its first pair (codes compare as text).
      if (at < g.first) {
        g.first = at;
        g.code = e.code;
      }
    }
    return true;
  }

  /** Takes a pair out of its group; false when it was the group's first of several. */
  private remove(key: string, at: number): boolean {
    const g = this.groups.get(key)!;
    if (g.count === 1) {
      this.groups.delete(key);
      return true;
    }
    if (g.first === at) return false;
    g.count--;
    return true;
  }
}
