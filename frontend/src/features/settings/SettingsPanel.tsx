// The settings form: a copy of the shared settings, saved whole by
// "Save & Close"; the aggregator wizard opens over it. Its sections are in
// `sections.tsx`.
import { LoaderCircle, RotateCcw, X } from "lucide-react";
import { useOwnStore, useStore } from "../../store/createStore";
import { useApp } from "../../store/state";
import { AggregatorWizard } from "../wizard/AggregatorWizard";
import { createSettingsPanel, type PanelState, type SettingsPanelStore } from "./panel";
import { AggregatorSection, ApplicationSection, button, DatabaseSection, DeveloperSection, PortSection, ThemeSection } from "./sections";

const noticeOf = (s: PanelState) => s.notice;
const savingOf = (s: PanelState) => s.saving;
const wizardOpenOf = (s: PanelState) => s.wizardOpen;

/** The word of the last save or reset, for a few seconds. */
function NoticeLine({ p }: { p: SettingsPanelStore }) {
  const notice = useStore(p.store, noticeOf);
  return notice ? (
    <div
      role="status"
      data-kind={notice.kind}
      className={`mx-4 mb-2 rounded px-2 py-1 text-[12px] ${notice.kind === "success" ? "bg-ok/10 text-ok" : "bg-error/10 text-error"}`}
    >
      {notice.text}
    </div>
  ) : null;
}

/** Reset to Defaults (once confirmed), Cancel, and Save & Close. */
function DialogButtons({ p, onClose }: { p: SettingsPanelStore; onClose: () => void }) {
  const saving = useStore(p.store, savingOf);
  const reset = () => {
    if (window.confirm("Reset all settings to defaults? This cannot be undone.")) void p.reset();
  };
  const save = () => void p.save().then((saved) => saved && onClose());
  return (
    <div className="flex items-center gap-2 border-t border-muted px-4 py-2">
      <button type="button" className={button} onClick={reset}>
        <RotateCcw size={12} />
        Reset to Defaults
      </button>
      <div className="ml-auto flex gap-2">
        <button type="button" className={button} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className={button + " border-accent/60 bg-accent/15 text-accent"} disabled={saving} onClick={save}>
          {saving ? "Saving..." : "Save & Close"}
        </button>
      </div>
    </div>
  );
}

export function SettingsPanel({ onClose }: { onClose: () => void }) {
  const loading = useApp((s) => s.settingsLoading);
  const p = useOwnStore(createSettingsPanel);
  const wizardOpen = useStore(p.store, wizardOpenOf);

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
            <AggregatorSection p={p} />
            <DatabaseSection p={p} />
            <PortSection p={p} />
            <ThemeSection p={p} />
            <ApplicationSection p={p} />
            <DeveloperSection p={p} />
          </div>
          <NoticeLine p={p} />
          <DialogButtons p={p} onClose={onClose} />
        </>
      )}
      {/* Escape in the wizard closes the whole dialog, the wizard with it. */}
      {wizardOpen ? <AggregatorWizard onClose={p.closeWizard} onEscape={onClose} /> : null}
    </div>
  );
}
