// The settings dialog's frame: a backdrop that closes it, Escape from
// anywhere inside, Tab kept within the box, and the page behind not scrolling.
import { useEffect, useRef } from "react";
import { SettingsPanel } from "./SettingsPanel";

const FOCUSABLE = 'button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function SettingsModal(props: { isOpen: boolean; onClose: () => void }) {
  if (!props.isOpen) return null;
  return <ModalFrame onClose={props.onClose} />;
}

function ModalFrame({ onClose }: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        close.current();
        return;
      }
      if (e.key !== "Tab" || !box.current) return;
      const items = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.body.style.overflow = overflow;
    };
  }, []);

  return (
    <div
      className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 backdrop-blur-sm"
      data-testid="settings-backdrop"
      onClick={onClose}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        className="flex max-h-[85vh] w-[400px] max-w-[95vw] flex-col"
        onClick={(e) => e.stopPropagation()}
      >
        <SettingsPanel onClose={onClose} />
      </div>
    </div>
  );
}
