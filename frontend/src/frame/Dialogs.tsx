// The one dialog over the page.
import { OAuthDebugger } from "../features/oauth/OAuthDebugger";
import { SettingsModal } from "../features/settings/SettingsModal";
import { closeDialog } from "../store/actions";
import { useApp, type Dialog } from "../store/state";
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
  if (!dialog) return null;
  // Settings and the OAuth debugger
  if (dialog.kind === "settings") return <SettingsModal isOpen onClose={closeDialog} />;
  if (dialog.kind === "oauth") return <OAuthDebugger isOpen onClose={closeDialog} />;
  return <Modal title={titles[dialog.kind]} onClose={closeDialog} />;
}
