// The Clients tab's list: the filter, the scan's word when it found nothing or
// failed (or what a scan does, before the first), and the servers grouped by
// client, the folders' after; an intercepted server stays with its client.
import { useState, type ReactNode } from "react";
import { useStore } from "../../../store/createStore";
import { ServerRow, SourceBadge } from "../shared/ServerRow";
import { groupBySource, matches, serverKey, withStoredKey, type ScannedServer, type SourceGroup } from "../shared/servers";
import { FilterField } from "../shared/widgets";
import { ApiKeyEditor } from "./ApiKeyEditor";
import { proxyNote } from "./intercepts";
import type { ClientsTabStore } from "./clients";
import { foundCount, type ClientsState } from "./state";

const all = (s: ClientsState) => s;

export function ClientServerList({ store, wsPort }: { store: ClientsTabStore; wsPort: number }) {
  const state = useStore(store, all);
  const { scanning, scanMs, scanError, configServers, folderServers, selection, apiKeys, active } = state;
  const [filter, setFilter] = useState("");

  const configGroups = groupBySource(configServers);
  const folderGroups = groupBySource(folderServers);
  const toggle = (s: ScannedServer) => store.toggle(s, wsPort);

  const f = filter.toLowerCase();
  const shown = (list: ScannedServer[]) => list.filter((s) => matches(f, s.name, s.url)).map((s) => withStoredKey(s, apiKeys));
  const select = (fromFolder: boolean) => (s: ScannedServer) => store.select(s, fromFolder);
  const selectedId = selection?.server.id;
  const found = foundCount(state);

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
                proxyUrl={active.get(serverKey(s))?.proxy_url}
                proxyNote={proxyNote(active.get(serverKey(s)))}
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
    <div className={`min-w-0 space-y-2 ${selection ? "w-72 shrink-0" : "flex-1"}`}>
      <FilterField value={filter} onChange={setFilter} />
      {scanError ? <div className="font-mono text-[10px] text-error">{scanError}</div> : null}
      {scanMs !== null && !scanError && found === 0 ? <div className="text-gray-500">No client configs found</div> : null}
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
      {[...configGroups].map(([source, g]) => group(source, g, false))}
      {[...folderGroups].map(([source, g]) => group(source, g, true))}
    </div>
  );
}
