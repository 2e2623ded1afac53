// The Clients tab's bulk actions: Trace All starts an intercept for every
// listed http server without one, Stop All stops every intercept.
import { invoke } from "../../../bridge";
import { serverKey, type ScannedServer } from "../shared/servers";
import type { ClientIntercepts } from "./intercepts";
import { listedServers, type ClientsStore } from "./state";

export const plural = (n: number, word: string, many = word + "s") => (n === 1 ? word : many);

/** Whether Trace All has anything to start: an http server with a url. */
export const isTraceable = (s: ScannedServer): boolean => s.type === "http" && !!s.url;

export function bulkIntercepts(store: ClientsStore, intercepts: Pick<ClientIntercepts, "refresh" | "start" | "drop">) {
  return {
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
          if (await intercepts.start(s, wsPort)) {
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
          intercepts.drop(key);
        } catch (e) {
          console.error("stop-all:", e);
        }
      }
      await intercepts.refresh();
      store.set({
        bulkMessage: `Stopped ${k} prox${k === 1 ? "y" : "ies"} and reverted configs — restart your clients to reconnect directly.`,
        bulkBusy: false,
      });
    },

    dismissBulkMessage: () => store.set({ bulkMessage: null }),
  };
}
