// The tool runner's store on its own, without React.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../../bridge/fake";
import type { ScannedServer } from "../shared/servers";
import { closeStoreBridge, openStoreBridge, server } from "../shared/testing";
import { createRunnerStore } from "./runner";

let bridge: FakeBridge;
beforeEach(() => ({ bridge } = openStoreBridge()));
afterEach(() => closeStoreBridge(bridge));
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("the tool runner's store", () => {
  const tool = { name: "echo", inputSchema: { type: "object", properties: { m: { type: "string" } } } };
  it.each<[string, ScannedServer, boolean]>([
    ["no tool chosen", server({ name: "h", url: "http://h/mcp" }), false],
    ["a stdio server without a command", server({ name: "s", type: "stdio", cmd: null }), true],
    ["an http server without a url", server({ name: "h", url: null }), true],
  ])("Execute sends nothing with %s", async (_, s, chosen) => {
    const runner = createRunnerStore(s, 8765, true);
    if (chosen) runner.choose(tool);
    await runner.execute(s, 8765);
    expect(callsOf("mcp_call_tool")).toEqual([]);
    expect(runner.get().executing).toBe(false);
    expect(runner.get().callResult).toBeNull();
  });
});
