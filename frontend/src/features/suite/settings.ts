// The suite's fields of the settings: each tab keeps its own copy, taken once
// the settings have loaded, and writes a change back into the current settings.
import { useEffect, useRef, useState } from "react";
import type { Settings } from "../../bridge";
import { updateSettings } from "../../store/actions";
import { app, useApp } from "../../store/state";

/** A copy of part of the settings, taken when they have first loaded. */
export function useSettingsCopy<T>(read: (s: Settings) => T): [T, (v: T) => void] {
  const loading = useApp((s) => s.settingsLoading);
  const taken = useRef(!loading);
  const [value, setValue] = useState<T>(() => read(app.get().settings));
  useEffect(() => {
    if (loading || taken.current) return;
    taken.current = true;
    setValue(read(app.get().settings));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loading]);
  return [value, setValue];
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
