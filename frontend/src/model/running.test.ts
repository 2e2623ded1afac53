import { describe, expect, it } from "vitest";
import { callStats, methodsForTable, RunningCallStats } from "../features/stats/stats";
import { grow, ListReader, markChanged, markRewritten, trimmed } from "./growth";
import { EarliestRequest, JoinedRecords, SessionCounts } from "./running";
import { emptyFilter, filterPairs, Pairer, pairTraces, type TraceFilter, type TracePair, type TraceRecord } from "./trace";
import { VisiblePairs } from "./visible";

const r = (sid: string, ts: number, id: string, dir = "client->server", extra: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: sid, ts, direction: dir, transport: "stdio", method: dir === "client->server" ? "ping" : null, msg_id: id,
  result_json: dir === "server->client" ? "{}" : null, ...extra,
});

describe("lists that grow in place", () => {
  it("a reader is told what was added and replaced since it last read, else to read from scratch", () => {
    const list: string[] = [];
    const reader = new ListReader<string>();
    expect(reader.read(list)).toMatchObject({ fresh: true, from: 0 });
    expect(reader.read(list)).toBeNull();
    grow(list, ["a", "b", "c"]);
    expect(reader.read(list)).toEqual({ fresh: false, dropped: [], from: 0, replaced: new Map() });
    // A place replaced twice gives the item the reader saw there.
    list[1] = "B";
    markChanged(list, [1], ["b"]);
    grow(list, ["d"]);
    list[1] = "BB";
    list[3] = "D";
    markChanged(list, [1, 3], ["B", "d"]);
    expect(reader.read(list)).toEqual({ fresh: false, dropped: [], from: 3, replaced: new Map([[1, "b"]]) });
    expect(reader.read(list)).toBeNull();
    markRewritten(list);
    expect(reader.read(list)).toMatchObject({ fresh: true });
    // A reader too far behind, or given another list, reads from scratch.
    for (let i = 0; i < 100; i++) grow(list, ["x"]);
    expect(reader.read(list)).toMatchObject({ fresh: true });
    expect(reader.read([...list])).toMatchObject({ fresh: true });
  });

  it("running figures match a count from scratch through appends, removals and imports", () => {
    const counts = new SessionCounts();
    const joined = new JoinedRecords();
    const earliest = new EarliestRequest();
    const pairer = new Pairer();
    let live: TraceRecord[] = [];
    let imported: TraceRecord[] = [];
    const check = () => {
      const all = joined.update(imported, live);
      expect([...all]).toEqual([...imported, ...live]);
      const want = new Map<string, number>();
      for (const x of all) want.set(x.session_id, (want.get(x.session_id) ?? 0) + 1);
      expect([...counts.update(all)]).toEqual([...want]);
      const pairs = pairer.update(all);
      expect(pairer.errorCount).toBe(pairs.filter((p) => p.status === "error").length);
      expect(earliest.update(pairs)).toBe(pairs.length ? Math.min(...pairs.map((p) => p.req.ts)) : 0);
    };
    check();
    for (let i = 0; i < 30; i++) {
      const err = i % 3 === 0 ? { error_json: '{"code":1}' } : {};
      grow(live, [r("s" + (i % 3), 10 + i, String(i)), r("s" + (i % 3), 10.1 + i, String(i), "server->client", err)]);
      if (i === 10) imported = [r("imp", 5, "x")];
      if (i === 20) live = live.filter((x) => x.session_id !== "s1");
      check();
    }
    // A second answer turns an error into a success.
    grow(live, [r("s0", 100, "0", "server->client")]);
    check();
  });
});

describe("lists that lose their oldest items", () => {
  it("a reader that follows trims is told what left as it saw it, what was added and replaced, and where", () => {
    const list = ["a", "b", "c", "d"];
    const reader = new ListReader<string>(true);
    reader.read(list);
    // Changes before the cut, the cut, and changes after it, read at once.
    list[1] = "B";
    list[3] = "D";
    markChanged(list, [1, 3], ["b", "d"]);
    grow(list, ["e"]);
    const cut = trimmed(list, 2);
    expect(cut).toEqual(["c", "D", "e"]);
    cut[0] = "C";
    cut[1] = "DD";
    markChanged(cut, [0, 1], ["c", "D"]);
    grow(cut, ["f"]);
    expect(reader.read(cut)).toEqual({ fresh: false, dropped: ["a", "b"], from: 2, replaced: new Map([[0, "c"], [1, "d"]]) });
    expect(reader.read(cut)).toBeNull();
  });

  it.each([
    ["a reader that does not follow trims", (l: string[]) => (new ListReader<string>().read(l), trimmed(l, 1)), false],
    ["items the reader never saw leave", (l: string[]) => (grow(l, ["x", "y"]), trimmed(l, 5)), true],
    ["the old list changed after the cut", (l: string[]) => { const c = trimmed(l, 1); grow(l, ["x"]); return c; }, true],
    ["a list cut from another", (l: string[]) => trimmed([...l], 1), true],
    ["a cut list rewritten since", (l: string[]) => { const c = trimmed(l, 1); markRewritten(c); return c; }, true],
  ])("%s: read from scratch", (_, cut, follows) => {
    const list = ["a", "b", "c", "d"];
    const reader = new ListReader<string>(follows);
    reader.read(list);
    expect(reader.read(cut(list))).toMatchObject({ fresh: true, dropped: [] });
  });

  // Records of a few sessions with few ids, so that ids repeat, answers come
  // late or twice or to requests that left, and some fail.
  function randomRecords(seed: number) {
    let x = seed;
    const rnd = (n: number) => {
      x = (Math.imul(x ^ (x >>> 15), 0x2c1b3c6d) + 0x6d2b79f5) | 0;
      return ((x >>> 0) % 1_000_003) % n;
    };
    let ts = 0;
    return (): TraceRecord => {
      ts += 0.001 + rnd(50) / 1000;
      const sid = "s" + rnd(3);
      const id = String(rnd(12));
      switch (rnd(6)) {
        case 0:
          return r(sid, ts, id, "server->client", { error_json: '{"code":' + rnd(2) + "}", result_json: null });
        case 1:
        case 2:
          return r(sid, ts, id, "server->client", rnd(4) ? {} : { result_json: '{"isError":true}' });
        case 3:
          return r(sid, ts, null as unknown as string, "client->server", { method: "notifications/x" });
        default:
          return r(sid, ts, id, "client->server", { method: rnd(2) ? "tools/call" : "ping" });
      }
    };
  }

  it.each([1, 2, 3, 4, 5, 6])("the pairs, counts, visible pairs and call figures of a list that grows and is trimmed match a count from scratch (seed %i)", (seed) => {
    const next = randomRecords(seed);
    const pairer = new Pairer();
    const counts = new SessionCounts();
    const visible = new VisiblePairs();
    const stats = new RunningCallStats();
    const filters: TraceFilter[] = [emptyFilter, { ...emptyFilter, session: "s1" }, { ...emptyFilter, errorOnly: true }];
    let filter = filters[0];
    let live: TraceRecord[] = [];
    let step = 0;
    let rnd = seed;
    const pick = (n: number) => (rnd = (rnd * 1103515245 + 12345) >>> 0) % n;
    let kept = 0;
    const plain = (ps: readonly TracePair[]) => ps.map((p) => [p.id, p.req, p.resp, p.status, p.latency_ms]);
    for (; step < 400; step++) {
      const before = pairer.update(live);
      const k = pick(10);
      if (k < 2 && live.length > 2) live = trimmed(live, 1 + pick(live.length - 1));
      else if (k === 2) filter = filters[pick(filters.length)];
      const more: TraceRecord[] = [];
      for (let i = pick(6); i > 0; i--) more.push(next());
      grow(live, more);
      const pairs = pairer.update(live);
      const want = pairTraces(live);
      expect(plain(pairs)).toEqual(plain(want));
      expect(pairer.errorCount).toBe(want.filter((p) => p.status === "error").length);
      for (const p of want) expect(pairer.find(p.id)).toBe(pairs[pairer.indexOf(p.id)]);
      const c = new Map<string, number>();
      for (const x of live) c.set(x.session_id, (c.get(x.session_id) ?? 0) + 1);
      expect([...counts.update(live)].sort()).toEqual([...c].sort());
      expect(plain(visible.update(pairs, filter))).toEqual(plain(filterPairs(want, filter)));
      const got = stats.update(pairs);
      const ref = callStats(want);
      expect([got.total, got.errors, got.latencies, methodsForTable(got.methods)]).toEqual([ref.total, ref.errors, ref.latencies, methodsForTable(ref.methods)]);
      // Pairs that stay across a cut are the same objects, not built again.
      if (pairs !== before && pairs.length > 0 && before.includes(pairs[0])) kept++;
    }
    expect(kept).toBeGreaterThan(0);
  });
});
