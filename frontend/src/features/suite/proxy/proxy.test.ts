// The proxy mode's store on its own, without React: the checks before a
// launch, and what a failed launch or stop leaves.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProxyStatus } from "../../../bridge/commands";
import type { FakeBridge } from "../../../bridge/fake";
import { closeStoreBridge, openStoreBridge } from "../shared/testing";
import { change } from "../../../store/state";
import { createProxyStore, launchError, NOT_RUNNING } from "./proxy";

let bridge: FakeBridge;
beforeEach(() => ({ bridge } = openStoreBridge()));
afterEach(() => closeStoreBridge(bridge));
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("launchError", () => {
  it.each([
    ["0", "http://localhost:3000", "Invalid port number"],
    ["65536", "http://localhost:3000", "Invalid port number"],
    ["", "http://localhost:3000", "Invalid port number"],
    ["65535", "http://localhost:3000", null],
    ["8080", "localhost:3000", "Upstream must start with http:// or https://"],
    ["0", "localhost:3000", "Invalid port number"],
    ["8080", " http://localhost:3000", "Upstream must start with http:// or https://"],
  ])("port %j, upstream %j → %j", (port, upstream, err) => {
    expect(launchError(port, upstream)).toBe(err);
  });
});

describe("the proxy mode's store", () => {
  const running: ProxyStatus = { running: true, mode: "http", summary: "u → :8080" };
  it.each([
    [
      "a failed launch keeps it stopped",
      async (p: ReturnType<typeof createProxyStore>) => {
        bridge.handle("start_http_proxy", () => Promise.reject("port in use"));
        await p.launch("http://localhost:3000", "8080");
      },
      { status: NOT_RUNNING, proxyUrl: null, error: "port in use", busy: false, notice: null },
    ],
    [
      "a failed stop keeps it running, with its URL",
      async (p: ReturnType<typeof createProxyStore>) => {
        bridge.handle("start_http_proxy", () => running);
        bridge.handle("stop_proxy", () => Promise.reject("kill failed"));
        await p.launch("http://localhost:3000", "8080");
        await p.stop();
      },
      { status: running, proxyUrl: "http://127.0.0.1:8080", error: "kill failed", busy: false, notice: null },
    ],
    [
      "a refused port sends nothing",
      async (p: ReturnType<typeof createProxyStore>) => {
        await p.launch("http://localhost:3000", "0");
        expect(callsOf("start_http_proxy")).toEqual([]);
      },
      { status: NOT_RUNNING, proxyUrl: null, error: "Error: Invalid port number", busy: false, notice: null },
    ],
    [
      "a launch while the trace store cannot be used says that its records are not kept",
      async (p: ReturnType<typeof createProxyStore>) => {
        change({ sidecarStopped: "trace store /d/t.db: database or disk is full" });
        bridge.handle("start_http_proxy", () => running);
        await p.launch("http://localhost:3000", "8080");
      },
      {
        status: running,
        proxyUrl: "http://127.0.0.1:8080",
        error: null,
        busy: false,
        notice: "The trace store cannot be used: /d/t.db: database or disk is full; its records are not kept until the store works again.",
      },
    ],
  ])("%s", async (_, run, state) => {
    const p = createProxyStore();
    await run(p);
    expect(p.get()).toEqual(state);
  });
});
