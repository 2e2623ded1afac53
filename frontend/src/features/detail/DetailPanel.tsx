// The selected pair beside the timeline: header, metadata, the JSON of the
// request and response, and the outcome of a replay.
import { useMemo, useRef, type ReactNode } from "react";
import { ClipboardCopy, Code, GitCompare, X } from "lucide-react";
import { ExportTraceButton } from "../../exports/views/ExportButtons";
import { pairRecords, pairTraceName } from "../../exports/traceFile";
import type { PairStatus, ReplayResult, TracePair } from "../../model/trace";
import { formatFull } from "../../ui/format";
import { copyJson, JsonSection, OpenStatesProvider, type OpenStates } from "./JsonTree";
import { jsonRpcRequest, pairCopy, pairErrorJson } from "./copy";
import { formatBytes, readJsonField } from "./json";
import { ReplayButton } from "./ReplayButton";

export const statusClass: Record<PairStatus, string> = {
  "in-flight": "text-accent",
  done: "text-ok",
  slow: "text-warn",
  error: "text-error",
  notification: "text-muted",
};

export interface DetailPanelProps {
  pair: TracePair | null;
  onClose: () => void;
  onCompare?: (pair: TracePair) => void;
  onReplay?: () => void;
  isReplaying?: boolean;
  replayResult?: ReplayResult;
  searchTerm?: string;
}

/** The whole size of the pair's largest message whose record was cut, if one was. */
function cutSize(p: TracePair): number | undefined {
  const sizes = [p.req.truncated_from, p.resp?.truncated_from].filter((n): n is number => typeof n === "number");
  return sizes.length ? Math.max(...sizes) : undefined;
}

/** Why a call has no Replay: the back end sends again only what an HTTP intercept captured, with what it kept of it. */
export function noReplayText(transport: string): string {
  const how = transport === "stdio" ? "this one came over stdio" : "this one has no captured request to send";
  return "No Replay: only calls captured by an HTTP intercept can be sent again (" + how + ").";
}

const headerBtn = "inline-flex h-6 w-6 items-center justify-center rounded text-gray-400 hover:bg-muted/60 hover:text-gray-100";

export function DetailPanel(props: DetailPanelProps) {
  const { pair, replayResult, searchTerm } = props;
  // Kept for as long as the panel is shown, whichever pair it shows.
  const openStates = useRef<OpenStates>(new Map()).current;
  const params = useMemo(() => readJsonField(pair?.req.params_json), [pair?.req.params_json]);
  const result = useMemo(() => readJsonField(pair?.resp?.result_json), [pair?.resp?.result_json]);
  const errorText = pair ? pairErrorJson(pair) : null;
  const error = useMemo(() => readJsonField(errorText), [errorText]);
  const replayed = useMemo(() => readJsonField(replayResult?.result_json), [replayResult?.result_json]);
  const replayError = useMemo(() => readJsonField(replayResult?.error_json), [replayResult?.error_json]);

  if (!pair) {
    return <div className="flex h-full items-center justify-center text-xs text-gray-500">Click a trace to inspect</div>;
  }
  const q = pair.req;
  const cutFrom = cutSize(pair);
  const cls = statusClass[pair.status] ?? "text-gray-300";
  const hasReqId = q.req_id !== null && q.req_id !== undefined;
  const grid: [string, ReactNode][] = [
    ["session", q.session_id],
    ["transport", q.transport],
    ["direction", q.direction],
    ["status", <span className={cls}>{pair.status}</span>],
    ["time", formatFull(q.ts)],
  ];
  return (
    <OpenStatesProvider states={openStates}>
      <div className="flex h-full flex-col overflow-hidden border-l border-muted bg-surface" data-testid="detail-panel">
        <div className="flex items-center gap-2 border-b border-muted px-3 py-2" data-testid="detail-header">
          <span className={`min-w-0 truncate font-mono text-xs font-bold ${cls}`} data-testid="detail-method">
            {q.method ?? "(response)"}
          </span>
          {pair.latency_ms !== undefined ? (
            <span className="shrink-0 font-mono text-[10px] text-gray-400" data-testid="detail-latency">
              {pair.latency_ms.toFixed(1) + "ms"}
            </span>
          ) : null}
          <div className="ml-auto flex shrink-0 items-center gap-1">
            {props.onReplay && hasReqId ? (
              <ReplayButton isReplaying={props.isReplaying ?? false} hasResult={replayResult !== undefined} onReplay={props.onReplay} />
            ) : null}
            {props.onCompare && pair.resp ? (
              <button type="button" className={headerBtn} title="Compare (diff view)" onClick={() => props.onCompare?.(pair)}>
                <GitCompare size={12} />
              </button>
            ) : null}
            <ExportTraceButton traces={pairRecords(pair)} filename={pairTraceName(pair)} label="Export" />
            <button type="button" className={headerBtn} title="Copy as JSON-RPC request" onClick={() => copyJson(jsonRpcRequest(pair))}>
              <Code size={12} />
            </button>
            <button type="button" className={headerBtn} title="Copy all" onClick={() => copyJson(pairCopy(pair))}>
              <ClipboardCopy size={12} />
            </button>
            <button type="button" className={headerBtn} title="Close" onClick={props.onClose}>
              <X size={12} />
            </button>
          </div>
        </div>
        {props.onReplay && !hasReqId && q.method ? (
          <div className="border-b border-muted px-3 py-1 text-[10px] text-gray-500" data-testid="replay-unavailable">
            {noReplayText(q.transport)}
          </div>
        ) : null}
        <div className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5 border-b border-muted px-3 py-2 font-mono text-[11px]" data-testid="detail-grid">
          {grid.map(([name, value]) => (
            <div key={name} className="contents">
              <span className="text-gray-500">{name}</span>
              <span className="min-w-0 truncate text-gray-200">{value}</span>
            </div>
          ))}
        </div>
        {cutFrom !== undefined ? (
          <div className="border-b border-muted px-3 py-1 text-[10px] text-yellow-300" data-testid="detail-cut">
            {"Payload cut: the message was " + formatBytes(cutFrom) + " (" + cutFrom.toLocaleString("en") + " bytes); its record keeps the first 16 MiB, so its text ends early"}
          </div>
        ) : null}
        <div className="min-h-0 flex-1 overflow-auto px-3 py-2">
          <JsonSection label="params" field={params} searchTerm={searchTerm} source={q.params_json} />
          <JsonSection label="result" field={result} searchTerm={searchTerm} source={pair.resp?.result_json} />
          <JsonSection label="error" field={error} searchTerm={searchTerm} source={errorText} />
          {replayResult ? (
            <>
              <hr className="my-2 border-muted" />
              <JsonSection label={"replay result (" + replayResult.latency_ms.toFixed(1) + "ms)"} field={replayed} searchTerm={searchTerm} source={replayResult.result_json} />
              <JsonSection label="replay error" field={replayError} searchTerm={searchTerm} source={replayResult.error_json} />
            </>
          ) : null}
        </div>
      </div>
    </OpenStatesProvider>
  );
}
