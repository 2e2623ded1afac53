// Team mode set-up: deploy the aggregator with docker on this machine, or
// connect to one that already runs; either way save its address and key.
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { useOwnStore, useStore } from "../../store/createStore";
import { app } from "../../store/state";
import { ModalFrame } from "../../ui/Modal";
import { ConfigureStep, ConnectStep, DeployingStep, DockerCheckStep, ModeStep, ReportStep } from "./steps";
import { createWizard, type WizardState } from "./wizard";

const stepOf = (s: WizardState) => s.step;

export function AggregatorWizard({ onClose, onEscape }: { onClose: () => void; onEscape?: () => void }) {
  const w = useOwnStore(() => {
    const { aggregator_url, aggregator_api_key } = app.get().settings;
    return createWizard({ url: aggregator_url ?? "", key: aggregator_api_key ?? "" });
  });
  const step = useStore(w.store, stepOf);
  const saveAndClose = (url: string, key: string) => void w.save(url, key).then((saved) => saved && onClose());

  let body: ReactNode;
  if (step === "mode") body = <ModeStep w={w} />;
  else if (step === "docker-check") body = <DockerCheckStep w={w} />;
  else if (step === "configure") body = <ConfigureStep w={w} />;
  else if (step === "deploying") body = <DeployingStep w={w} />;
  else if (step === "report") body = <ReportStep w={w} onClose={onClose} onSave={saveAndClose} />;
  else body = <ConnectStep w={w} onSave={saveAndClose} />;

  return (
    <ModalFrame
      label="Set up Team Aggregator"
      onEscape={onEscape}
      backdropClassName="fixed inset-0 z-[110] flex items-center justify-center bg-black/60"
      className="max-h-[85vh] w-[560px] max-w-[95vw] overflow-y-auto rounded-lg border border-muted bg-surface p-4 shadow-xl"
    >
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-sm font-semibold text-gray-100">Set up Team Aggregator</h2>
        <button type="button" title="Close" aria-label="Close" className="text-gray-500 hover:text-gray-200" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      {body}
    </ModalFrame>
  );
}
