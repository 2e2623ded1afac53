// The Clients tab's fields the settings keep: the project folders its scan
// also reads, and the per-server API keys, each saved as it changes.
import { openFolder } from "../../../bridge";
import { saveSettingsPatch } from "../shared/settings";
import type { ClientsStore } from "./state";

export function clientFoldersAndKeys(store: ClientsStore) {
  const changeFolders = (folders: string[]): void => {
    store.set({ folders });
    saveSettingsPatch({ scan_folders: folders });
  };

  return {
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
