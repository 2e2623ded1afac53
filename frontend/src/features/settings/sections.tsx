// The settings dialog's sections: each a part of the form, with the test that
// goes with its fields; each reads the dialog's store itself and edits its form.
import type { ReactNode } from "react";
import { CircleCheck, CircleX, FolderOpen, Monitor, Server } from "lucide-react";
import type { Settings } from "../../bridge";
import { useStore } from "../../store/createStore";
import { DEFAULT_WS_PORT } from "../../store/slices/settings";
import { portOf, PORT_RANGE_TEXT, withText } from "./form";
import type { PanelState, SettingsPanelStore } from "./panel";

type Theme = Settings["theme"];

const themes: { value: Theme; label: string; swatch: string }[] = [
  { value: "dark", label: "Dark", swatch: "#0a0a0f" },
  { value: "light", label: "Light", swatch: "#f8fafc" },
  { value: "system", label: "System", swatch: "linear-gradient(135deg, #0a0a0f 50%, #f8fafc 50%)" },
];

const input =
  "w-full min-w-0 rounded border border-muted bg-bg px-2 py-1 text-[12px] text-gray-100 placeholder:text-gray-600 focus:border-accent focus:outline-none";
export const button =
  "inline-flex items-center gap-1 rounded border border-muted px-2 py-1 text-[12px] text-gray-200 hover:border-accent disabled:cursor-not-allowed disabled:opacity-40";
const hint = "text-[11px] text-gray-500";

const formOf = (s: PanelState) => s.form;
const portTextOf = (s: PanelState) => s.portText;
const testingOf = (s: PanelState) => s.testing;
const healthOf = (s: PanelState) => s.health;
const injectingOf = (s: PanelState) => s.injecting;
const pipelineOf = (s: PanelState) => s.pipeline;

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

/** The aggregator: its set-up wizard, its address with the test of its health, and its key. */
export function AggregatorSection({ p }: { p: SettingsPanelStore }) {
  const form = useStore(p.store, formOf);
  const testing = useStore(p.store, testingOf);
  const health = useStore(p.store, healthOf);
  return (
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
  );
}

/** Where the traces are stored, typed or browsed to. */
export function DatabaseSection({ p }: { p: SettingsPanelStore }) {
  const form = useStore(p.store, formOf);
  return (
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
  );
}

/** The port of the live feed: the text as typed, checked as it is typed. */
export function PortSection({ p }: { p: SettingsPanelStore }) {
  const text = useStore(p.store, portTextOf);
  const invalid = portOf(text) === null;
  return (
    <Section label="WebSocket Port">
      <input
        type="text"
        inputMode="numeric"
        className={input + (invalid ? " border-error focus:border-error" : "")}
        aria-label="WebSocket port"
        aria-invalid={invalid}
        aria-describedby="ws-port-hint"
        value={text}
        onChange={(e) => p.editPort(e.target.value)}
      />
      {invalid ? (
        <p id="ws-port-hint" className="text-[11px] text-error" data-testid="port-error">
          {PORT_RANGE_TEXT}
        </p>
      ) : (
        <p id="ws-port-hint" className={hint}>
          Port for WebSocket server (default: {DEFAULT_WS_PORT})
        </p>
      )}
    </Section>
  );
}

export function ThemeSection({ p }: { p: SettingsPanelStore }) {
  const form = useStore(p.store, formOf);
  return (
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
            onClick={() => p.edit({ theme: t.value })}
          >
            <span className="inline-flex h-4 w-4 items-center justify-center rounded-sm border border-muted" style={{ background: t.swatch }}>
              <Monitor size={9} className="text-gray-500" />
            </span>
            {t.label}
          </button>
        ))}
      </div>
    </Section>
  );
}

/** The window's start and its tray. */
export function ApplicationSection({ p }: { p: SettingsPanelStore }) {
  const form = useStore(p.store, formOf);
  return (
    <Section label="Application">
      <Flag
        label="Start at login"
        line="Launch Corvid when you sign in."
        checked={form.start_with_os === true}
        onChange={(v) => p.edit({ start_with_os: v })}
      />
      <Flag
        label="Close to tray"
        line="The window X hides to the system tray instead of quitting."
        checked={form.close_to_tray === true}
        onChange={(v) => p.edit({ close_to_tray: v })}
      />
      <Flag
        label="Minimize to tray"
        line="Minimizing hides the window to the tray instead of the taskbar."
        checked={form.minimize_to_tray === true}
        onChange={(v) => p.edit({ minimize_to_tray: v })}
      />
      <p className={hint}>
        {"Exit fully from the tray icon → "}
        <span className="text-gray-300">Exit Corvid</span>
        {"."}
      </p>
    </Section>
  );
}

/** The pipeline test: synthetic traces into the viewer. */
export function DeveloperSection({ p }: { p: SettingsPanelStore }) {
  const injecting = useStore(p.store, injectingOf);
  const pipeline = useStore(p.store, pipelineOf);
  return (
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
  );
}
