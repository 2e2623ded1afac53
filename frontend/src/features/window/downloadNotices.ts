// What the window says about the files the page offers as downloads: the
// shell saves them in the Downloads folder and tells the page where each one
// went, or why it could not be saved.
import { listen, type EventMap, type Unlisten } from "../../bridge";
import { toast } from "../../ui/toast";

export function downloadSaved(p: Partial<EventMap["download-saved"]> | null): void {
  toast("Saved " + String(p?.name ?? "the file") + " in Downloads", "success");
}

export function downloadFailed(p: Partial<EventMap["download-failed"]> | null): void {
  const name = String(p?.name ?? "the file");
  const why = p?.error ? ": " + String(p.error) : "";
  toast("Could not save " + name + why, "error");
}

/** Starts listening: one promise per event of the function that stops it (null when the shell cannot listen). */
export function listenForDownloads(): Promise<Unlisten | null>[] {
  return [
    listen("download-saved", downloadSaved).catch(() => null),
    listen("download-failed", downloadFailed).catch(() => null),
  ];
}
