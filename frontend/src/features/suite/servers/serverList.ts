// The Servers tab's data: the scan for MCP servers running over HTTP on this
// machine, the probe of each one found, and the user's external servers kept
// in the settings. A store of its own per list, outside React.
import { errorText, invoke } from "../../../bridge";
import type { ManualServer } from "../../../bridge/commands";
import { createStore } from "../../../store/createStore";
import type { ScannedServer } from "../shared/servers";
import { saveSettingsPatch, settingsCopy } from "../shared/settings";

export type ScanState =
  | { kind: "idle" }
  | { kind: "scanning" }
  | { kind: "error"; message: string }
  | { kind: "done"; servers: ScannedServer[]; ms: number };

export type Probe = { kind: "probing" } | { kind: "ok"; name?: string; toolCount: number } | { kind: "error"; text: string };

/** One of the user's external servers as the lists show it. */
export function externalServer(m: ManualServer): ScannedServer {
  const s: ScannedServer = {
    id: "manual:" + m.name,
    name: m.name,
    source: "manual",
    source_label: "External",
    type: "http",
    cmd: null,
    url: m.url,
    env_keys: [],
    has_env_secrets: false,
  };
  if (m.api_key) s.api_key = m.api_key;
  return s;
}

/** The server of a typed stdio command: named after its program. */
export function manualStdioServer(text: string): ScannedServer {
  const cmd = text.trim();
  const space = cmd.indexOf(" ");
  return {
    id: "manual:" + cmd,
    name: space < 0 ? cmd : cmd.slice(0, space),
    source: "manual",
    source_label: "Manual",
    type: "stdio",
    cmd,
    url: null,
    env_keys: [],
    has_env_secrets: false,
  };
}

/** Why a new external server is refused; null when it is taken. */
export function addServerError(list: readonly ManualServer[], name: string, url: string): string | null {
  if (!name) return "Name required";
  if (!url.startsWith("http://") && !url.startsWith("https://")) return "URL must start with http:// or https://";
  if (list.some((m) => m.name === name)) return `"${name}" already exists`;
  return null;
}

export interface ServerListState {
  scan: ScanState;
  /** The probes of the last scan's servers, by id. */
  probes: ReadonlyMap<string, Probe>;
  external: ManualServer[];
}

export function createServerListStore() {
  const copy = settingsCopy((s) => s.manual_servers ?? []);
  const store = createStore<ServerListState>({ scan: { kind: "idle" }, probes: new Map(), external: copy.initial });
  // Each scan's probes answer into that scan only.
  let generation = 0;

  const probe = (servers: ScannedServer[], gen: number) => {
    const targets = servers.filter((s) => s.type === "http" && s.url);
    if (targets.length === 0) return;
    store.set({ probes: new Map(targets.map((s) => [s.id, { kind: "probing" } as Probe])) });
    for (const s of targets) {
      const args: { url: string; apiKey?: string } = { url: s.url! };
      if (s.api_key) args.apiKey = s.api_key;
      void invoke("mcp_discover", args)
        .then(
          (d): Probe =>
            d.ok ? { kind: "ok", name: d.server_info?.name, toolCount: d.tools?.length ?? 0 } : { kind: "error", text: d.error ?? "Discovery failed" },
          (e: unknown): Probe => ({ kind: "error", text: errorText(e) }),
        )
        .then((p) => {
          if (gen === generation) store.set((st) => ({ probes: new Map(st.probes).set(s.id, p) }));
        });
    }
  };

  const setExternal = (external: ManualServer[]) => {
    store.set({ external });
    saveSettingsPatch({ manual_servers: external });
  };

  return {
    ...store,

    /** Takes the settings' copy once they have loaded; returns the function that stops waiting. */
    start: (): (() => void) => copy.follow((external) => store.set({ external })),

    /** Scans, then probes every http server found with a url at once; a later scan drops an earlier one's answers. */
    async scan(wsPort: number): Promise<void> {
      const gen = ++generation;
      store.set({ scan: { kind: "scanning" }, probes: new Map() });
      try {
        const r = await invoke("mcp_scan", { wsPort });
        if (gen !== generation) return;
        if (r.ok === false) {
          store.set({ scan: { kind: "error", message: r.error ?? "Scan failed" } });
          return;
        }
        const servers = r.http_servers ?? [];
        store.set({ scan: { kind: "done", servers, ms: r.scan_ms ?? 0 } });
        probe(servers, gen);
      } catch (e) {
        if (gen === generation) store.set({ scan: { kind: "error", message: errorText(e) } });
      }
    },

    addExternal: (m: ManualServer) => setExternal([...store.get().external, m]),
    removeExternal: (name: string) => setExternal(store.get().external.filter((m) => m.name !== name)),
  };
}
