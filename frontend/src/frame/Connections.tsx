// The page's links to the back end while it is open: the settings, the live
// feed and the back end's events, all of them feeding the store.
import { useEffect } from "react";
import { listen, type Unlisten } from "../bridge";
import { listenForDownloads } from "../features/window/downloadNotices";
import { loadSettings } from "../store/settings";
import { offerUpdate } from "../features/update/update";
import { interceptsNotice, sidecarReady, sidecarStopped } from "../store/actions";
import { forgetFeedAuth, reconnectFeed, useLiveFeed } from "../store/feed";

export function Connections() {
  useLiveFeed();
  useEffect(() => {
    const pending: Promise<Unlisten | null>[] = [
      listen("sidecar-dead", (p) => {
        forgetFeedAuth();
        sidecarStopped(String(p?.reason ?? ""));
      }).catch(() => null),
      listen("sidecar-unproven", (p) => sidecarStopped(String(p?.reason ?? ""))).catch(() => null),
      // A new serve proved itself: the feed asks for its token and dials it.
      listen("sidecar-ready", () => {
        sidecarReady();
        reconnectFeed();
      }).catch(() => null),
      listen("update-available", (p) =>
        offerUpdate({ version: String(p?.version ?? ""), notes: typeof p?.notes === "string" ? p.notes : "" }),
      ).catch(() => null),
      listen("http-intercepts-unreadable", (p) => interceptsNotice(String(p?.message ?? ""))).catch(() => null),
      ...listenForDownloads(),
    ];
    return () => {
      for (const p of pending) void p.then((un) => un?.());
    };
  }, []);
  useEffect(() => {
    void loadSettings();
  }, []);
  return null;
}
