// How well the stored traffic follows JSON-RPC 2.0 and MCP, as the sidecar
// checks it, for one stored session or for all of them.
import { AlertCircle, CheckCircle2, Info, Loader2 } from "lucide-react";
import { displayName, type Labels } from "../../model/labels";
import { useOwnStore, useStore } from "../../store/createStore";
import { DialogPanel } from "../../ui/Panel";
import { createConformanceCheck } from "./check";
import { ALL_SESSIONS, counted, type ConformanceReport, type Finding } from "./report";

export interface ConformanceModalProps {
  labels: Labels;
  onClose: () => void;
}

export function ConformanceModal(props: ConformanceModalProps) {
  const { labels } = props;
  const c = useOwnStore(createConformanceCheck);
  const { sessions, selected, report, error, checking } = useStore(c.store, (s) => s);
  return (
    <DialogPanel
      label="Conformance"
      maxWidth={768}
      onClose={props.onClose}
      header={
        <>
          <span className="text-sm font-semibold text-gray-100">Conformance</span>
          {sessions !== null ? (
            <select
              className="max-w-[200px] rounded border border-muted bg-bg px-1 py-0.5 font-mono text-[11px] text-gray-200"
              value={selected}
              onChange={(e) => c.select(e.target.value)}
              aria-label="Session"
            >
              <option value={ALL_SESSIONS}>All sessions</option>
              {sessions.map((sid) => (
                <option key={sid} value={sid}>
                  {displayName(labels, sid)}
                </option>
              ))}
            </select>
          ) : null}
        </>
      }
    >
      <div data-testid="conformance-body">
        {sessions === null || checking ? (
          <div className="flex items-center text-xs text-gray-400">
            <Loader2 size={12} className="animate-spin" /> Checking…
          </div>
        ) : report ? (
          <ReportView report={report} labels={labels} />
        ) : (
          <div className="text-xs text-gray-400">
            <div>Conformance check unavailable (no trace database).</div>
            {error ? (
              <div className="mt-1 font-mono text-[10px] text-gray-500" data-testid="conformance-error">
                {error}
              </div>
            ) : null}
          </div>
        )}
      </div>
    </DialogPanel>
  );
}

function ReportView({ report, labels }: { report: ConformanceReport; labels: Labels }) {
  return (
    <div className="text-xs">
      <div className="mb-2 flex items-center gap-3" data-testid="conformance-summary">
        {report.passed ? (
          <span className="flex items-center text-ok">
            <CheckCircle2 size={13} /> Passed — no errors
          </span>
        ) : (
          <span className="flex items-center gap-1 text-error">
            <AlertCircle size={13} />
            {counted(report.error_count, "error")}
          </span>
        )}
        <span className="text-gray-400">{counted(report.warning_count, "warning")}</span>
        <span className="text-[10px] text-gray-600">{counted(report.findings.length, "finding")}</span>
      </div>
      {report.skipped > 0 ? (
        <div className="mb-2 text-[11px] text-gray-400" data-testid="conformance-skipped">
          {counted(report.skipped, "injected/imported message") +
            " not checked — only real proxied captures carry the raw JSON-RPC envelope conformance inspects."}
        </div>
      ) : null}
      {report.findings.length === 0 ? (
        <div className="flex items-center text-ok">
          <CheckCircle2 size={13} /> Clean — every captured message conforms to JSON-RPC 2.0 / MCP.
        </div>
      ) : (
        report.findings.map((f, i) => <FindingBox key={i} finding={f} labels={labels} />)
      )}
    </div>
  );
}

function FindingBox({ finding: f, labels }: { finding: Finding; labels: Labels }) {
  const error = f.severity === "error";
  const Icon = error ? AlertCircle : Info;
  const where = (f.session_id !== null ? "session " + displayName(labels, f.session_id) : "") + (f.trace_id !== null ? " · trace #" + String(f.trace_id) : "");
  return (
    <div
      className={`mb-2 flex gap-2 rounded border px-3 py-2 ${error ? "border-error/40 bg-error/10" : "border-warn/40 bg-warn/10"}`}
      data-severity={error ? "error" : "warning"}
    >
      <Icon size={13} className={`mt-0.5 shrink-0 ${error ? "text-error" : "text-warn"}`} />
      <div className="min-w-0">
        <div>
          <span className={`font-mono font-bold ${error ? "text-error" : "text-warn"}`}>{f.code}</span>{" "}
          <span className="text-gray-200">{f.message}</span>
        </div>
        <div className="mt-0.5 font-mono text-[10px] text-gray-500" data-testid="finding-where">
          {where}
        </div>
      </div>
    </div>
  );
}
