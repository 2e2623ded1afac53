// The Clients tab's data: the scan of the AI clients' configurations and the
// project folders, the HTTP intercepts the back end runs and their messages,
// the per-server API keys and the server chosen for the tool runner. A store
// of its own per tab, outside React; the tab renders it and calls its actions.
import { errorText, invoke, openFolder } from "../../../bridge";
import type { HttpInterceptEntry } from "../../../bridge/commands";
import { createStore } from "../../../store/createStore";
import { interceptKey, serverKey, withStoredKey, type ScannedServer } from "../shared/servers";
import { saveSettingsPatch, settingsCopy } from "../shared/settings";

export const plural = (n: number, word: string, many = word + "s") => (n === 1 ? word : many);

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

export interface Selection {
  server: ScannedServer;
  /** Found in a project folder: a stdio command runs only once the user agrees. */
  fromFolder: boolean;
}

export interface ClientsState {
  scanning: boolean;
  /** How long the last good scan took; null until one has. */
  scanMs: number | null;
  scanError: string | null;
  /** The servers of the clients' configurations and of the folders, without those already patched to a proxy of ours. */
  configServers: ScannedServer[];
  folderServers: ScannedServer[];
  /** The entries patched to a proxy of ours (with their original url), from either list. */
  interceptedFound: ScannedServer[];
  selection: Selection | null;
  folders: string[];
  apiKeys: Record<string, string>;
  /** The back end's intercepts by key. */
  active: ReadonlyMap<string, HttpInterceptEntry>;
  /** The last word of a start or stop, by key. */
  messages: ReadonlyMap<string, string>;
  bulkBusy: boolean;
  bulkMessage: string | null;
}

/** Every server the scan listed, the configurations' first. */
export const listedServers = (s: ClientsState): ScannedServer[] => [...s.configServers, ...s.folderServers];

/** Whether Trace All has anything to start: an http server with a url. */
export const isTraceable = (s: ScannedServer): boolean => s.type === "http" && !!s.url;

const without = <V>(m: ReadonlyMap<string, V>, key: string): ReadonlyMap<string, V> => {
  const n = new Map(m);
  n.delete(key);
  return n;
};

export function createClientsStore() {
  const copy = settingsCopy((s) => ({ folders: s.scan_folders ?? [], apiKeys: s.server_api_keys ?? {} }));
  const store = createStore<ClientsState>({
    scanning: false,
    scanMs: null,
    scanError: null,
    configServers: [],
    folderServers: [],
    interceptedFound: [],
    selection: null,
    ...copy.initial,
    active: new Map(),
    messages: new Map(),
    bulkBusy: false,
    bulkMessage: null,
  });
  const setMessage = (key: string, text: string) => store.set((s) => ({ messages: new Map(s.messages).set(key, text) }));
  const drop = (key: string) => store.set((s) => ({ active: without(s.active, key) }));

  /** Reads the back end's intercepts; their keys, or null when the read failed (the map is kept). */
  const refresh = async (): Promise<Set<string> | null> => {
    try {
      const list = await invoke("list_http_intercepts");
      const next = new Map<string, HttpInterceptEntry>();
      for (const e of list ?? []) next.set(interceptKey(e.source, e.config_path, e.server_name), e);
      store.set({ active: next });
      return new Set(next.keys());
    } catch (e) {
      console.error("list_http_intercepts:", e);
      return null;
    }
  };

  /** Starts a proxy for a server and patches its entry; whether the back end took it. */
  const start = async (server: ScannedServer, wsPort: number): Promise<boolean> => {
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
        store.set((s) => ({ active: new Map(s.active).set(key, entry) }));
      }
      setMessage(key, r.message);
      return r.ok === true;
    } catch (e) {
      setMessage(key, errorText(e));
      return false;
    }
  };

  const stop = async (key: string): Promise<void> => {
    try {
      const r = await invoke("http_intercept_stop", { key });
      drop(key);
      setMessage(key, r?.message);
    } catch (e) {
      console.error("http_intercept_stop:", e);
    }
  };

  const changeFolders = (folders: string[]): void => {
    store.set({ folders });
    saveSettingsPatch({ scan_folders: folders });
  };

  return {
    ...store,

    /** The tab is shown: reads the intercepts now and once more 3 s later (a proxy the back end is still
     * bringing up), and takes the settings' copy once they have loaded. Returns the function that stops both. */
    start(): () => void {
      void refresh();
      const t = setTimeout(() => void refresh(), 3000);
      const unfollow = copy.follow((v) => store.set(v));
      return () => {
        clearTimeout(t);
        unfollow();
      };
    },

    stop,

    /** Stops a server's intercept when it has one, else starts one. */
    toggle(server: ScannedServer, wsPort: number): void {
      const key = serverKey(server);
      if (store.get().active.has(key)) void stop(key);
      else void start(server, wsPort);
    },

    /** Scans the clients and the folders; a failure keeps the earlier lists. Entries patched to a proxy of ours
     * that the back end no longer runs (it restarted) get their proxy back, on their original url. */
    async scan(wsPort: number): Promise<void> {
      const folders = store.get().folders;
      store.set({ scanning: true, scanError: null });
      try {
        const r = await invoke("mcp_scan", folders.length > 0 ? { folders } : {});
        if (r.ok === false) {
          store.set({ scanError: r.error ?? "Scan failed" });
          return;
        }
        const config = r.config_servers ?? [];
        const folder = r.folder_servers ?? [];
        const found = [...config, ...folder].filter((s) => s.is_intercepted && s.original_url);
        store.set({
          interceptedFound: found,
          configServers: config.filter((s) => !s.is_intercepted),
          folderServers: folder.filter((s) => !s.is_intercepted),
          scanMs: r.scan_ms ?? 0,
        });
        const listed = (await refresh()) ?? new Set<string>();
        for (const s of found) {
          if (!listed.has(serverKey(s))) await start({ ...s, url: s.original_url }, wsPort);
        }
      } catch (e) {
        store.set({ scanError: errorText(e) });
      } finally {
        store.set({ scanning: false });
      }
    },

    /** Starts a proxy for every listed http server that has none, one after another. */
    async traceAll(wsPort: number): Promise<void> {
      store.set({ bulkBusy: true, bulkMessage: null });
      try {
        const candidates = listedServers(store.get()).filter((s) => isTraceable(s) && !store.get().active.has(serverKey(s)));
        if (candidates.length === 0) {
          store.set({ bulkMessage: "No new HTTP servers to trace." });
          return;
        }
        let n = 0;
        const labels: string[] = [];
        for (const s of candidates) {
          if (await start(s, wsPort)) {
            n++;
            if (!labels.includes(s.source_label)) labels.push(s.source_label);
          }
        }
        store.set({
          bulkMessage:
            n > 0
              ? `Traced ${n} HTTP ${plural(n, "server")} across ${labels.length} ${plural(labels.length, "client")} — restart ${labels.join(", ")} to route through the corvid.`
              : "Could not start any proxies — see per-server messages below.",
        });
      } finally {
        store.set({ bulkBusy: false });
      }
    },

    /** Stops every intercept; one whose stop fails stays, and the list is read again after. */
    async stopAll(): Promise<void> {
      store.set({ bulkBusy: true, bulkMessage: null });
      let k = 0;
      for (const key of [...store.get().active.keys()]) {
        try {
          await invoke("http_intercept_stop", { key });
          k++;
          drop(key);
        } catch (e) {
          console.error("stop-all:", e);
        }
      }
      await refresh();
      store.set({
        bulkMessage: `Stopped ${k} prox${k === 1 ? "y" : "ies"} and reverted configs — restart your clients to reconnect directly.`,
        bulkBusy: false,
      });
    },

    dismissMessage: (key: string) => store.set((s) => ({ messages: without(s.messages, key) })),
    dismissBulkMessage: () => store.set({ bulkMessage: null }),

    select(server: ScannedServer | null, fromFolder = false): void {
      store.set((s) => ({ selection: server ? { server: withStoredKey(server, s.apiKeys), fromFolder } : null }));
    },

    changeFolders,

    /** Adds the folder the user picks; a cancel or one already there changes nothing. */
    async addFolder(): Promise<void> {
      let picked: unknown;
      try {
        picked = await openFolder();
      } catch (e) {
        console.error("plugin:dialog|open:", e);
        return;
      }
      const folders = store.get().folders;
      if (typeof picked !== "string" || picked === "" || folders.includes(picked)) return;
      changeFolders([...folders, picked]);
    },

    /** Stores a server's key (an empty text removes it) and hands it to the runner when that server is selected. */
    changeKey(id: string, text: string): void {
      const t = text.trim();
      const next = { ...store.get().apiKeys };
      if (t) next[id] = t;
      else delete next[id];
      store.set((s) => {
        const sel = s.selection;
        if (!sel || sel.server.id !== id) return { apiKeys: next };
        const server = { ...sel.server };
        if (t) server.api_key = t;
        else delete server.api_key;
        return { apiKeys: next, selection: { ...sel, server } };
      });
      if (Object.keys(next).length > 0) saveSettingsPatch({ server_api_keys: next });
      else saveSettingsPatch({}, ["server_api_keys"]);
    },
  };
}
