// Saving trace files: what the user is told for each outcome of the save dialog.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import type { TraceRecord } from "../model/trace";
import { dismissToast, shownToasts } from "../ui/toast";
import { saveOtlpFile, saveTraceFile } from "./save";

let bridge: FakeBridge;
const rec: TraceRecord = { session_id: "s", ts: 1, direction: "client->server", transport: "stdio", method: "ping", msg_id: "1" };
const toasts = () => shownToasts().map((t) => t.kind + ": " + t.message);

beforeEach(() => (bridge = installFakeBridge()));
afterEach(() => {
  for (const t of shownToasts()) dismissToast(t.id);
  bridge.uninstall();
});

const refuse = (e: unknown) => () => {
  throw e;
};

describe("a save", () => {
  it.each([
    ["trace file saved", saveTraceFile, [rec], () => null, ["success: Exported 1 trace"]],
    ["trace file of two saved", saveTraceFile, [rec, rec], () => null, ["success: Exported 2 traces"]],
    ["trace file cancelled", saveTraceFile, [rec], refuse("cancelled"), []],
    ["trace file refused", saveTraceFile, [rec], refuse("disk full"), ["error: Export failed: disk full"]],
    ["OTLP saved", saveOtlpFile, [rec], () => null, ["success: Exported 1 trace as OTLP"]],
    ["OTLP cancelled", saveOtlpFile, [rec], refuse("cancelled"), []],
    ["OTLP refused", saveOtlpFile, [rec], refuse("disk full"), ["error: OTLP export failed: disk full"]],
  ])("%s", async (_name, save, traces, reply, told) => {
    bridge.handle("export_trace", reply);
    await save(traces, "my file.mcp-trace");
    expect(toasts()).toEqual(told);
  });

  it("sends the file under a safe name, OTLP stamped with the version", async () => {
    bridge.handle("export_trace", () => null);
    bridge.handle("plugin:app|version", () => "9.9.9");
    await saveTraceFile([rec], "a/b.mcp-trace");
    await saveOtlpFile([rec], "a/b.otlp.json");
    const [trace, otlp] = bridge.calls.filter((c) => c.cmd === "export_trace").map((c) => c.args);
    expect(trace).toMatchObject({ format: "jsonl" });
    expect(otlp).toMatchObject({ format: "otel" });
    expect(String(trace.defaultName)).not.toContain("/");
    expect(String(otlp.payload)).toContain("9.9.9");
  });

  it("an OTLP save without the version saves nothing", async () => {
    bridge.handle("export_trace", () => null);
    bridge.handle("plugin:app|version", refuse("no shell"));
    await saveOtlpFile([rec], "x.otlp.json");
    expect(bridge.calls.filter((c) => c.cmd === "export_trace")).toEqual([]);
    expect(toasts()).toEqual(["error: OTLP export failed: no shell"]);
  });
});
