// The settings dialog's frame: a backdrop that closes it, Escape from
// anywhere inside (the wizard over the panel too), Tab kept within the box,
// and the page behind not scrolling.
import { SettingsPanel } from "./SettingsPanel";
import { ModalFrame } from "../../ui/Modal";

export function SettingsModal(props: { isOpen: boolean; onClose: () => void }) {
  if (!props.isOpen) return null;
  return (
    <ModalFrame
      label="Settings"
      onEscape={props.onClose}
      onBackdrop={props.onClose}
      backdropClassName="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 backdrop-blur-sm"
      backdropTestId="settings-backdrop"
      className="flex max-h-[85vh] w-[400px] max-w-[95vw] flex-col"
    >
      <SettingsPanel onClose={props.onClose} />
    </ModalFrame>
  );
}
