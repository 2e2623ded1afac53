// The export buttons: each saves its records through ../save.ts, and stays
// disabled while its save runs.
import { useState, type ReactNode } from "react";
import { Share2, Upload } from "lucide-react";
import type { TraceRecord } from "../../model/trace";
import { tip } from "../../ui/Tip";
import { saveOtlpFile, saveTraceFile } from "../save";

const baseClass =
  "inline-flex items-center gap-1 rounded px-2 py-1 text-[11px] text-gray-300 hover:bg-muted/60 disabled:cursor-not-allowed disabled:opacity-40";

/** What each export button takes besides its records: its label and class, and what follows its save (a menu closing). */
interface ButtonLook {
  label?: string;
  className?: string;
  /** Called once the save has ended, saved or not. */
  onDone?: () => void;
}

function SaveButton(props: { n: number; save: () => Promise<void>; title: string; icon: ReactNode; label: string } & ButtonLook) {
  const [saving, setSaving] = useState(false);
  const onClick = async () => {
    if (props.n === 0 || saving) return;
    setSaving(true);
    try {
      await props.save();
    } finally {
      setSaving(false);
      props.onDone?.();
    }
  };
  return (
    <button type="button" className={props.className ?? baseClass} disabled={props.n === 0 || saving} {...tip(props.title)} onClick={onClick}>
      {props.icon}
      {saving ? "Saving…" : props.label}
    </button>
  );
}

export function ExportTraceButton(props: { traces: TraceRecord[]; filename: string } & ButtonLook) {
  const n = props.traces.length;
  return (
    <SaveButton
      n={n}
      save={() => saveTraceFile(props.traces, props.filename)}
      title={"Export " + n + " trace(s) as .mcp-trace"}
      icon={<Upload size={12} />}
      label={props.label ?? "Export"}
      className={props.className}
      onDone={props.onDone}
    />
  );
}

export function OtlpExportButton(props: { traces: TraceRecord[]; defaultName: string } & ButtonLook) {
  return (
    <SaveButton
      n={props.traces.length}
      save={() => saveOtlpFile(props.traces, props.defaultName)}
      title="Export as OpenTelemetry (OTLP/JSON) for LangFuse / LangSmith / OTel"
      icon={<Share2 size={12} />}
      label={props.label ?? "OTLP"}
      className={props.className}
      onDone={props.onDone}
    />
  );
}
