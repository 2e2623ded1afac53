// A dialog over a dimmed, blurred page: a header and a body that scrolls.
// Its close button is the only way out (Escape does nothing, the backdrop is inert).
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { ModalFrame } from "./Modal";

export function DialogPanel(props: { label: string; maxWidth: number; header: ReactNode; onClose: () => void; children?: ReactNode }) {
  return (
    <ModalFrame
      label={props.label}
      backdropClassName="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 backdrop-blur-sm"
      className="flex max-h-[90vh] w-full flex-col overflow-hidden rounded-lg border border-muted bg-surface shadow-xl"
      style={{ maxWidth: props.maxWidth }}
    >
      <div className="flex shrink-0 items-center gap-3 border-b border-muted px-4 py-2.5">
        <div className="flex min-w-0 flex-1 items-center gap-2">{props.header}</div>
        <button type="button" title="Close" className="shrink-0 text-gray-500 hover:text-gray-200" onClick={props.onClose}>
          <X size={14} />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-4">{props.children}</div>
    </ModalFrame>
  );
}
