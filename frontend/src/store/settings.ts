// Loading and saving the shared settings (./slices/settings.ts). Every part of the page
// that saves settings goes through `updateSettings`, so saves close together
// all stand.
import { errorText, invoke, type Settings } from "../bridge";
import { reconnectFeed } from "./feed";
import { app, change } from "./state";
import { defaultSettings } from "./slices/settings";

/** Loads the settings; a file that cannot be read leaves the defaults, and the banner says why. */
export async function loadSettings(): Promise<void> {
  try {
    change({ settings: await invoke("get_settings"), settingsUnreadable: null });
  } catch (e) {
    change({ settingsUnreadable: errorText(e) });
  } finally {
    change({ settingsLoading: false });
  }
}

/** A change of the settings: the fields to replace (undefined: absent), or a function of the value. */
export type SettingsChange = Partial<Settings> | ((s: Settings) => Settings);

// Saves go to the back end one after another; each change is applied to the
// shared value as it stands when its turn comes, so it includes every save
// before it and one field's save never undoes another's.
let settingsQueue: Promise<unknown> = Promise.resolve();

/** `s` with the change applied; a field set to undefined is left out. */
export function applySettingsChange(s: Settings, c: SettingsChange): Settings {
  const next = typeof c === "function" ? c(s) : { ...s, ...c };
  return Object.fromEntries(Object.entries(next).filter(([, v]) => v !== undefined)) as unknown as Settings;
}

/**
 * Saves the change; the shared value takes it once the back end has. A refusal reaches the caller.
 * A saved new port starts the sidecar again there: the feed dials it at once (the back end reports
 * the port), and a stop reported for the old port no longer stands.
 */
export function updateSettings(c: SettingsChange): Promise<void> {
  const turn = settingsQueue.then(async () => {
    const before = app.get().settings;
    const settings = applySettingsChange(before, c);
    await invoke("set_settings", { settings });
    // The back end kept a file it could not read as config.json.bad.
    change({ settings, settingsUnreadable: null });
    if (settings.ws_port !== before.ws_port) {
      change({ sidecarStopped: null });
      reconnectFeed();
    }
  });
  settingsQueue = turn.catch(() => {});
  return turn;
}

/** Saves a whole settings record, after the saves before it. */
export function saveSettings(settings: Settings): Promise<void> {
  return updateSettings(() => settings);
}

export function resetSettings(): Promise<void> {
  return saveSettings(defaultSettings);
}
