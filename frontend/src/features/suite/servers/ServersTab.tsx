// The Servers tab: MCP servers running over HTTP on this machine, the user's
// external servers, a typed stdio command, and the tool runner for the one selected.
import { useState, type KeyboardEvent } from "react";
import type { ManualServer } from "../../../bridge/commands";
import { useOwnStore, useStore } from "../../../store/createStore";
import { addServerError, createServerListStore, externalServer, manualStdioServer, type Probe, type ServerListState } from "./serverList";
import { ServerRow, SourceBadge } from "../shared/ServerRow";
import { matches, type ScannedServer } from "../shared/servers";
import { ToolRunner } from "../runner/ToolRunner";
import { FilterField, Spinner, textField } from "../shared/widgets";

const all = (s: ServerListState) => s;

export function AddExternalServer(props: { servers: readonly ManualServer[]; onAdd: (m: ManualServer) => void }) {
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const add = () => {
    const n = name.trim();
    const u = url.trim();
    const err = addServerError(props.servers, n, u);
    if (err) {
      setError(err);
      return;
    }
    const k = key.trim();
    props.onAdd(k ? { name: n, url: u, api_key: k } : { name: n, url: u });
    setName("");
    setUrl("");
    setKey("");
    setError(null);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") add();
  };
  return (
    <div className="space-y-1">
      <div className="text-[10px] font-semibold text-gray-300">Add external MCP</div>
      <div className="text-[9px] text-gray-500">
        Add any HTTP MCP server not in a config file — e.g. a cloud or SaaS endpoint. Auth headers are forwarded transparently; they
        will appear in trace logs.
      </div>
      <input
        className={textField}
        placeholder="label (e.g. trader-dev)"
        value={name}
        onKeyDown={onKey}
        onChange={(e) => {
          setName(e.target.value);
          setError(null);
        }}
      />
      <div className="flex gap-1">
        <input
          className={textField}
          placeholder="https://api.example.com/mcp"
          value={url}
          onKeyDown={onKey}
          onChange={(e) => {
            setUrl(e.target.value);
            setError(null);
          }}
        />
        <button type="button" className="rounded border border-muted px-2 text-[10px] text-gray-300 hover:text-accent" onClick={add}>
          Add
        </button>
      </div>
      <input className={textField} type="password" placeholder="API key (optional)" value={key} onKeyDown={onKey} onChange={(e) => setKey(e.target.value)} />
      {error ? <div className="font-mono text-[10px] text-error">{error}</div> : null}
    </div>
  );
}

export function ManualStdioInput(props: { onSelect: (s: ScannedServer) => void }) {
  const [text, setText] = useState("");
  const go = () => {
    if (text.trim()) props.onSelect(manualStdioServer(text));
  };
  return (
    <div className="flex gap-1">
      <input
        className={textField}
        placeholder="command..."
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") go();
        }}
      />
      <button type="button" className="rounded border border-muted px-2 text-[10px] text-gray-300 hover:text-accent" onClick={go}>
        Go
      </button>
    </div>
  );
}

export interface ServerListProps {
  wsPort: number;
  selected: ScannedServer | null;
  onSelect: (s: ScannedServer) => void;
  onQuickProxy: (url: string) => void;
}

export function ServerList({ wsPort, selected, onSelect, onQuickProxy }: ServerListProps) {
  const store = useOwnStore(createServerListStore);
  const { scan, probes, external } = useStore(store, all);
  const [offlineOpen, setOfflineOpen] = useState(false);
  const [filter, setFilter] = useState("");

  const f = filter.toLowerCase();
  const done = scan.kind === "done" ? scan.servers : [];
  const shownName = (s: ScannedServer) => {
    const p = probes.get(s.id);
    return (p?.kind === "ok" ? p.name : undefined) ?? s.name;
  };
  const running = done.filter((s) => probes.get(s.id)?.kind === "ok").sort((a, b) => shownName(a).localeCompare(shownName(b)));
  const connecting = done.filter((s) => probes.get(s.id)?.kind === "probing");
  const offline = done.filter((s) => probes.get(s.id)?.kind === "error");
  const runningShown = running.filter((s) => matches(f, shownName(s), s.url));
  const connectingShown = connecting.filter((s) => matches(f, s.name, s.url));
  const offlineShown = offline.filter((s) => matches(f, s.name, s.url));
  const externalShown = external.map(externalServer).filter((s) => matches(f, s.name, s.url));

  return (
    <div className="flex flex-col gap-2 text-[11px]">
      <div className="flex items-center gap-2">
        <button
          type="button"
          disabled={scan.kind === "scanning"}
          className="flex items-center gap-1.5 rounded border border-accent/50 px-2 py-0.5 text-accent hover:bg-accent/10 disabled:opacity-50"
          onClick={() => void store.scan(wsPort)}
        >
          {scan.kind === "scanning" ? (
            <>
              <Spinner /> Scanning…
            </>
          ) : (
            "Scan servers"
          )}
        </button>
        {scan.kind === "done" ? (
          <span className="text-[10px] text-gray-500" data-testid="servers-scan-summary">
            {running.length} up · {scan.ms}ms
          </span>
        ) : null}
        {connecting.length > 0 ? (
          <span className="flex items-center gap-1 text-[10px] text-gray-500">
            <Spinner small /> {connecting.length}…
          </span>
        ) : null}
      </div>
      <FilterField value={filter} onChange={setFilter} />
      {scan.kind === "error" ? <div className="font-mono text-[10px] text-error">{scan.message}</div> : null}
      {scan.kind === "done" && scan.servers.length === 0 ? <div className="text-gray-500">No HTTP servers found</div> : null}
      {scan.kind === "done" ? (
        <div className="max-h-[14rem] space-y-1 overflow-y-auto" data-testid="probed-servers">
          {runningShown.length > 0 ? (
            <div>
              <div className="mb-0.5 flex items-center gap-1.5">
                <SourceBadge source="http_probe" label="Running MCP" />
                <span className="text-[10px] text-gray-500">{runningShown.length}</span>
              </div>
              {runningShown.map((s) => {
                const p = probes.get(s.id) as Extract<Probe, { kind: "ok" }>;
                return (
                  <ServerRow
                    key={s.id}
                    server={s}
                    discoveredName={p.name ?? s.name}
                    toolCount={p.toolCount}
                    selected={selected?.id === s.id}
                    httpIntercepting={false}
                    onSelect={onSelect}
                    onQuickProxy={s.url ? () => onQuickProxy(s.url!) : undefined}
                  />
                );
              })}
            </div>
          ) : null}
          {connectingShown.length > 0 ? (
            <div>
              <div className="mb-0.5 flex items-center gap-1.5 text-[10px] text-gray-500">
                <Spinner small /> Connecting…
              </div>
              <div className="opacity-50">
                {connectingShown.map((s) => (
                  <ServerRow key={s.id} server={s} selected={selected?.id === s.id} httpIntercepting={false} onSelect={onSelect} />
                ))}
              </div>
            </div>
          ) : null}
          {offlineShown.length > 0 ? (
            <div>
              <button type="button" className="flex items-center gap-1.5 text-[10px] text-gray-500" onClick={() => setOfflineOpen((o) => !o)}>
                <span className="text-red-900">●</span>
                Offline ({offlineShown.length}) {offlineOpen ? "▴" : "▾"}
              </button>
              {offlineOpen
                ? offlineShown.map((s) => {
                    const p = probes.get(s.id) as Extract<Probe, { kind: "error" }>;
                    return (
                      <div key={s.id} className="group/offline relative">
                        <ServerRow server={s} selected={selected?.id === s.id} httpIntercepting={false} onSelect={onSelect} />
                        <div className="absolute top-full left-2 z-10 hidden max-w-[16rem] rounded border border-red-800 bg-red-950 px-2 py-1 font-mono text-[10px] text-red-300 group-hover/offline:block">
                          {p.text || "Unreachable"}
                        </div>
                      </div>
                    );
                  })
                : null}
            </div>
          ) : null}
        </div>
      ) : null}
      {externalShown.length > 0 ? (
        <div className="max-h-[8rem] overflow-y-auto" data-testid="external-servers">
          <div className="mb-0.5 flex items-center gap-1.5">
            <SourceBadge source="manual" label="External" />
            <span className="text-[10px] text-gray-500">{externalShown.length}</span>
          </div>
          {externalShown.map((s) => (
            <ServerRow
              key={s.id}
              server={s}
              selected={selected?.id === s.id}
              httpIntercepting={false}
              onSelect={onSelect}
              onQuickProxy={s.url ? () => onQuickProxy(s.url!) : undefined}
              onRemove={() => store.removeExternal(s.name)}
            />
          ))}
        </div>
      ) : null}
      <div className="border-t border-muted pt-2">
        <div className="mb-1 text-[9px] tracking-wider text-gray-500 uppercase">Add external server</div>
        <AddExternalServer servers={external} onAdd={store.addExternal} />
      </div>
      <div className="border-t border-muted pt-2">
        <div className="mb-1 text-[9px] tracking-wider text-gray-500 uppercase">Manual stdio</div>
        <ManualStdioInput onSelect={onSelect} />
      </div>
    </div>
  );
}

function WhatIsThis() {
  return (
    <div className="max-w-xl space-y-2 p-4 text-[11px] text-gray-400">
      <div className="text-xs font-semibold text-gray-200">What is this?</div>
      <p>
        <b className="text-gray-200">MCP</b> (Model Context Protocol) is how AI tools like Claude connect to external services — files, databases, web
        search, APIs, and more. Each connection is an <b className="text-gray-200">MCP server</b> that exposes a list of tools.
      </p>
      <p>
        This panel lets you <b className="text-gray-200">discover, inspect, and call</b> any MCP server on your machine — directly, without needing to go
        through Claude.
      </p>
      <p className="text-gray-500">
        Click <b>Scan servers</b> on the left to find servers already configured in Claude Desktop, Claude Code, Cursor, or VS Code. Or type a server
        command manually and press <b>Go</b>.
      </p>
    </div>
  );
}

export function ServersTab(props: { wsPort: number; onQuickProxy: (url: string) => void }) {
  const [selected, setSelected] = useState<ScannedServer | null>(null);
  return (
    <div className="flex min-h-0 gap-0">
      <div className="w-72 shrink-0 p-3">
        <ServerList wsPort={props.wsPort} selected={selected} onSelect={setSelected} onQuickProxy={props.onQuickProxy} />
      </div>
      <div className="w-px shrink-0 bg-muted" />
      {selected ? (
        <ToolRunner key={selected.id} server={selected} wsPort={props.wsPort} onDisconnect={() => setSelected(null)} />
      ) : (
        <WhatIsThis />
      )}
    </div>
  );
}
