// The Clients tab's scan of the AI clients' configurations and the project
// folders, which also brings back the intercepts a restart of the back end lost.
import { errorText, invoke } from "../../../bridge";
import { serverKey } from "../shared/servers";
import type { ClientIntercepts } from "./intercepts";
import type { ClientsStore } from "./state";

export function clientScan(store: ClientsStore, intercepts: Pick<ClientIntercepts, "refresh" | "start">) {
  return {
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
        const listed = (await intercepts.refresh()) ?? new Set<string>();
        for (const s of found) {
          if (!listed.has(serverKey(s))) await intercepts.start({ ...s, url: s.original_url }, wsPort);
        }
      } catch (e) {
        store.set({ scanError: errorText(e) });
      } finally {
        store.set({ scanning: false });
      }
    },
  };
}
