// The suite's fields of the settings: each tab keeps its own copy, taken once
// the settings have loaded, and writes a change back into the current settings.
import type { Settings } from "../../../bridge";
import { updateSettings } from "../../../store/settings";
import { app } from "../../../store/state";

export interface SettingsCopy<T> {
  /** The part as the settings hold it when the copy is made. */
  initial: T;
  /** Hands `take` the part once the settings have loaded, when they were still loading as the copy was made;
   * returns the function that stops waiting. */
  follow(take: (v: T) => void): () => void;
}

/** A tab's copy of part of the settings: what they hold now, and again once when they first finish loading. */
export function settingsCopy<T>(read: (s: Settings) => T): SettingsCopy<T> {
  let taken = !app.get().settingsLoading;
  return {
    initial: read(app.get().settings),
    follow(take) {
      if (taken) return () => {};
      const check = () => {
        if (taken || app.get().settingsLoading) return;
        taken = true;
        stop();
        take(read(app.get().settings));
      };
      const stop = app.subscribe(check);
      check();
      return stop;
    },
  };
}

/** Saves the current settings with `patch` applied, without the keys in `drop`; a failure is logged.
 * The patch goes onto the settings as they stand when its save's turn comes, so a save still in
 * flight (a key typed, then a folder added) is not undone. */
export function saveSettingsPatch(patch: Partial<Settings>, drop: (keyof Settings)[] = []): void {
  updateSettings((s) => {
    const next: Settings = { ...s, ...patch };
    for (const k of drop) delete next[k];
    return next;
  }).catch((e: unknown) => console.error("Failed to save settings:", e));
}
