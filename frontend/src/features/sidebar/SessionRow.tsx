// One session in the sidebar: its name (label or short id), its record
// count, renaming in place and its actions.
import { useMemo, useState, type KeyboardEvent } from "react";
import { EllipsisVertical, Pencil, Trash2 } from "lucide-react";
import { ExportTraceButton, OtlpExportButton } from "../../exports/views/ExportButtons";
import { sessionOtlpName, sessionTraceName } from "../../exports/traceFile";
import type { TraceRecord } from "../../model/trace";
import { useApp } from "../../store/state";
import { tip } from "../../ui/Tip";

export interface SessionRowProps {
  sid: string;
  count: number;
  active: boolean;
  label?: string;
  onSelect: () => void;
  onLabelChange: (text: string) => void;
  onDelete: () => void;
  /** The session's records; read only while the actions list is open. */
  traces?: () => readonly TraceRecord[];
}

const actionClass = "flex w-full items-center gap-1.5 rounded px-2 py-1 text-left text-[11px] text-gray-300 hover:bg-muted/60";

export function SessionRow(props: SessionRowProps) {
  const { sid, label } = props;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [actions, setActions] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const startRename = () => {
    setActions(false);
    setConfirming(false);
    setText(label ?? "");
    setEditing(true);
  };
  const commit = () => {
    if (!editing) return;
    setEditing(false);
    props.onLabelChange(text);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") commit();
    else if (e.key === "Escape") setEditing(false);
  };

  return (
    <div data-session={sid}>
      <div
        className={`group flex items-center gap-1 rounded px-2 py-1 font-mono text-[11px] ${
          props.active ? "bg-accent/15 text-accent" : "text-gray-300 hover:bg-white/5"
        }`}
      >
        {editing ? (
          <input
            autoFocus
            className="min-w-0 flex-1 rounded border border-muted bg-bg px-1 text-[11px] text-gray-100 outline-none focus:border-accent"
            value={text}
            placeholder={sid.slice(0, 8)}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKey}
            onBlur={commit}
            onClick={(e) => e.stopPropagation()}
            aria-label="Session name"
          />
        ) : (
          <button
            type="button"
            className="min-w-0 flex-1 truncate text-left"
            {...tip(sid + "\nDouble-click to rename, or ⋮ for actions")}
            onClick={props.onSelect}
            onDoubleClick={startRename}
          >
            {label || sid.slice(0, 8)}
          </button>
        )}
        <span className="shrink-0 text-gray-500">{props.count}</span>
        <button
          type="button"
          {...tip("Session actions")}
          aria-label="Session actions"
          aria-expanded={actions}
          className={`shrink-0 text-gray-500 hover:text-gray-200 focus:opacity-100 ${actions ? "opacity-100" : "opacity-0 group-hover:opacity-100"}`}
          onClick={(e) => {
            e.stopPropagation();
            setActions((a) => !a);
            setConfirming(false);
          }}
        >
          <EllipsisVertical size={12} />
        </button>
      </div>
      {actions ? (
        <div className="ml-3 border-l border-muted pl-1" data-testid="session-actions">
          <button type="button" className={actionClass} onClick={startRename}>
            <Pencil size={11} />
            Rename
          </button>
          <SessionExports sid={sid} traces={props.traces} onDone={() => setActions(false)} />
          {confirming ? (
            <div className="flex items-center gap-2 px-2 py-1 text-[11px]">
              <span className="text-gray-300">Delete?</span>
              <button
                type="button"
                className="text-error hover:underline"
                onClick={() => {
                  setActions(false);
                  setConfirming(false);
                  props.onDelete();
                }}
              >
                Yes
              </button>
              <button type="button" className="text-gray-400 hover:underline" onClick={() => setConfirming(false)}>
                No
              </button>
            </div>
          ) : (
            <button type="button" className={actionClass} onClick={() => setConfirming(true)}>
              <Trash2 size={11} />
              Delete
            </button>
          )}
        </div>
      ) : null}
    </div>
  );
}

/** The two exports of a session; its records are gathered only while they are shown. */
function SessionExports(props: { sid: string; traces?: () => readonly TraceRecord[]; onDone: () => void }) {
  const records = useApp((s) => (props.traces ? null : s.records));
  // The list grows in place: its stamp tells when it has.
  const stamp = useApp((s) => (props.traces ? 0 : s.recordsStamp));
  const { sid } = props;
  const traces = useMemo(
    () => (props.traces ? props.traces() : (records ?? []).filter((r) => r.session_id === sid)) as TraceRecord[],
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the stamp moves when the list grows in place
    [props, records, stamp, sid],
  );
  return (
    <>
      <ExportTraceButton traces={traces} filename={sessionTraceName(sid)} label="Export .mcp-trace" className={actionClass} onDone={props.onDone} />
      <OtlpExportButton traces={traces} defaultName={sessionOtlpName(sid)} label="Export OTLP" className={actionClass} onDone={props.onDone} />
    </>
  );
}
