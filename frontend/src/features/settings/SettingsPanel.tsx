// The settings form: a copy of the shared settings, saved whole by
// "Save & Close"; the aggregator wizard opens over it.
import type { ReactNode } from "react";
import { CircleCheck, CircleX, FolderOpen, LoaderCircle, Monitor, RotateCcw, Server, X } from "lucide-react";
import type { Settings } from "../../bridge";
import { useOwnStore, useStore } from "../../store/createStore";
import { useApp } from "../../store/state";
import { AggregatorWizard } from "../wizard/AggregatorWizard";
import { DEFAULT_WS_PORT } from "../../store/slices/settings";
import { parseWsPort, withText } from "./form";
import { createSettingsPanel } from "./panel";

type Theme = Settings["theme"];

const themes: { value: Theme; label: string; swatch: string }[] = [
  { value: "dark", label: "Dark", swatch: "#0a0a0f" },
  { value: "light", label: "Light", swatch: "#f8fafc" },
  { value: "system", label: "System", swatch: "linear-gradient(135deg, #0a0a0f 50%, #f8fafc 50%)" },
];

const input =
  "w-full min-w-0 rounded border border-muted bg-bg px-2 py-1 text-[12px] text-gray-100 placeholder:text-gray-600 focus:border-accent focus:outline-none";
const button =
  "inline-flex items-center gap-1 rounded border border-muted px-2 py-1 text-[12px] text-gray-200 hover:border-accent disabled:cursor-not-allowed disabled:opacity-40";
const hint = "text-[11px] text-gray-500";

function Section(props: { label: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1.5">
      <h3 className="text-[10px] font-semibold tracking-wider text-gray-400 uppercase">{props.label}</h3>
      {props.children}
    </section>
  );
}

function Flag(props: { label: string; line: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="flex items-start gap-2 text-[12px] text-gray-200">
      <input type="checkbox" className="mt-0.5" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} />
      <span>
        {props.label}
        <span className={"block " + hint}>{props.line}</span>
      </span>
    </label>
  );
}

export function SettingsPanel({ onClose }: { onClose: () => void }) {
  const loading = useApp((s) => s.settingsLoading);
  const p = useOwnStore(createSettingsPanel);
  const { form, saving, notice, testing, health, injecting, pipeline, wizardOpen } = useStore(p.store, (s) => s);
  const edit = p.edit;

  const reset = () => {
    if (window.confirm("Reset all settings to defaults? This cannot be undone.")) void p.reset();
  };
  const save = () => void p.save().then((saved) => saved && onClose());

  return (
    <div className="flex max-h-[80vh] w-[400px] max-w-full flex-col overflow-hidden rounded-lg border border-muted bg-surface text-gray-200 shadow-xl">
      <div className="flex items-center justify-between border-b border-muted px-4 py-2">
        <h2 className="text-[12px] font-semibold tracking-wider text-gray-100">SETTINGS</h2>
        <button type="button" title="Close" aria-label="Close" className="text-gray-500 hover:text-gray-200" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      {loading ? (
        <div className="flex justify-center p-8" data-testid="settings-loading">
          <LoaderCircle size={18} className="animate-spin text-accent" />
        </div>
      ) : (
        <>
          <div className="flex flex-col gap-4 overflow-y-auto px-4 py-3">
            <Section label="Aggregator">
              <button type="button" className={button} onClick={p.openWizard}>
                <Server size={12} />
                {" Set up Team Aggregator…"}
              </button>
              <div className="flex gap-1.5">
                <input
                  className={input}
                  placeholder="http://192.168.1.10:8800"
                  aria-label="Aggregator URL"
                  value={form.aggregator_url ?? ""}
                  onChange={(e) => p.editForm((f) => withText(f, "aggregator_url", e.target.value))}
                />
                <button type="button" className={button} disabled={!form.aggregator_url || testing} onClick={() => void p.testAggregator()}>
                  {testing ? "Testing…" : "Test"}
                  {health === "ok" ? <CircleCheck size={12} className="text-ok" data-testid="health-ok" /> : null}
                  {health === "fail" ? <CircleX size={12} className="text-error" data-testid="health-fail" /> : null}
                </button>
              </div>
              <input
                type="password"
                className={input}
                placeholder="API key (set MCP_API_KEY when starting Aggregator)"
                aria-label="Aggregator API key"
                value={form.aggregator_api_key ?? ""}
                onChange={(e) => p.editForm((f) => withText(f, "aggregator_api_key", e.target.value))}
              />
              <p className={hint}>All Doduvez Azedezis and ROOKs pointing to the same Aggregator share a live trace feed.</p>
            </Section>

            <Section label="Database Path">
              <div className="flex gap-1.5">
                <input
                  className={input}
                  placeholder="Default (app data dir)"
                  aria-label="Database path"
                  value={form.db_path ?? ""}
                  onChange={(e) => p.editForm((f) => withText(f, "db_path", e.target.value))}
                />
                <button type="button" className={button} title="Browse" aria-label="Browse" onClick={() => void p.browse()}>
                  <FolderOpen size={12} />
                </button>
              </div>
              <p className={hint}>Leave empty to use default app data directory</p>
            </Section>

            <Section label="WebSocket Port">
              <input
                type="number"
                min="1024"
                max="65535"
                className={input}
                aria-label="WebSocket port"
                value={form.ws_port}
                onChange={(e) => edit({ ws_port: parseWsPort(e.target.value) })}
              />
              <p className={hint}>Port for WebSocket server (default: {DEFAULT_WS_PORT})</p>
            </Section>

            <Section label="Theme">
              <div className="flex gap-1.5">
                {themes.map((t) => (
                  <button
                    key={t.value}
                    type="button"
                    aria-pressed={form.theme === t.value}
                    className={`flex flex-1 items-center justify-center gap-1.5 rounded border px-2 py-1.5 text-[12px] ${
                      form.theme === t.value ? "border-accent bg-accent/15 text-accent" : "border-muted text-gray-300 hover:border-gray-500"
                    }`}
                    onClick={() => edit({ theme: t.value })}
                  >
                    <span className="inline-flex h-4 w-4 items-center justify-center rounded-sm border border-muted" style={{ background: t.swatch }}>
                      <Monitor size={9} className="text-gray-500" />
                    </span>
                    {t.label}
                  </button>
                ))}
              </div>
            </Section>

            <Section label="Application">
              <Flag
                label="Start at login"
                line="Launch Corvid when you sign in."
                checked={form.start_with_os === true}
                onChange={(v) => edit({ start_with_os: v })}
              />
              <Flag
                label="Close to tray"
                line="The window X hides to the system tray instead of quitting."
                checked={form.close_to_tray === true}
                onChange={(v) => edit({ close_to_tray: v })}
              />
              <Flag
                label="Minimize to tray"
                line="Minimizing hides the window to the tray instead of the taskbar."
                checked={form.minimize_to_tray === true}
                onChange={(v) => edit({ minimize_to_tray: v })}
              />
              <p className={hint}>
                {"Exit fully from the tray icon → "}
                <span className="text-gray-300">Exit Corvid</span>
                {"."}
              </p>
            </Section>

            <Section label="Developer Tools">
              <div className="flex items-center gap-2">
                <button type="button" className={button} disabled={injecting} onClick={() => void p.testPipeline()}>
                  {injecting ? "Injecting…" : "Test Pipeline"}
                </button>
                {pipeline !== null ? (
                  <span data-testid="pipeline-result" className={"text-[11px] " + (pipeline.startsWith("Error") ? "text-error" : "text-ok")}>
                    {pipeline}
                  </span>
                ) : null}
              </div>
              <p className={hint}>Injects 8 synthetic traces (2 sessions, mixed latencies) into the viewer</p>
            </Section>
          </div>

          {notice ? (
            <div
              role="status"
              data-kind={notice.kind}
              className={`mx-4 mb-2 rounded px-2 py-1 text-[12px] ${notice.kind === "success" ? "bg-ok/10 text-ok" : "bg-error/10 text-error"}`}
            >
              {notice.text}
            </div>
          ) : null}

          <div className="flex items-center gap-2 border-t border-muted px-4 py-2">
            <button type="button" className={button} onClick={reset}>
              <RotateCcw size={12} />
              Reset to Defaults
            </button>
            <div className="ml-auto flex gap-2">
              <button type="button" className={button} onClick={onClose}>
                Cancel
              </button>
              <button
                type="button"
                className={button + " border-accent/60 bg-accent/15 text-accent"}
                disabled={saving}
                onClick={save}
              >
                {saving ? "Saving..." : "Save & Close"}
              </button>
            </div>
          </div>
        </>
      )}
      {/* Escape in the wizard closes the whole dialog, the wizard with it. */}
      {wizardOpen ? <AggregatorWizard onClose={p.closeWizard} onEscape={onClose} /> : null}
    </div>
  );
}
