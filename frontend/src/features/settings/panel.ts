// The settings dialog's state and calls: a copy of the shared settings to edit
// (saved whole by "Save & Close", replaced by a save made elsewhere), the
// notice of the last save or reset, and the tests beside the fields. A store
// of its own, made when the dialog opens.
import { errorText, invoke, openFolder, type Settings } from "../../bridge";
import { createStore } from "../../store/createStore";
import { app } from "../../store/state";
import { injectDemoTraces } from "../timeline/injectDemoTraces";
import { dbFileIn, portOf, PORT_RANGE_TEXT } from "./form";
import { resetSettings, saveSettings } from "../../store/settings";
import { defaultSettings } from "../../store/slices/settings";

export const SUCCESS_MS = 3000;
export const ERROR_MS = 5000;

export type Notice = { kind: "success" | "error"; text: string };

export interface PanelState {
  form: Settings;
  /** The port field as typed; the form takes its port only while it names a valid one. */
  portText: string;
  saving: boolean;
  notice: Notice | null;
  /** The aggregator test: under way, and its last answer. */
  testing: boolean;
  health: "ok" | "fail" | null;
  /** The pipeline test: under way, and its last outcome ("Error: …" when it failed). */
  injecting: boolean;
  pipeline: string | null;
  wizardOpen: boolean;
}

export function createSettingsPanel() {
  let shared = app.get().settings;
  const store = createStore<PanelState>({
    form: shared,
    portText: String(shared.ws_port),
    saving: false,
    notice: null,
    testing: false,
    health: null,
    injecting: false,
    pipeline: null,
    wizardOpen: false,
  });
  const set = store.set;
  const timers: ReturnType<typeof setTimeout>[] = [];

  const show = (notice: Notice, ms: number) => {
    set({ notice });
    timers.push(setTimeout(() => set({ notice: null }), ms));
  };

  return {
    store,
    /** The form follows the shared value: a save elsewhere replaces unsaved edits. */
    start() {
      const follow = () => {
        const s = app.get().settings;
        if (s === shared) return;
        shared = s;
        set({ form: s, portText: String(s.ws_port) });
      };
      follow();
      const unsubscribe = app.subscribe(follow);
      return () => {
        unsubscribe();
        timers.splice(0).forEach(clearTimeout);
      };
    },
    edit: (p: Partial<Settings>) => set((s) => ({ form: { ...s.form, ...p } })),
    editForm: (f: (form: Settings) => Settings) => set((s) => ({ form: f(s.form) })),
    /** The port field's text, kept as typed; a valid port goes into the form at once. */
    editPort(text: string): void {
      const port = portOf(text);
      set((s) => ({ portText: text, ...(port === null ? {} : { form: { ...s.form, ws_port: port } }) }));
    },
    async testAggregator(): Promise<void> {
      set({ testing: true });
      try {
        set({ health: (await invoke("aggregator_health", { url: store.get().form.aggregator_url ?? "" })) === true ? "ok" : "fail" });
      } catch {
        set({ health: "fail" });
      } finally {
        set({ testing: false });
      }
    },
    /** The system's folder picker for the database; a cancelled or missing picker leaves the field. */
    async browse(): Promise<void> {
      try {
        const folder = await openFolder();
        if (typeof folder === "string") set((s) => ({ form: { ...s.form, db_path: dbFileIn(folder) } }));
      } catch {
        // no picker: the field stays as it is
      }
    },
    /** Injects the demo traces through the port in the form, saved or not. */
    async testPipeline(): Promise<void> {
      set({ injecting: true, pipeline: null });
      try {
        set({ pipeline: await injectDemoTraces(store.get().form.ws_port) });
      } catch (e) {
        set({ pipeline: "Error: " + String((e as { message?: unknown } | null)?.message ?? e) });
      } finally {
        set({ injecting: false });
      }
    },
    async reset(): Promise<void> {
      try {
        await resetSettings();
        set({ form: defaultSettings, portText: String(defaultSettings.ws_port) });
        show({ kind: "success", text: "Settings reset to defaults" }, SUCCESS_MS);
      } catch (e) {
        show({ kind: "error", text: "Failed to reset: " + errorText(e) }, ERROR_MS);
      }
    },
    /** Saves the form; true once saved (the dialog then closes), else the notice says why. */
    async save(): Promise<boolean> {
      if (portOf(store.get().portText) === null) {
        show({ kind: "error", text: "Not saved: WebSocket " + PORT_RANGE_TEXT.toLowerCase() }, ERROR_MS);
        return false;
      }
      set({ saving: true });
      try {
        await saveSettings(store.get().form);
        return true;
      } catch (e) {
        show({ kind: "error", text: "Failed to save: " + errorText(e) }, ERROR_MS);
        set({ saving: false });
        return false;
      }
    },
    openWizard: () => set({ wizardOpen: true }),
    closeWizard: () => set({ wizardOpen: false }),
  };
}

export type SettingsPanelStore = ReturnType<typeof createSettingsPanel>;
