// The Clients tab: the MCP servers in the AI clients' configurations and in
// the project folders, grouped by client; HTTP intercepts of one server or of
// all of them; per-server API keys; the tool runner for the one selected.
import { useState, type ReactNode } from "react";
import { useOwnStore, useStore } from "../../../store/createStore";
import { ApiKeyEditor } from "./ApiKeyEditor";
import { createClientsStore, isTraceable, keyName, listedServers, plural, type ClientsState } from "./clients";
import { ProjectFolders } from "./ProjectFolders";
import { ServerRow, SourceBadge } from "../shared/ServerRow";
import { groupBySource, isLoopbackHttp, matches, serverKey, withStoredKey, type ScannedServer, type SourceGroup } from "../shared/servers";
import { ToolRunner } from "../runner/ToolRunner";
import { FilterField, Spinner } from "../shared/widgets";

const all = (s: ClientsState) => s;

export function ClientsTab({ wsPort }: { wsPort: number }) {
  const store = useOwnStore(createClientsStore);
  const state = useStore(store, all);
  const { scanning, scanMs, scanError, configServers, folderServers, interceptedFound, selection, folders, apiKeys, active, messages, bulkBusy, bulkMessage } =
    state;
  const [filter, setFilter] = useState("");

  const configGroups = groupBySource(configServers);
  const folderGroups = groupBySource(folderServers);
  const grouped = listedServers(state);
  const httpCount = grouped.filter(isTraceable).length;
  const toggle = (s: ScannedServer) => store.toggle(s, wsPort);

  const f = filter.toLowerCase();
  const shown = (list: ScannedServer[]) => list.filter((s) => matches(f, s.name, s.url)).map((s) => withStoredKey(s, apiKeys));
  const select = (fromFolder: boolean) => (s: ScannedServer) => store.select(s, fromFolder);
  const selectedId = selection?.server.id;
  const foundCount = grouped.length + interceptedFound.length;
  const foundShown = shown(interceptedFound);

  const group = (source: string, g: SourceGroup, fromFolder: boolean): ReactNode => {
    const entries = shown(g.entries);
    if (entries.length === 0) return null;
    return (
      <div key={(fromFolder ? "folder:" : "config:") + source} data-group={source}>
        <div className="mb-0.5 flex items-center gap-1.5">
          <SourceBadge source={fromFolder ? "project_folder" : source} label={g.label} />
          <span className="text-[10px] text-gray-500">{entries.length}</span>
        </div>
        {entries.map((s) => {
          const http = s.type === "http";
          return (
            <div key={s.id}>
              <ServerRow
                server={s}
                selected={selectedId === s.id}
                httpIntercepting={active.has(serverKey(s))}
                onSelect={select(fromFolder)}
                onHttpIntercept={http && s.url ? () => toggle(s) : undefined}
              />
              {http ? <ApiKeyEditor value={apiKeys[s.id] ?? ""} onChange={(t) => store.changeKey(s.id, t)} /> : null}
            </div>
          );
        })}
      </div>
    );
  };

  return (
    <div className="flex flex-col gap-1 p-3 text-[11px]">
      {[...active].map(([key, e]) => (
        <div key={key} data-testid="active-intercept">
          <div className="flex items-center gap-1.5 text-cyan-300">
            <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-cyan-400" />
            <span title={key}>{e.server_name}</span>
            <span>→</span>
            <span className="font-mono">{e.proxy_url}</span>
            <span className="min-w-0 flex-1 truncate text-cyan-500">{messages.get(key) ?? ""}</span>
            <button type="button" title="Stop intercept and revert config" className="hover:text-error" onClick={() => void store.stop(key)}>
              ✕
            </button>
          </div>
          {isLoopbackHttp(e.original_url) ? null : (
            <div className="text-[10px] text-amber-400">⚠ External server — auth headers (Bearer tokens, API keys) are visible in traces</div>
          )}
        </div>
      ))}
      {[...messages]
        .filter(([key]) => !active.has(key))
        .map(([key, text]) => (
          <div key={key} className="flex items-center gap-1.5 text-[10px] text-gray-400" title={key} data-testid="intercept-message">
            <span className="min-w-0 flex-1 truncate">
              {keyName(key)}: {text}
            </span>
            <button
              type="button"
              className="hover:text-gray-200"
              onClick={() => store.dismissMessage(key)}
            >
              ✕
            </button>
          </div>
        ))}
      {bulkMessage ? (
        <div className="flex items-center gap-1.5 text-[10px] text-cyan-300" data-testid="bulk-message">
          <span className="min-w-0 flex-1">{bulkMessage}</span>
          <button type="button" className="hover:text-gray-200" onClick={store.dismissBulkMessage}>
            ✕
          </button>
        </div>
      ) : null}
      <div className="flex min-h-0 gap-3">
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
                {foundCount} found · {scanMs}ms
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
        <div className={`min-w-0 space-y-2 ${selection ? "w-72 shrink-0" : "flex-1"}`}>
          <FilterField value={filter} onChange={setFilter} />
          {scanError ? <div className="font-mono text-[10px] text-error">{scanError}</div> : null}
          {scanMs !== null && !scanError && foundCount === 0 ? <div className="text-gray-500">No client configs found</div> : null}
          {scanMs === null && !scanning ? (
            <div className="space-y-1 text-[10px] text-gray-400">
              <p>
                Scans MCP client config files — <b>Claude Desktop</b>, <b>Claude Code</b>, <b>Cursor</b>, <b>VS Code</b> — and any project folders added
                on the left.
              </p>
              <p>&nbsp;</p>
              <p>
                HTTP servers show a <span className="font-mono text-cyan-400">◉</span> button. Clicking it starts a dedicated proxy and patches the config URL —
                then <b>restart your AI client</b> to route traffic through the corvid.
              </p>
            </div>
          ) : null}
          {foundShown.length > 0 ? (
            <div data-group="corvid">
              <div className="mb-0.5 flex items-center gap-1.5">
                <span className="rounded border border-cyan-800/50 bg-cyan-950/40 px-1.5 py-px text-[9px] font-medium text-cyan-400">Corvid</span>
                <span className="text-[10px] text-gray-500">{foundShown.length}</span>
              </div>
              {foundShown.map((s) => (
                <ServerRow
                  key={s.id}
                  server={s}
                  selected={selectedId === s.id}
                  httpIntercepting={active.has(serverKey(s))}
                  onSelect={select(false)}
                  onHttpIntercept={s.url ? () => toggle(s) : undefined}
                />
              ))}
            </div>
          ) : null}
          {[...configGroups].map(([source, g]) => group(source, g, false))}
          {[...folderGroups].map(([source, g]) => group(source, g, true))}
        </div>
        {selection ? (
          <div className="flex min-w-0 flex-1 border-l border-muted">
            <ToolRunner
              key={selection.server.id + "\u0000" + (selection.server.api_key ?? "")}
              server={selection.server}
              wsPort={wsPort}
              askBeforeRun={selection.fromFolder && selection.server.type === "stdio"}
              onDisconnect={() => store.select(null)}
            />
          </div>
        ) : null}
      </div>
    </div>
  );
}
