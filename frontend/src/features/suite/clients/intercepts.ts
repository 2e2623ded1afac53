// The Clients tab's HTTP intercepts: the back end's list of them, the start
// (a proxy, and the server's entry patched to it) and stop of one, and the
// last word of each.
import { errorText, invoke } from "../../../bridge";
import type { HttpInterceptEntry } from "../../../bridge/commands";
import { withStoreTrouble } from "../../../store/actions";
import { interceptKey, serverKey, type ScannedServer } from "../shared/servers";
import type { ClientsStore } from "./state";

/** The port at the end of a proxy URL, 0 when it has none. */
export function proxyPort(url: string | null | undefined): number {
  const u = url ?? "";
  const i = u.lastIndexOf(":");
  if (i < 0) return 0;
  const m = /^\d+/.exec(u.slice(i + 1));
  return m ? Number(m[0]) : 0;
}

/** What a row says of its intercept's proxy: why it stopped, or that it was restarted; null when all is well. */
export function proxyNote(entry: HttpInterceptEntry | undefined): { text: string; stopped: boolean } | null {
  if (!entry) return null;
  if (entry.stopped) return { text: `Proxy stopped: ${entry.stopped}`, stopped: true };
  const n = entry.restarts ?? 0;
  if (n === 0) return null;
  const last = entry.last_exit ? ` (last ended: ${entry.last_exit})` : "";
  return { text: `Proxy restarted ${n === 1 ? "once" : `${n} times`}${last}`, stopped: false };
}

/** The server's name in an intercept key, for the lines of stored messages. */
export function keyName(key: string): string {
  const afterBar = key.slice(key.lastIndexOf("|") + 1);
  return afterBar.slice(afterBar.lastIndexOf(":") + 1);
}

const without = <V>(m: ReadonlyMap<string, V>, key: string): ReadonlyMap<string, V> => {
  const n = new Map(m);
  n.delete(key);
  return n;
};

export function clientIntercepts(store: ClientsStore) {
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
      setMessage(key, r.ok === true ? withStoreTrouble(r.message) : r.message);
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

  return {
    refresh,
    start,
    stop,
    /** Forgets an intercept the back end no longer runs. */
    drop,

    /** Stops a server's intercept when it has one, else starts one. */
    toggle(server: ScannedServer, wsPort: number): void {
      const key = serverKey(server);
      if (store.get().active.has(key)) void stop(key);
      else void start(server, wsPort);
    },

    dismissMessage: (key: string) => store.set((s) => ({ messages: without(s.messages, key) })),
  };
}

export type ClientIntercepts = ReturnType<typeof clientIntercepts>;
