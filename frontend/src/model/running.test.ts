import { describe, expect, it } from "vitest";
import { appended, grewFrom } from "./growth";
import { EarliestRequest, JoinedRecords, SessionCounts } from "./running";
import { Pairer, type TraceRecord } from "./trace";

const r = (sid: string, ts: number, id: string, dir = "client->server", extra: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: sid, ts, direction: dir, transport: "stdio", method: dir === "client->server" ? "ping" : null, msg_id: id,
  result_json: dir === "server->client" ? "{}" : null, ...extra,
});

describe("lists that grow at the end", () => {
  it("a second branch from an older list is not taken for growth of the first", () => {
    const a = appended([], [r("a", 1, "1")]);
    const b = appended(a, [r("a", 2, "2")]);
    const c = appended(a, [r("b", 3, "3")]);
    expect(grewFrom(b, a)).toBe(true);
    expect(grewFrom(c, a)).toBe(false);
    expect(grewFrom(c, b)).toBe(false);
    expect(grewFrom(a, b)).toBe(false);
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
      live = appended(live, [r("s" + (i % 3), 10 + i, String(i)), r("s" + (i % 3), 10.1 + i, String(i), "server->client", err)]);
      if (i === 10) imported = [r("imp", 5, "x")];
      if (i === 20) live = live.filter((x) => x.session_id !== "s1");
      check();
    }
    // A second answer turns an error into a success.
    live = appended(live, [r("s0", 100, "0", "server->client")]);
    check();
  });
});
