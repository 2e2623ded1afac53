import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { CheckCircle2, AlertCircle, Info, X } from "lucide-react";

export type ToastKind = "success" | "error" | "info";
export type ToastFn = (message: string, kind?: ToastKind) => void;

interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const TOAST_MS = 4500;

const noop: ToastFn = () => {};
const ToastContext = createContext<ToastFn>(noop);

/** `toast(message, kind)`; outside a ToastProvider it does nothing. */
export function useToast(): { toast: ToastFn } {
  return { toast: useContext(ToastContext) };
}

const kindStyle: Record<ToastKind, { border: string; text: string; Icon: typeof Info }> = {
  success: { border: "border-l-[#22c55e]", text: "text-[#4ade80]", Icon: CheckCircle2 },
  error: { border: "border-l-[#ef4444]", text: "text-[#f87171]", Icon: AlertCircle },
  info: { border: "border-l-accent", text: "text-accent", Icon: Info },
};

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const t = timers.current.get(id);
    if (t !== undefined) clearTimeout(t);
    timers.current.delete(id);
    setToasts((list) => list.filter((x) => x.id !== id));
  }, []);

  const toast = useCallback<ToastFn>(
    (message, kind = "info") => {
      const id = nextId.current++;
      setToasts((list) => [...list, { id, kind, message }]);
      timers.current.set(
        id,
        setTimeout(() => dismiss(id), TOAST_MS),
      );
    },
    [dismiss],
  );

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const t of all.values()) clearTimeout(t);
      all.clear();
    };
  }, []);

  return (
    <ToastContext.Provider value={toast}>
      {children}
      <div className="pointer-events-none fixed right-4 bottom-4 z-[200] flex flex-col gap-2" data-testid="toasts">
        {toasts.map((t) => {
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
                onClick={() => dismiss(t.id)}
              >
                <X size={12} />
              </button>
            </div>
          );
        })}
      </div>
    </ToastContext.Provider>
  );
}
