import { beforeEach, describe, expect, it } from "vitest";
import type { TraceRecord } from "../model/trace";
import { applyFeed } from "./feed";
import { app, change, resetApp } from "./state";

const r = (sid: string, ts: number, msg_id: string): TraceRecord => ({
  session_id: sid,
  ts,
  direction: "client->server",
  transport: "stdio",
  method: "ping",
  msg_id,
});

beforeEach(() => resetApp());

describe("applyFeed", () => {
  it("ADD_TRACES appends a batch in order", () => {
    change({ live: [r("a", 1, "1")] });
    applyFeed({ type: "ADD_TRACES", traces: [r("a", 2, "2"), r("a", 3, "3")] });
    expect(app.get().live.map((t) => t.ts)).toEqual([1, 2, 3]);
  });
});
