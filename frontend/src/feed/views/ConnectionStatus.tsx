// The header's feed status: which feed the timeline shows, and whether it is live.
import { RefreshCw } from "lucide-react";
import { teamHost } from "../teamHost";

export function ConnectionStatus(props: {
  connected: boolean;
  count: number;
  onReconnect: () => void;
  aggregatorUrl?: string | null;
  /** serve's store refuses records: the feed is up, but nothing it shows is kept. */
  storeRefusal?: { error: string; lost: number } | null;
}) {
  const host = props.aggregatorUrl ? teamHost(props.aggregatorUrl) : null;
  const refused = props.connected && props.storeRefusal ? props.storeRefusal : null;
  return (
    <div className="flex items-center gap-2 font-mono text-[11px]" data-testid="connection-status">
      {host !== null ? (
        <span
          className="rounded border border-accent/40 bg-accent/10 px-1.5 py-0.5 text-accent"
          title={
            "Timeline is showing the Team aggregator at " +
            host +
            ". Local Test Pipeline / scan / inspect actions go to the local sidecar and appear in Local mode — clear the Aggregator URL in Settings to view them."
          }
        >
          {"Team · " + host}
        </span>
      ) : (
        <span
          className="rounded border border-muted px-1.5 py-0.5 text-gray-400"
          title="Showing the local sidecar timeline (Test Pipeline, scan, and manual inspect actions appear here)."
        >
          Local
        </span>
      )}
      <span
        className={`inline-block h-2 w-2 rounded-full ${refused ? "bg-warn" : props.connected ? "animate-pulse-dot bg-ok" : "bg-error"}`}
        data-connected={props.connected}
        data-storing={refused === null}
      />
      {refused ? (
        <span className="text-warn" title={"Captured records are not being stored: " + refused.error}>
          Not storing: <b>{refused.lost}</b> lost
        </span>
      ) : props.connected ? (
        <span className="text-gray-400">
          Live: <b className="text-gray-100">{props.count}</b> traces
        </span>
      ) : (
        <>
          <span className="text-gray-400">Reconnecting…</span>
          <button
            type="button"
            title="Reconnect now"
            className="inline-flex items-center gap-1 rounded border border-muted px-1.5 py-0.5 text-gray-300 hover:border-accent hover:text-accent"
            onClick={props.onReconnect}
          >
            <RefreshCw size={10} />
            Reconnect
          </button>
        </>
      )}
    </div>
  );
}
