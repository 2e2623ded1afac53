// The session comparison's data without its dialog: each side shows the
// reply for its current selection only, whatever order the replies come in.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { labelMap } from "../../model/labels";
import { pairTraces, type TraceRecord } from "../../model/trace";
import { createComparison } from "./comparison";

let bridge: FakeBridge;
const answers: Record<string, { ok: (v: unknown) => void; fail: (e: unknown) => void }> = {};
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const tools = (name: string) => ({ tools: { tools: [{ name }] }, capabilities: null });

beforeEach(() => {
  bridge = installFakeBridge({
    list_db_sessions: () => ({ sessions: ["a", "b", "c"].map((id) => ({ session_id: id, has_tools: true, has_caps: false })) }),
    session_results: (args) => new Promise((ok, fail) => (answers[String(args.sessionId)] = { ok, fail })),
  });
});
afterEach(() => bridge.uninstall());

describe("a side's data", () => {
  it.each([
    ["answered", (v: unknown) => answers.a.ok(v)],
    ["refused", () => answers.a.fail("sidecar unreachable")],
  ])("an old selection's reply, %s late, leaves the new selection's data", async (_name, lateReply) => {
    const c = createComparison([], labelMap());
    c.start();
    await flush();
    expect(c.store.get()).toMatchObject({ left: "a", right: "b" });
    c.select("left", "c");
    answers.c.ok(tools("from-c"));
    await flush();
    lateReply(tools("late-a"));
    await flush();
    expect(c.store.get().leftData.tools).toEqual({ tools: [{ name: "from-c" }] });
  });

  it("a refused reply for the current selection shows nothing captured, the other side kept", async () => {
    const c = createComparison([], labelMap());
    c.start();
    await flush();
    answers.b.ok(tools("from-b"));
    answers.a.fail("no database");
    await flush();
    expect(c.store.get().leftData).toEqual({ tools: null, caps: null });
    expect(c.store.get().rightData.tools).toEqual({ tools: [{ name: "from-b" }] });
  });

  it("a session the page alone holds is read from its pairs, without a call", async () => {
    const recs: TraceRecord[] = [
      { session_id: "page", ts: 1, direction: "client->server", transport: "stdio", method: "tools/list", msg_id: "1" },
      { session_id: "page", ts: 2, direction: "server->client", transport: "stdio", method: null, msg_id: "1", result_json: '{"tools":[{"name":"p"}]}' },
    ];
    const c = createComparison(pairTraces(recs), labelMap());
    c.start();
    await flush();
    const asked = bridge.calls.filter((x) => x.cmd === "session_results").length;
    c.select("right", "page");
    expect(bridge.calls.filter((x) => x.cmd === "session_results")).toHaveLength(asked);
    expect(c.store.get().rightData.tools).toEqual({ tools: [{ name: "p" }] });
  });
});
