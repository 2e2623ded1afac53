// The update the back end offers (its fields are the store's update slice,
// ../../store/slices/update.ts): shown when it is announced, installed or put
// off by the banner.
import { invoke } from "../../bridge";
import { change } from "../../store/state";
import type { UpdateOffer } from "../../store/slices/update";

export function offerUpdate(offer: UpdateOffer): void {
  change({ updateOffer: offer, installFailed: false });
}

export function dismissUpdate(): void {
  change({ updateOffer: null });
}

export async function installUpdate(): Promise<void> {
  change({ installing: true, installFailed: false });
  try {
    await invoke("download_and_install_update");
  } catch {
    change({ installing: false, installFailed: true });
  }
}

/** Opens the release notes in the system browser; a refusal is let go. */
export function openReleaseNotes(url: string): void {
  void invoke("oauth_open_browser", { url }).catch(() => {});
}
