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

export type ClientsStore = Store<ClientsState>;

/** Every server the scan listed, the configurations' first. */
export const listedServers = (s: ClientsState): ScannedServer[] => [...s.configServers, ...s.folderServers];

/** How many servers the scan found, those patched to a proxy of ours included. */
export const foundCount = (s: ClientsState): number => listedServers(s).length + s.interceptedFound.length;
