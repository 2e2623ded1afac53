// The Clients tab's left column: the scan and its summary, Trace All or Stop
// All, and the project folders the scan also reads.
import { useStore } from "../../../store/createStore";
import { Spinner } from "../shared/widgets";
import { isTraceable, plural } from "./bulk";
import type { ClientsTabStore } from "./clients";
import { ProjectFolders } from "./ProjectFolders";
import { foundCount, listedServers, type ClientsState } from "./state";

const all = (s: ClientsState) => s;

export function ScanColumn({ store, wsPort }: { store: ClientsTabStore; wsPort: number }) {
  const state = useStore(store, all);
  const { scanning, scanMs, folders, active, bulkBusy } = state;
  const httpCount = listedServers(state).filter(isTraceable).length;
  return (
    <div className="sticky top-0 w-52 shrink-0 space-y-2 self-start">
      <div className="flex items-center gap-2">
        <button
          type="button"
          disabled={scanning}
          className="flex items-center gap-1.5 rounded border border-accent/50 px-2 py-0.5 text-accent hover:bg-accent/10 disabled:opacity-50"
          onClick={() => void store.scan(wsPort)}
        >
          {scanning ? (
            <>
              <Spinner /> Scanning…
            </>
          ) : (
            "Scan clients"
          )}
        </button>
        {scanMs !== null && !scanning ? (
          <span className="text-[10px] text-gray-500" data-testid="clients-scan-summary">
            {foundCount(state)} found · {scanMs}ms
          </span>
        ) : null}
      </div>
      {active.size > 0 ? (
        <button
          type="button"
          disabled={bulkBusy}
          title="Stop every active proxy and revert each patched config"
          className="rounded border border-red-800 px-2 py-0.5 text-red-400 hover:bg-red-950/40 disabled:opacity-50"
          onClick={() => void store.stopAll()}
        >
          {bulkBusy ? "Working…" : `Stop All (${active.size})`}
        </button>
      ) : (
        <button
          type="button"
          disabled={bulkBusy || httpCount === 0}
          title={httpCount === 0 ? "Scan clients first — no HTTP servers found" : `Start a proxy for all ${httpCount} HTTP ${plural(httpCount, "server")}`}
          className="rounded border border-cyan-800 px-2 py-0.5 text-cyan-400 hover:bg-cyan-950/40 disabled:opacity-50"
          onClick={() => void store.traceAll(wsPort)}
        >
          {bulkBusy ? "Tracing…" : "Trace All" + (httpCount > 0 ? ` (${httpCount})` : "")}
        </button>
      )}
      <div className="rounded border border-muted p-2">
        <div className="text-[10px] font-semibold text-gray-300">Project folders</div>
        <div className="mb-1 text-[9px] text-gray-500">
          Add folders containing <code className="font-mono">.mcp.json</code> or <code className="font-mono">.claude/settings.json</code>
        </div>
        <ProjectFolders folders={folders} onAdd={() => void store.addFolder()} onChange={store.changeFolders} />
      </div>
    </div>
  );
}
