// The settings as the page shares them: the back end's record, and whether it
// has loaded yet. The page's store is made of this slice and the others
// (../state.ts); ../settings.ts loads and saves it, for every part of the
// page that changes settings.
import type { Settings } from "../../bridge";

export const defaultSettings: Settings = { ws_port: 8765, theme: "dark", auto_replay: false };
export const DEFAULT_WS_PORT = 8765;

export interface SettingsState {
  settings: Settings;
  settingsLoading: boolean;
}

export const initialSettings = (): SettingsState => ({ settings: defaultSettings, settingsLoading: true });
