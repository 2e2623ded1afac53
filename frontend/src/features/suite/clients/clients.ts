// The Clients tab's data: the scan of the AI clients' configurations and the
// project folders, the HTTP intercepts the back end runs and their messages,
// the per-server API keys and the server chosen for the tool runner. A store
// of its own per tab, outside React; the tab renders it and calls its actions.
// Each side is a part of its own (`scan.ts`, `intercepts.ts`, `bulk.ts`,
// `foldersAndKeys.ts`) over the one state (`state.ts`); this file puts them together.
import { createStore } from "../../../store/createStore";
import { withStoredKey, type ScannedServer } from "../shared/servers";
import { settingsCopy } from "../shared/settings";
import { bulkIntercepts } from "./bulk";
import { clientFoldersAndKeys } from "./foldersAndKeys";
import { clientIntercepts } from "./intercepts";
import { clientScan } from "./scan";
import type { ClientsState } from "./state";

export function createClientsStore() {
  const copy = settingsCopy((s) => ({ folders: s.scan_folders ?? [], apiKeys: s.server_api_keys ?? {} }));
  const store = createStore<ClientsState>({
    scanning: false,
    scanMs: null,
    scanError: null,
    configServers: [],
    folderServers: [],
    selection: null,
    ...copy.initial,
    active: new Map(),
    messages: new Map(),
    bulkBusy: false,
    bulkMessage: null,
  });
  const intercepts = clientIntercepts(store);

  return {
    ...store,

    /** The tab is shown: reads the intercepts now and every 3 s while it is shown (a proxy the back end is
     * still bringing up, one it restarted or gave up on), and takes the settings' copy once they have loaded.
     * Returns the function that stops both. */
    start(): () => void {
      void intercepts.refresh();
      const t = setInterval(() => void intercepts.refresh(), 3000);
      const unfollow = copy.follow((v) => store.set(v));
      return () => {
        clearInterval(t);
        unfollow();
      };
    },

    stop: intercepts.stop,
    toggle: intercepts.toggle,
    dismissMessage: intercepts.dismissMessage,
    ...clientScan(store, intercepts),
    ...bulkIntercepts(store, intercepts),
    ...clientFoldersAndKeys(store),

    select(server: ScannedServer | null, fromFolder = false): void {
      store.set((s) => ({ selection: server ? { server: withStoredKey(server, s.apiKeys), fromFolder } : null }));
    },
  };
}

export type ClientsTabStore = ReturnType<typeof createClientsStore>;
