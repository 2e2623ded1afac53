import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { app, change, resetApp } from "../../store/state";
import { dbFileIn, portOf } from "./form";
import { SettingsModal } from "./SettingsModal";
import { updateSettings } from "../../store/settings";

const inject = vi.hoisted(() => ({ fn: vi.fn<(port: number) => Promise<string>>() }));
vi.mock("../timeline/injectDemoTraces", () => ({ injectDemoTraces: (port: number) => inject.fn(port) }));

let bridge: FakeBridge;
let onClose: ReturnType<typeof vi.fn<() => void>>;
const stored = {
  ws_port: 9000,
  theme: "dark" as const,
  auto_replay: true,
  db_path: "/data/t.db",
  scan_folders: ["/p"],
  manual_servers: [{ name: "m", url: "http://m" }],
  server_api_keys: { s: "k" },
  aggregator_url: "http://agg:8800",
  aggregator_api_key: "key",
  start_with_os: true,
};

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function open() {
  onClose = vi.fn<() => void>();
  render(<SettingsModal isOpen onClose={onClose} />);
  await flush();
}

const dialog = () => screen.getByRole("dialog", { name: "Settings" });
const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
const click = (name: string) => fireEvent.click(within(dialog()).getByRole("button", { name }));
const saves = () => bridge.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings as Record<string, unknown>);

beforeEach(() => {
  vi.useFakeTimers();
  resetApp();
  change({ settings: stored, settingsLoading: false });
  bridge = installFakeBridge({ set_settings: () => null, aggregator_health: () => true });
  inject.fn.mockReset();
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the port field", () => {
  it.each([
    ["", null],
    ["0", null],
    ["80", null],
    ["1023", null],
    ["1024", 1024],
    [" 8080 ", 8080],
    ["65535", 65535],
    ["65536", null],
    ["9x", null],
    ["87631011", null],
  ])("%j names the port %s", (text, port) => {
    expect(portOf(text)).toBe(port);
  });

  it("keeps what is typed, emptied included; says the range while it is wrong; saves only a valid port", async () => {
    await open();
    type("WebSocket port", "");
    expect(field("WebSocket port").value).toBe("");
    expect(screen.getByTestId("port-error").textContent).toBe("Port must be between 1024 and 65535");
    for (const t of ["8", "87", "876", "8763"]) type("WebSocket port", t);
    expect(field("WebSocket port").value).toBe("8763");
    expect(screen.queryByTestId("port-error")).toBeNull();
    type("WebSocket port", "87631011");
    expect(screen.getByTestId("port-error")).toBeTruthy();
    click("Save & Close");
    await flush();
    expect(saves()).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe("Not saved: WebSocket port must be between 1024 and 65535");
    type("WebSocket port", "8763");
    click("Save & Close");
    await flush();
    expect(saves().map((v) => v.ws_port)).toEqual([8763]);
    expect(onClose).toHaveBeenCalled();
  });

  it("a save the back end refuses says why for 5 s, the edits kept", async () => {
    bridge.handle("set_settings", () => {
      throw "could not write config.json: No space left on device";
    });
    await open();
    type("WebSocket port", "9100");
    type("Aggregator URL", "http://other:8800");
    click("Save & Close");
    expect(within(dialog()).getByRole("button", { name: "Saving..." })).toHaveProperty("disabled", true);
    await flush();
    expect(saves()[0].ws_port).toBe(9100);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe("Failed to save: could not write config.json: No space left on device");
    expect(field("WebSocket port").value).toBe("9100");
    expect(field("Aggregator URL").value).toBe("http://other:8800");
    expect(app.get().settings).toEqual(stored);
    await act(async () => void vi.advanceTimersByTime(4999));
    expect(screen.queryByRole("status")).not.toBeNull();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("the settings form", () => {
  it("shows only a spinner while the settings load", async () => {
    change({ settingsLoading: true });
    await open();
    expect(screen.getByTestId("settings-loading")).toBeTruthy();
    expect(screen.queryByText("Save & Close")).toBeNull();
    await act(async () => change({ settingsLoading: false }));
    expect(screen.getByText("Save & Close")).toBeTruthy();
  });

  it("saves emptied texts as absent and carries the fields it has no control for", async () => {
    await open();
    type("Aggregator URL", "");
    type("Aggregator API key", "");
    type("Database path", "");
    fireEvent.click(screen.getByRole("button", { name: /Light/ }));
    fireEvent.click(screen.getByLabelText(/Close to tray/));
    click("Save & Close");
    await flush();
    expect(saves()).toEqual([
      {
        ws_port: 9000,
        theme: "light",
        auto_replay: true,
        scan_folders: ["/p"],
        manual_servers: [{ name: "m", url: "http://m" }],
        server_api_keys: { s: "k" },
        start_with_os: true,
        close_to_tray: true,
      },
    ]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("labels the start-with-OS switch for this desktop", async () => {
    await open();
    expect(screen.getByText("Start at login")).toBeTruthy();
    expect(screen.getByText("Launch Corvid when you sign in.")).toBeTruthy();
    expect(screen.queryByText("Start with Windows")).toBeNull();
  });

  it("a save elsewhere replaces the form copy", async () => {
    await open();
    type("Database path", "/typed");
    await act(async () => {
      await updateSettings({ aggregator_url: "http://wizard:8800" });
    });
    expect(field("Database path").value).toBe("/data/t.db");
    expect(field("Aggregator URL").value).toBe("http://wizard:8800");
  });

  it.each([
    ["/srv/traces", "/srv/traces/mcp-traces.db"],
    ["/srv/traces/", "/srv/traces/mcp-traces.db"],
    ["/", "/mcp-traces.db"],
    ["C:\\Users\\me\\traces", "C:\\Users\\me\\traces\\mcp-traces.db"],
  ])("Browse stores the folder %j as the database %j", (folder, file) => {
    expect(dbFileIn(folder)).toBe(file);
  });

  it("Browse puts the chosen folder's database in the field, and a cancelled picker changes nothing", async () => {
    let answer: string | null = "/srv/traces";
    bridge.handle("plugin:dialog|open", () => answer);
    await open();
    fireEvent.click(screen.getByTitle("Browse"));
    await flush();
    expect(bridge.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({ options: { directory: true, multiple: false } });
    expect(field("Database path").value).toBe("/srv/traces/mcp-traces.db");
    answer = null;
    fireEvent.click(screen.getByTitle("Browse"));
    await flush();
    expect(field("Database path").value).toBe("/srv/traces/mcp-traces.db");
  });
});

describe("the tests beside the fields", () => {
  it("the aggregator Test asks the back end about the typed URL; the result stays until the next test", async () => {
    let healthy = true;
    bridge.handle("aggregator_health", () => healthy);
    await open();
    type("Aggregator URL", "http://typed:8800/");
    click("Test");
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === "aggregator_health").map((c) => c.args)).toEqual([{ url: "http://typed:8800/" }]);
    expect(screen.getByTestId("health-ok")).toBeTruthy();
    type("Aggregator URL", "http://else:8800");
    expect(screen.getByTestId("health-ok")).toBeTruthy();
    healthy = false;
    click("Test");
    await flush();
    expect(screen.getByTestId("health-fail")).toBeTruthy();
    bridge.handle("aggregator_health", () => {
      throw "unreachable";
    });
    click("Test");
    await flush();
    expect(screen.getByTestId("health-fail")).toBeTruthy();
    type("Aggregator URL", "");
    expect(within(dialog()).getByRole("button", { name: "Test" })).toHaveProperty("disabled", true);
  });

  it("Test Pipeline uses the unsaved port and shows the result, red on an error", async () => {
    let finish!: (s: string) => void;
    inject.fn.mockImplementation(() => new Promise((r) => (finish = r)));
    await open();
    type("WebSocket port", "9555");
    click("Test Pipeline");
    expect(inject.fn).toHaveBeenCalledWith(9555);
    expect(within(dialog()).getByRole("button", { name: "Injecting…" })).toHaveProperty("disabled", true);
    await act(async () => finish("16/16 injected"));
    expect(screen.getByTestId("pipeline-result").textContent).toBe("16/16 injected");
    expect(screen.getByTestId("pipeline-result").className).toContain("text-ok");
    expect(saves()).toEqual([]);

    inject.fn.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    click("Test Pipeline");
    await flush();
    expect(screen.getByTestId("pipeline-result").textContent).toBe("Error: Failed to fetch");
    expect(screen.getByTestId("pipeline-result").className).toContain("text-error");
    inject.fn.mockRejectedValueOnce("plain");
    click("Test Pipeline");
    await flush();
    expect(screen.getByTestId("pipeline-result").textContent).toBe("Error: plain");
  });
});

describe("Reset to Defaults", () => {
  it("a cancelled confirmation sends nothing", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await open();
    click("Reset to Defaults");
    await flush();
    expect(confirm).toHaveBeenCalledWith("Reset all settings to defaults? This cannot be undone.");
    expect(saves()).toEqual([]);
  });

  it("an accepted one sends the three keys and shows the notice for 3 s, the panel open", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await open();
    click("Reset to Defaults");
    await flush();
    expect(saves()).toEqual([{ ws_port: 8765, theme: "dark", auto_replay: false }]);
    expect(screen.getByRole("status").textContent).toBe("Settings reset to defaults");
    expect(field("Aggregator URL").value).toBe("");
    expect(field("WebSocket port").value).toBe("8765");
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("a failed one says so for 5 s and changes nothing", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    bridge.handle("set_settings", () => {
      throw "disk full";
    });
    await open();
    type("Database path", "/typed");
    click("Reset to Defaults");
    await flush();
    expect(screen.getByRole("status").textContent).toBe("Failed to reset: disk full");
    expect(field("Database path").value).toBe("/typed");
    expect(app.get().settings).toEqual(stored);
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("the modal frame", () => {
  it("Escape closes it from an input, and with the wizard open", async () => {
    await open();
    fireEvent.keyDown(field("Database path"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: /Set up Team Aggregator/ }));
    expect(screen.getByRole("dialog", { name: "Set up Team Aggregator" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("button", { name: /Run it with Docker/ }), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("the backdrop closes it, clicks inside do not", async () => {
    await open();
    fireEvent.click(within(dialog()).getByText("SETTINGS"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("settings-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Tab and Shift+Tab wrap over the box's focusable elements", async () => {
    await open();
    const items = Array.from(dialog().querySelectorAll<HTMLElement>("button, input"));
    const first = items[0];
    const last = items[items.length - 1];
    expect(first.title).toBe("Close");
    expect(last.textContent).toBe("Save & Close");
    last.focus();
    expect(fireEvent.keyDown(last, { key: "Tab" })).toBe(false);
    expect(document.activeElement).toBe(first);
    expect(fireEvent.keyDown(first, { key: "Tab", shiftKey: true })).toBe(false);
    expect(document.activeElement).toBe(last);
    // In between, the key keeps its default action.
    items[1].focus();
    expect(fireEvent.keyDown(items[1], { key: "Tab" })).toBe(true);
    expect(document.activeElement).toBe(items[1]);
  });

  it("locks the body's scrolling while open and restores it after; the key handler goes with it", async () => {
    document.body.style.overflow = "auto";
    await open();
    expect(document.body.style.overflow).toBe("hidden");
    cleanup();
    expect(document.body.style.overflow).toBe("auto");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });

  it("renders nothing while closed", () => {
    render(<SettingsModal isOpen={false} onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
