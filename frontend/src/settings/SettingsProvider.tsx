import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { invoke, type Settings } from "../bridge";

export const resetSettings: Settings = { ws_port: 8765, theme: "dark", auto_replay: false };

interface SettingsValue {
  settings: Settings;
  loading: boolean;
  load(): Promise<void>;
  save(s: Settings): Promise<void>;
  reset(): Promise<void>;
}

const SettingsContext = createContext<SettingsValue | null>(null);

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Settings>(resetSettings);
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    try {
      setSettings(await invoke("get_settings"));
    } catch (e) {
      console.error("Failed to load settings:", e);
    } finally {
      setLoading(false);
    }
  }, []);

  const save = useCallback(async (s: Settings) => {
    await invoke("set_settings", { settings: s });
    setSettings(s);
  }, []);

  const reset = useCallback(async () => {
    await invoke("set_settings", { settings: resetSettings });
    setSettings(resetSettings);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const value = useMemo(() => ({ settings, loading, load, save, reset }), [settings, loading, load, save, reset]);
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsValue {
  const v = useContext(SettingsContext);
  if (!v) throw new Error("useSettings must be used within a SettingsProvider");
  return v;
}
