// The back end's proxy mode as the ROR Udore panel shows it: its status,
// polled, and the HTTP proxy's launch and stop. A store of its own per panel,
// outside React.
import { errorText, invoke } from "../../../bridge";
import type { ProxyStatus } from "../../../bridge/commands";
import { withStoreTrouble } from "../../../store/actions";
import { createStore } from "../../../store/createStore";

export const NOT_RUNNING: ProxyStatus = { running: false, mode: null, summary: null };

/** How often the status is read again. */
const STATUS_POLL_MS = 2000;

/** Why a Launch is refused before any command; null when it may go ahead. */
export function launchError(portText: string, upstream: string): string | null {
  const port = parseInt(portText, 10);
  if (Number.isNaN(port) || port < 1 || port > 65535) return "Invalid port number";
  if (!upstream.startsWith("http://") && !upstream.startsWith("https://")) return "Upstream must start with http:// or https://";
  return null;
}

export interface ProxyState {
  status: ProxyStatus;
  error: string | null;
  busy: boolean;
  /** The address of the HTTP proxy launched here; null when none is. */
  proxyUrl: string | null;
  /** What the launch could not promise: its records are not kept while the store is in trouble. */
  notice: string | null;
}

export function createProxyStore() {
  const store = createStore<ProxyState>({ status: NOT_RUNNING, error: null, busy: false, proxyUrl: null, notice: null });

  return {
    ...store,

    /** Polls: reads the status now and every STATUS_POLL_MS; a failed read keeps the last one. Returns the stop. */
    start(): () => void {
      const read = () =>
        void invoke("get_proxy_status").then(
          (status) => store.set({ status }),
          () => {},
        );
      read();
      const t = setInterval(read, STATUS_POLL_MS);
      return () => clearInterval(t);
    },

    /** Launches the HTTP proxy, once the port and the upstream pass the checks. */
    async launch(upstream: string, portText: string): Promise<void> {
      store.set({ error: null, notice: null });
      const refused = launchError(portText, upstream);
      if (refused) {
        store.set({ error: "Error: " + refused });
        return;
      }
      const port = parseInt(portText, 10);
      store.set({ busy: true });
      try {
        const status = await invoke("start_http_proxy", { upstream, port });
        store.set({ status, proxyUrl: "http://127.0.0.1:" + port, notice: withStoreTrouble("") || null });
      } catch (e) {
        store.set({ error: errorText(e) });
      } finally {
        store.set({ busy: false });
      }
    },

    async stop(): Promise<void> {
      store.set({ error: null, busy: true });
      try {
        await invoke("stop_proxy");
        store.set({ status: NOT_RUNNING, proxyUrl: null, notice: null });
      } catch (e) {
        store.set({ error: errorText(e) });
      } finally {
        store.set({ busy: false });
      }
    },
  };
}

export type ProxyStore = ReturnType<typeof createProxyStore>;
