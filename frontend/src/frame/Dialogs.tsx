// The one dialog over the page.
import { CompareSessionsModal } from "../features/compare/CompareSessionsModal";
import { PairDiffModal } from "../features/compare/PairDiffModal";
import { ConformanceModal } from "../features/conformance/ConformanceModal";
import { OAuthDebugger } from "../features/oauth/OAuthDebugger";
import { SettingsModal } from "../features/settings/SettingsModal";
import { closeDialog } from "../store/actions";
import { app, useApp } from "../store/state";

export function Dialogs() {
  const dialog = useApp((s) => s.dialog);
  const labels = useApp((s) => s.labels);
  if (!dialog) return null;
  // The comparisons work on the pairs as they were when the dialog opened
  // (a copy: the store's list grows in place).
  switch (dialog.kind) {
    case "compare-pairs":
      return <PairDiffModal leftPair={dialog.left} rightPair={dialog.right} pairs={app.get().pairs.slice()} onClose={closeDialog} />;
    case "compare-sessions":
      return <CompareSessionsModal pairs={app.get().pairs.slice()} labels={labels} onClose={closeDialog} />;
    case "conformance":
      return <ConformanceModal labels={labels} onClose={closeDialog} />;
    case "settings":
      return <SettingsModal isOpen onClose={closeDialog} />;
    case "oauth":
      return <OAuthDebugger isOpen onClose={closeDialog} />;
  }
}
