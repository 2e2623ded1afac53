// The toasts over the page's content, as ./toast.ts keeps them.
import { useSyncExternalStore, type ReactNode } from "react";
import { CheckCircle2, AlertCircle, Info, X } from "lucide-react";
import { dismissToast, shownToasts, subscribeToasts, type ToastKind } from "./toast";

const kindStyle: Record<ToastKind, { border: string; text: string; Icon: typeof Info }> = {
  success: { border: "border-l-[#22c55e]", text: "text-[#4ade80]", Icon: CheckCircle2 },
  error: { border: "border-l-[#ef4444]", text: "text-[#f87171]", Icon: AlertCircle },
  info: { border: "border-l-accent", text: "text-accent", Icon: Info },
};

/** The page's content with the toasts shown over it. */
export function ToastProvider({ children }: { children: ReactNode }) {
  return (
    <>
      {children}
      <Toasts />
    </>
  );
}

function Toasts() {
  const list = useSyncExternalStore(subscribeToasts, shownToasts);
  return (
    <div className="pointer-events-none fixed right-4 bottom-4 z-[200] flex flex-col gap-2" data-testid="toasts">
      {list.map((t) => {
        const k = kindStyle[t.kind];
        return (
          <div
            key={t.id}
            role="status"
            data-kind={t.kind}
            className={`pointer-events-auto flex max-w-[24rem] items-start gap-2 rounded-md border border-muted border-l-2 ${k.border} bg-surface px-3 py-2 text-[12px] text-[#e2e8f0] shadow-lg`}
          >
            <k.Icon size={14} className={`mt-px shrink-0 ${k.text}`} />
            <span className="min-w-0 flex-1 break-words">{t.message}</span>
            <button
              type="button"
              title="Dismiss"
              aria-label="Dismiss"
              className="shrink-0 text-gray-500 hover:text-gray-200"
              onClick={() => dismissToast(t.id)}
            >
              <X size={12} />
            </button>
          </div>
        );
      })}
    </div>
  );
}
