import { useSyncExternalStore, type ReactNode } from "react";
import { CheckCircle2, AlertCircle, Info, X } from "lucide-react";

export type ToastKind = "success" | "error" | "info";
export type ToastFn = (message: string, kind?: ToastKind) => void;

interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const TOAST_MS = 4500;

// The toasts shown, outside React, so that the page's actions can show one.
let shown: Toast[] = [];
const listeners = new Set<() => void>();
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function setShown(list: Toast[]): void {
  shown = list;
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function dismissToast(id: number): void {
  const t = timers.get(id);
  if (t !== undefined) clearTimeout(t);
  timers.delete(id);
  setShown(shown.filter((x) => x.id !== id));
}

/** Shows `message` for TOAST_MS. */
export const toast: ToastFn = (message, kind = "info") => {
  const id = nextId++;
  setShown([...shown, { id, kind, message }]);
  timers.set(
    id,
    setTimeout(() => dismissToast(id), TOAST_MS),
  );
};

export function useToast(): { toast: ToastFn } {
  return { toast };
}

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
  const list = useSyncExternalStore(subscribe, () => shown);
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
