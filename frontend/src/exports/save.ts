// Trace files saved through the back end's save dialog: the file built here,
// the outcome told in a toast (a cancelled dialog says nothing).
import { appVersion, errorText, invoke } from "../bridge";
import type { TraceRecord } from "../model/trace";
import { toast } from "../ui/toast";
import { safeFileName } from "./fileName";
import { buildOtlpExport } from "./otlp";
import { buildTraceFile } from "./traceFile";

const plural = (n: number) => n + (n === 1 ? " trace" : " traces");

function failed(what: string, e: unknown): void {
  const msg = errorText(e);
  if (msg !== "cancelled") toast(what + " failed: " + msg, "error");
}

/** Saves the records as a .mcp-trace file (JSON lines) under a name the user may change. */
export async function saveTraceFile(traces: TraceRecord[], filename: string): Promise<void> {
  try {
    await invoke("export_trace", {
      payload: buildTraceFile(traces),
      format: "jsonl",
      defaultName: safeFileName(filename),
    });
    toast("Exported " + plural(traces.length), "success");
  } catch (e) {
    failed("Export", e);
  }
}

/** Saves the records as OpenTelemetry (OTLP/JSON), stamped with the application's version. */
export async function saveOtlpFile(traces: TraceRecord[], defaultName: string): Promise<void> {
  try {
    const version = await appVersion();
    await invoke("export_trace", {
      payload: JSON.stringify(buildOtlpExport(traces, version), null, 2),
      format: "otel",
      defaultName: safeFileName(defaultName),
    });
    toast("Exported " + plural(traces.length) + " as OTLP", "success");
  } catch (e) {
    failed("OTLP export", e);
  }
}
