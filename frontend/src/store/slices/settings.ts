// The settings as the page shares them: the back end's record, and whether it
// has loaded yet. The page's store is made of this slice and the others
// (../state.ts); ../settings.ts loads and saves it, for every part of the
// page that changes settings.
import type { Settings } from "../../bridge";

/** serve's port when the settings name none (the back end's sidecar_protocol::default_ws_port). */
export const DEFAULT_WS_PORT = 8765;
export const defaultSettings: Settings = { ws_port: DEFAULT_WS_PORT, theme: "dark", auto_replay: false };

export interface SettingsState {
  settings: Settings;
  settingsLoading: boolean;
  /** Why config.json could not be read, while the defaults stand in for it (until a save). */
  settingsUnreadable: string | null;
}

export const initialSettings = (): SettingsState => ({ settings: defaultSettings, settingsLoading: true, settingsUnreadable: null });
