// Times and latencies as the timeline and the detail panel show them (local time).
const p2 = (n: number) => String(n).padStart(2, "0");

export function localDateKey(d: Date): string {
  return d.getFullYear() + "-" + p2(d.getMonth() + 1) + "-" + p2(d.getDate());
}

/** Full "YYYY-MM-DD HH:MM:SS.mmm" and short "HH:MM:SS" (today) or "MM/DD HH:MM:SS". */
export function formatClock(ts: unknown, today: Date = new Date()): { full: string; short: string } {
  if (typeof ts !== "number" || !Number.isFinite(ts)) return { full: "", short: "" };
  // Rounded to microseconds first so that binary noise does not lose a millisecond.
  const d = new Date(Math.floor(Math.round(ts * 1e6) / 1000));
  if (Number.isNaN(d.getTime())) return { full: "", short: "" };
  const time = p2(d.getHours()) + ":" + p2(d.getMinutes()) + ":" + p2(d.getSeconds());
  const full = localDateKey(d) + " " + time + "." + String(d.getMilliseconds()).padStart(3, "0");
  const short = localDateKey(d) === localDateKey(today) ? time : p2(d.getMonth() + 1) + "/" + p2(d.getDate()) + " " + time;
  return { full, short };
}

export function formatFull(ts: unknown): string {
  return formatClock(ts).full;
}

export function formatRelative(ts: unknown, baseTs: number): string {
  if (typeof ts !== "number" || !Number.isFinite(ts) || !Number.isFinite(baseTs)) return "";
  const e = ts - baseTs;
  if (e < 60) return "+" + e.toFixed(1) + "s";
  const s = Math.floor(e);
  if (e < 3600) return "+" + Math.floor(s / 60) + "m" + p2(s % 60) + "s";
  return "+" + Math.floor(s / 3600) + "h" + p2(Math.floor((s % 3600) / 60)) + "m" + p2(s % 60) + "s";
}

export function formatLatency(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "";
  if (ms < 1000) return Math.round(ms) + "ms";
  return (ms / 1000).toFixed(2) + "s";
}
