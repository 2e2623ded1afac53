// The Clients tab: the MCP servers in the AI clients' configurations and in
// the project folders, grouped by client; HTTP intercepts of one server or of
// all of them; per-server API keys; the tool runner for the one selected.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke } from "../../bridge";
import type { HttpInterceptEntry } from "../../bridge/commands";
import { ApiKeyEditor } from "./ApiKeyEditor";
import { ProjectFolders } from "./ProjectFolders";
import { ServerRow, SourceBadge } from "./ServerRow";
import { groupBySource, interceptKey, isLoopbackHttp, matches, serverKey, withStoredKey, type ScannedServer, type SourceGroup } from "./servers";
import { saveSettingsPatch, useSettingsCopy } from "./settings";
import { ToolRunner } from "./ToolRunner";
import { FilterField, Spinner } from "./widgets";

const plural = (n: number, word: string, many = word + "s") => (n === 1 ? word : many);

/** The port at the end of a proxy URL, 0 when it has none. */
export function proxyPort(url: string | null | undefined): number {
  const u = url ?? "";
  const i = u.lastIndexOf(":");
  if (i < 0) return 0;
  const m = /^\d+/.exec(u.slice(i + 1));
  return m ? Number(m[0]) : 0;
}

/** The server's name in an intercept key, for the lines of stored messages. */
export function keyName(key: string): string {
  const afterBar = key.slice(key.lastIndexOf("|") + 1);
  return afterBar.slice(afterBar.lastIndexOf(":") + 1);
}

interface Selection {
  server: ScannedServer;
  /** Found in a project folder: a stdio command runs only once the user agrees. */
  fromFolder: boolean;
}

export function ClientsTab({ wsPort }: { wsPort: number }) {
  const [scanning, setScanning] = useState(false);
  const [scanMs, setScanMs] = useState<number | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [configServers, setConfigServers] = useState<ScannedServer[]>([]);
  const [folderServers, setFolderServers] = useState<ScannedServer[]>([]);
  const [interceptedFound, setInterceptedFound] = useState<ScannedServer[]>([]);
  const [filter, setFilter] = useState("");
  const [selection, setSelection] = useState<Selection | null>(null);
  const [folders, setFolders] = useSettingsCopy((s) => s.scan_folders ?? []);
  const [apiKeys, setApiKeys] = useSettingsCopy((s) => s.server_api_keys ?? {});
  const [active, setActiveState] = useState<ReadonlyMap<string, HttpInterceptEntry>>(new Map());
  const [messages, setMessages] = useState<ReadonlyMap<string, string>>(new Map());
  const [bulkBusy, setBulkBusy] = useState(false);
  const [bulkMessage, setBulkMessage] = useState<string | null>(null);
  // The loops of Scan, Trace All and Stop All read the map as it is now.
  const activeRef = useRef(active);
  const setActive = (f: (m: ReadonlyMap<string, HttpInterceptEntry>) => ReadonlyMap<string, HttpInterceptEntry>) => {
    activeRef.current = f(activeRef.current);
    setActiveState(activeRef.current);
  };
  const setMessage = (key: string, text: string) => setMessages((m) => new Map(m).set(key, text));

  const refresh = async (): Promise<Set<string> | null> => {
    try {
      const list = await invoke("list_http_intercepts");
      const next = new Map<string, HttpInterceptEntry>();
      for (const e of list ?? []) next.set(interceptKey(e.source, e.config_path, e.server_name), e);
      setActive(() => next);
      return new Set(next.keys());
    } catch (e) {
      console.error("list_http_intercepts:", e);
      return null;
    }
  };

  useEffect(() => {
    void refresh();
    const t = setTimeout(() => void refresh(), 3000);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const start = async (server: ScannedServer): Promise<boolean> => {
    const key = serverKey(server);
    // A patched entry's url is its proxy's own address: its own server is the original.
    const url = (server.is_intercepted && server.original_url ? server.original_url : server.url) ?? "";
    try {
      const r = await invoke("http_intercept_start", {
        serverName: server.name,
        url,
        source: server.source,
        configPath: server.config_path ?? null,
        wsPort,
      });
      if (r.ok === true) {
        const entry: HttpInterceptEntry = {
          server_name: server.name,
          original_url: url,
          proxy_url: r.proxy_url ?? "",
          proxy_port: proxyPort(r.proxy_url),
          source: server.source,
          config_path: r.config_path,
          client_label: server.source_label,
        };
        setActive((m) => new Map(m).set(key, entry));
      }
      setMessage(key, r.message);
      return r.ok === true;
    } catch (e) {
      setMessage(key, errorText(e));
      return false;
    }
  };

  const stop = async (key: string) => {
    try {
      const r = await invoke("http_intercept_stop", { key });
      setActive((m) => {
        const n = new Map(m);
        n.delete(key);
        return n;
      });
      setMessage(key, r?.message);
    } catch (e) {
      console.error("http_intercept_stop:", e);
    }
  };

  const toggle = (server: ScannedServer) => {
    const key = serverKey(server);
    if (activeRef.current.has(key)) void stop(key);
    else void start(server);
  };

  const scan = async () => {
    setScanning(true);
    setScanError(null);
    try {
      const r = await invoke("mcp_scan", folders.length > 0 ? { folders } : {});
      if (r.ok === false) {
        setScanError(r.error ?? "Scan failed");
        return;
      }
      const config = r.config_servers ?? [];
      const folder = r.folder_servers ?? [];
      const found = [...config, ...folder].filter((s) => s.is_intercepted && s.original_url);
      setInterceptedFound(found);
      setConfigServers(config.filter((s) => !s.is_intercepted));
      setFolderServers(folder.filter((s) => !s.is_intercepted));
      setScanMs(r.scan_ms ?? 0);
      const listed = (await refresh()) ?? new Set<string>();
      for (const s of found) {
        if (!listed.has(serverKey(s))) await start({ ...s, url: s.original_url });
      }
    } catch (e) {
      setScanError(errorText(e));
    } finally {
      setScanning(false);
    }
  };

  const configGroups = groupBySource(configServers);
  const folderGroups = groupBySource(folderServers);
  const grouped = [...configServers, ...folderServers];
  const httpCount = grouped.filter((s) => s.type === "http" && s.url).length;

  const traceAll = async () => {
    setBulkBusy(true);
    setBulkMessage(null);
    try {
      const candidates = grouped.filter((s) => s.type === "http" && s.url && !activeRef.current.has(serverKey(s)));
      if (candidates.length === 0) {
        setBulkMessage("No new HTTP servers to trace.");
        return;
      }
      let n = 0;
      const labels: string[] = [];
      for (const s of candidates) {
        if (await start(s)) {
          n++;
          if (!labels.includes(s.source_label)) labels.push(s.source_label);
        }
      }
      setBulkMessage(
        n > 0
          ? `Traced ${n} HTTP ${plural(n, "server")} across ${labels.length} ${plural(labels.length, "client")} — restart ${labels.join(", ")} to route through the corvid.`
          : "Could not start any proxies — see per-server messages below.",
      );
    } finally {
      setBulkBusy(false);
    }
  };

  const stopAll = async () => {
    setBulkBusy(true);
    setBulkMessage(null);
    let k = 0;
    for (const key of [...activeRef.current.keys()]) {
      try {
        await invoke("http_intercept_stop", { key });
        k++;
        setActive((m) => {
          const n = new Map(m);
          n.delete(key);
          return n;
        });
      } catch (e) {
        console.error("stop-all:", e);
      }
    }
    await refresh();
    setBulkMessage(`Stopped ${k} prox${k === 1 ? "y" : "ies"} and reverted configs — restart your clients to reconnect directly.`);
    setBulkBusy(false);
  };

  const changeFolders = (f: string[]) => {
    setFolders(f);
    saveSettingsPatch({ scan_folders: f });
  };

  const changeKey = (id: string, text: string) => {
    const t = text.trim();
    const next = { ...apiKeys };
    if (t) next[id] = t;
    else delete next[id];
    setApiKeys(next);
    if (Object.keys(next).length > 0) saveSettingsPatch({ server_api_keys: next });
    else saveSettingsPatch({}, ["server_api_keys"]);
    setSelection((sel) => {
      if (!sel || sel.server.id !== id) return sel;
      const server = { ...sel.server };
      if (t) server.api_key = t;
      else delete server.api_key;
      return { ...sel, server };
    });
  };

  const f = filter.toLowerCase();
  const shown = (list: ScannedServer[]) => list.filter((s) => matches(f, s.name, s.url)).map((s) => withStoredKey(s, apiKeys));
  const select = (fromFolder: boolean) => (s: ScannedServer) => setSelection({ server: withStoredKey(s, apiKeys), fromFolder });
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
              {http ? <ApiKeyEditor value={apiKeys[s.id] ?? ""} onChange={(t) => changeKey(s.id, t)} /> : null}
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
            <button type="button" title="Stop intercept and revert config" className="hover:text-error" onClick={() => void stop(key)}>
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
              onClick={() =>
                setMessages((m) => {
                  const n = new Map(m);
                  n.delete(key);
                  return n;
                })
              }
            >
              ✕
            </button>
          </div>
        ))}
      {bulkMessage ? (
        <div className="flex items-center gap-1.5 text-[10px] text-cyan-300" data-testid="bulk-message">
          <span className="min-w-0 flex-1">{bulkMessage}</span>
          <button type="button" className="hover:text-gray-200" onClick={() => setBulkMessage(null)}>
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
              onClick={() => void scan()}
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
              onClick={() => void stopAll()}
            >
              {bulkBusy ? "Working…" : `Stop All (${active.size})`}
            </button>
          ) : (
            <button
              type="button"
              disabled={bulkBusy || httpCount === 0}
              title={httpCount === 0 ? "Scan clients first — no HTTP servers found" : `Start a proxy for all ${httpCount} HTTP ${plural(httpCount, "server")}`}
              className="rounded border border-cyan-800 px-2 py-0.5 text-cyan-400 hover:bg-cyan-950/40 disabled:opacity-50"
              onClick={() => void traceAll()}
            >
              {bulkBusy ? "Tracing…" : "Trace All" + (httpCount > 0 ? ` (${httpCount})` : "")}
            </button>
          )}
          <div className="rounded border border-muted p-2">
            <div className="text-[10px] font-semibold text-gray-300">Project folders</div>
            <div className="mb-1 text-[9px] text-gray-500">
              Add folders containing <code className="font-mono">.mcp.json</code> or <code className="font-mono">.claude/settings.json</code>
            </div>
            <ProjectFolders folders={folders} onChange={changeFolders} />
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
              onDisconnect={() => setSelection(null)}
            />
          </div>
        ) : null}
      </div>
    </div>
  );
}
