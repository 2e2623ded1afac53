import { describe, expect, it } from "vitest";
import { grow, ListReader, markChanged, markRewritten } from "./growth";
import { EarliestRequest, JoinedRecords, SessionCounts } from "./running";
import { Pairer, type TraceRecord } from "./trace";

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
    expect(reader.read(list)).toEqual({ fresh: false, from: 0, replaced: new Map() });
    // A place replaced twice gives the item the reader saw there.
    list[1] = "B";
    markChanged(list, [1], ["b"]);
    grow(list, ["d"]);
    list[1] = "BB";
    list[3] = "D";
    markChanged(list, [1, 3], ["B", "d"]);
    expect(reader.read(list)).toEqual({ fresh: false, from: 3, replaced: new Map([[1, "b"]]) });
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
