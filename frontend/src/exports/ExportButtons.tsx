import { useState } from "react";
import { Share2, Upload } from "lucide-react";
import { appVersion, errorText, invoke } from "../bridge";
import type { TraceRecord } from "../model/trace";
import { useToast } from "../ui/toast";
import { buildOtlpExport } from "./otlp";
import { buildTraceFile } from "./traceFile";
import { safeFileName } from "./fileName";

const plural = (n: number) => n + (n === 1 ? " trace" : " traces");

const baseClass =
  "inline-flex items-center gap-1 rounded px-2 py-1 text-[11px] text-gray-300 hover:bg-muted/60 disabled:cursor-not-allowed disabled:opacity-40";

export function ExportTraceButton(props: { traces: TraceRecord[]; filename: string; label?: string; className?: string }) {
  const { toast } = useToast();
  const [saving, setSaving] = useState(false);
  const n = props.traces.length;
  const onClick = async () => {
    if (n === 0 || saving) return;
    setSaving(true);
    try {
      await invoke("export_trace", {
        payload: buildTraceFile(props.traces),
        format: "jsonl",
        defaultName: safeFileName(props.filename),
      });
      toast("Exported " + plural(n), "success");
    } catch (e) {
      const msg = errorText(e);
      if (msg !== "cancelled") toast("Export failed: " + msg, "error");
    } finally {
      setSaving(false);
    }
  };
  return (
    <button
      type="button"
      className={props.className ?? baseClass}
      disabled={n === 0 || saving}
      title={"Export " + n + " trace(s) as .mcp-trace"}
      onClick={onClick}
    >
      <Upload size={12} />
      {saving ? "Saving…" : (props.label ?? "Export")}
    </button>
  );
}

export function OtlpExportButton(props: { traces: TraceRecord[]; defaultName: string; label?: string; className?: string }) {
  const { toast } = useToast();
  const [saving, setSaving] = useState(false);
  const n = props.traces.length;
  const onClick = async () => {
    if (n === 0 || saving) return;
    setSaving(true);
    try {
      const version = await appVersion();
      await invoke("export_trace", {
        payload: JSON.stringify(buildOtlpExport(props.traces, version), null, 2),
        format: "otel",
        defaultName: safeFileName(props.defaultName),
      });
      toast("Exported " + plural(n) + " as OTLP", "success");
    } catch (e) {
      const msg = errorText(e);
      if (msg !== "cancelled") toast("OTLP export failed: " + msg, "error");
    } finally {
      setSaving(false);
    }
  };
  return (
    <button
      type="button"
      className={props.className ?? baseClass}
      disabled={n === 0 || saving}
      title="Export as OpenTelemetry (OTLP/JSON) for LangFuse / LangSmith / OTel"
      onClick={onClick}
    >
      <Share2 size={12} />
      {saving ? "Saving…" : (props.label ?? "OTLP")}
    </button>
  );
}
