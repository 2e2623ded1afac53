import type { ReactNode } from "react";
import { X } from "lucide-react";

export function Modal(props: { title: string; onClose: () => void; children?: ReactNode }) {
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60" role="dialog" aria-label={props.title}>
      <div className="w-[560px] max-w-[90vw] rounded-lg border border-muted bg-surface p-4 shadow-xl">
        <div className="mb-3 flex items-center justify-between">
          <h2 className="text-sm font-semibold text-gray-100">{props.title}</h2>
          <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={props.onClose}>
            <X size={14} />
          </button>
        </div>
        {props.children}
      </div>
    </div>
  );
}
