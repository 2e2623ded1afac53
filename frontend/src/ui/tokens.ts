// The colour tokens of the always-dark look (the same values as in index.css).
export const colors = {
  bg: "#0a0a0f",
  surface: "#111827",
  muted: "#374151",
  accent: "#06b6d4",
  ok: "#22c55e",
  warn: "#eab308",
  error: "#ef4444",
} as const;
