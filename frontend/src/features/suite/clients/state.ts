// The Clients tab's state, which its store's parts (the scan, the intercepts,
// the bulk actions, the folders and keys) each change a side of.
import type { HttpInterceptEntry } from "../../../bridge/commands";
import type { Store } from "../../../store/createStore";
import type { ScannedServer } from "../shared/servers";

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
  /** The servers of the clients' configurations and of the folders; an entry patched to a proxy of ours is listed
   * with its own address (`ownAddress`), so that it stays with its client whether or not its intercept runs. */
  configServers: ScannedServer[];
  folderServers: ScannedServer[];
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

export type ClientsStore = Store<ClientsState>;

/** Every server the scan listed, the configurations' first. */
export const listedServers = (s: ClientsState): ScannedServer[] => [...s.configServers, ...s.folderServers];

/** How many servers the scan found. */
export const foundCount = (s: ClientsState): number => listedServers(s).length;
