// The one dialog over the page.
import { CompareSessionsModal } from "../features/compare/CompareSessionsModal";
import { PairDiffModal } from "../features/compare/PairDiffModal";
import { ConformanceModal } from "../features/conformance/ConformanceModal";
import { closeDialog } from "../store/actions";
import { app, useApp, type Dialog } from "../store/state";
import { Modal } from "../ui/Modal";

const titles: Record<Dialog["kind"], string> = {
  "compare-pairs": "Compare pairs",
  "compare-sessions": "Compare sessions",
  conformance: "Conformance",
  settings: "Settings",
  oauth: "OAuth 2.0 Debugger",
};

export function Dialogs() {
  const dialog = useApp((s) => s.dialog);
  const labels = useApp((s) => s.labels);
  if (!dialog) return null;
  // The comparisons work on the pairs as they were when the dialog opened.
  switch (dialog.kind) {
    case "compare-pairs":
      return <PairDiffModal leftPair={dialog.left} rightPair={dialog.right} pairs={app.get().pairs} onClose={closeDialog} />;
    case "compare-sessions":
      return <CompareSessionsModal pairs={app.get().pairs} labels={labels} onClose={closeDialog} />;
    case "conformance":
      return <ConformanceModal labels={labels} onClose={closeDialog} />;
    default:
      return <Modal title={titles[dialog.kind]} onClose={closeDialog} />;
  }
}
