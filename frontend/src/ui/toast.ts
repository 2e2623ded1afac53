// The toasts shown over the page, kept outside React so that plain code (the
// store's actions, the window's notices) can show one; ./Toasts.tsx draws them.
export type ToastKind = "success" | "error" | "info";
export type ToastFn = (message: string, kind?: ToastKind) => void;

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const TOAST_MS = 4500;

let shown: Toast[] = [];
const listeners = new Set<() => void>();
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function setShown(list: Toast[]): void {
  shown = list;
  for (const l of [...listeners]) l();
}

export function subscribeToasts(listener: () => void): () => void {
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

/** The toasts shown just now, oldest first. */
export const shownToasts = (): readonly Toast[] => shown;
