// The Servers tab's store on its own, without React: its scans and probes
// answering out of order or failing.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../../bridge/fake";
import { closeStoreBridge, deferred, loadSettings as load, openStoreBridge, server, settle } from "../shared/testing";
import { createServerListStore } from "./serverList";

let bridge: FakeBridge;
beforeEach(() => ({ bridge } = openStoreBridge()));
afterEach(() => closeStoreBridge(bridge));

describe("the Servers tab's store", () => {
  const one = server({ id: "1", name: "one", url: "http://127.0.0.1:1/mcp" });
  const two = server({ id: "2", name: "two", url: "http://127.0.0.1:2/mcp" });

  it.each([
    ["servers", () => ({ ok: true, http_servers: [one], scan_ms: 5 })],
    ["ok false", () => ({ ok: false, error: "old failure" })],
    ["a rejection", () => Promise.reject("old rejection")],
  ])("an earlier scan answering last (%s) leaves the later one's result", async (_, firstReply) => {
    load();
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    const first = deferred<unknown>();
    const replies = [first.promise, Promise.resolve({ ok: true, http_servers: [two], scan_ms: 7 })];
    bridge.handle("mcp_scan", () => replies.shift());
    const store = createServerListStore();
    const earlier = store.scan(8765);
    await store.scan(8765);
    await settle();
    const later = store.get();
    Promise.resolve(firstReply()).then(first.resolve, first.reject);
    await earlier;
    await settle();
    expect(store.get()).toBe(later);
    expect(store.get().scan).toEqual({ kind: "done", servers: [two], ms: 7 });
    expect([...store.get().probes.keys()]).toEqual(["2"]);
  });

  it.each([
    ["a rejection is its text", () => Promise.reject("connection refused"), { kind: "error", text: "connection refused" }],
    ["ok false without a text", () => ({ ok: false, error: null }), { kind: "error", text: "Discovery failed" }],
    ["ok without tools or name", () => ({ ok: true }), { kind: "ok", name: undefined, toolCount: 0 }],
  ])("a probe's answer: %s", async (_, reply, probe) => {
    load();
    bridge.handle("mcp_scan", () => ({ ok: true, http_servers: [one] }));
    bridge.handle("mcp_discover", reply);
    const store = createServerListStore();
    await store.scan(8765);
    await settle();
    expect(store.get().probes.get("1")).toEqual(probe);
  });
});
