import { useState } from "react";
import { Activity, ArrowRight, FilterX, Loader2, Play } from "lucide-react";
import { injectDemoTraces } from "./injectDemoTraces";

const btn =
  "inline-flex items-center gap-1.5 rounded border border-muted px-3 py-1.5 text-xs text-gray-200 hover:border-accent hover:text-accent disabled:opacity-50";

export function EmptyTimeline(props: { wsPort?: number; onOpenProxyPanel?: () => void }) {
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<string | null>(null);
  const runDemo = async () => {
    setOutcome(null);
    setRunning(true);
    try {
      setOutcome(await injectDemoTraces(props.wsPort!));
    } catch {
      setOutcome("Injection failed — is the app running?");
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center" data-testid="empty-timeline">
      <Activity size={28} className="text-muted" />
      <div className="text-sm font-semibold text-gray-200">No traces yet</div>
      <p className="max-w-md text-xs text-gray-400">
        Corvid captures MCP calls in real time. Set up a proxy to monitor your tools, or run a quick demo to see how it works.
      </p>
      <div className="flex gap-2">
        {props.wsPort ? (
          <button type="button" className={btn} disabled={running} onClick={runDemo}>
            {running ? <Loader2 size={12} className="animate-spin" /> : <Play size={12} />}
            {running ? "Running…" : "Try demo"}
          </button>
        ) : null}
        {props.onOpenProxyPanel ? (
          <button type="button" className={btn} onClick={props.onOpenProxyPanel}>
            <ArrowRight size={12} />
            Set up proxy
          </button>
        ) : null}
      </div>
      {outcome !== null ? (
        <div className="font-mono text-[11px] text-gray-400" data-testid="demo-outcome">
          {outcome}
        </div>
      ) : null}
    </div>
  );
}

export function NoMatches(props: { onClearFilter?: () => void }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center" data-testid="no-matches">
      <FilterX size={28} className="text-muted" />
      <div className="text-sm font-semibold text-gray-200">No traces match your filters</div>
      <p className="text-xs text-gray-400">Try adjusting or clearing your active filters</p>
      {props.onClearFilter ? (
        <button type="button" className={btn} onClick={props.onClearFilter}>
          Clear filters
        </button>
      ) : null}
    </div>
  );
}
