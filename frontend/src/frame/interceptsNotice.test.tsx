// The start-up restore could not read the intercepts list: the window says
// so until the user dismisses it.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { resetApp } from "../store/state";
import { dropFeed } from "../store/feed";
import { Banners } from "./Banners";
import { Connections } from "./Connections";

describe("an unreadable intercepts list", () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    resetApp();
    vi.stubGlobal("WebSocket", class { close() {} });
    bridge = installFakeBridge({
      get_settings: () => ({ ws_port: 9100, theme: "dark", auto_replay: false }),
      get_sidecar_auth: () => ({ token: "", port: 9100 }),
      get_recent_traces: () => ({ ok: true, traces: [] }),
    });
  });

  afterEach(() => {
    cleanup();
    dropFeed();
    bridge.uninstall();
    vi.unstubAllGlobals();
  });

  it("is a banner with the back end's words, until dismissed", async () => {
    render(
      <>
        <Connections />
        <Banners />
      </>,
    );
    await vi.waitFor(() => expect(bridge.listenerCount("http-intercepts-unreadable")).toBe(1));
    expect(screen.queryByTestId("intercepts-banner")).toBeNull();
    const said = "/d/http-intercepts.json could not be read (EOF) and was kept as /d/http-intercepts.json.corrupt";
    await act(async () => bridge.emit("http-intercepts-unreadable", { message: said }));
    expect(screen.getByTestId("intercepts-banner").textContent).toContain("HTTP intercepts not restored: " + said);
    fireEvent.click(screen.getByRole("button", { name: "✕" }));
    expect(screen.queryByTestId("intercepts-banner")).toBeNull();
  });
});
