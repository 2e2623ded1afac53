// The Clients tab's scan of the AI clients' configurations and the project
// folders, which also brings back the intercepts a restart of the back end lost.
import { errorText, invoke } from "../../../bridge";
import { serverKey, type ScannedServer } from "../shared/servers";
import type { ClientIntercepts } from "./intercepts";
import type { ClientsStore } from "./state";

/** Whether a scanned entry is patched to a proxy of ours, which set its own address aside. */
const patched = (s: ScannedServer): boolean => !!(s.is_intercepted && s.original_url);

/** A server at its own address: a patched entry's url is its proxy's, which lasts only as long as the intercept. */
export const ownAddress = (s: ScannedServer): ScannedServer => (patched(s) ? { ...s, url: s.original_url } : s);

export function clientScan(store: ClientsStore, intercepts: Pick<ClientIntercepts, "refresh" | "start">) {
  return {
    /** Scans the clients and the folders; a failure keeps the earlier lists. Entries patched to a proxy of ours
     * are listed under their client at their original url; those the back end no longer runs (it restarted)
     * get their proxy back. */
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
        const found = [...config, ...folder].filter(patched).map(ownAddress);
        store.set({ configServers: config.map(ownAddress), folderServers: folder.map(ownAddress), scanMs: r.scan_ms ?? 0 });
        const listed = (await intercepts.refresh()) ?? new Set<string>();
        for (const s of found) {
          if (!listed.has(serverKey(s))) await intercepts.start(s, wsPort);
        }
      } catch (e) {
        store.set({ scanError: errorText(e) });
      } finally {
        store.set({ scanning: false });
      }
    },
  };
}
