import { useEffect, useState } from "react";

export type TimeMode = "absolute" | "relative" | string;
export const TIME_MODE_KEY = "corvid-time-mode";

export function readTimeMode(): TimeMode {
  try {
    return localStorage.getItem(TIME_MODE_KEY) ?? "absolute";
  } catch {
    return "absolute";
  }
}

export function nextTimeMode(m: TimeMode): TimeMode {
  return m === "relative" ? "absolute" : "relative";
}

export function saveTimeMode(m: TimeMode): void {
  try {
    localStorage.setItem(TIME_MODE_KEY, m);
  } catch {
    // the mode then lasts for this page only
  }
}

function msToNextMidnight(now = new Date()): number {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return Math.max(1000, next.getTime() - now.getTime());
}

/** Today's date, refreshed by a timer that re-arms itself at each local midnight. */
export function useToday(): Date {
  const [today, setToday] = useState(() => new Date());
  useEffect(() => {
    let t: ReturnType<typeof setTimeout>;
    const arm = () => {
      t = setTimeout(() => {
        setToday(new Date());
        arm();
      }, msToNextMidnight());
    };
    arm();
    return () => clearTimeout(t);
  }, []);
  return today;
}
