import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type FakeHandler } from "../../bridge/fake";
import { change, resetApp } from "../../store/state";
import { AggregatorWizard } from "./AggregatorWizard";
import { clampAggregatorPort, DOCKER_DOWNLOAD_URL, randomKey } from "./wizard";

let bridge: FakeBridge;
let onClose: ReturnType<typeof vi.fn<() => void>>;
const stored = { ws_port: 8765, theme: "dark" as const, auto_replay: false, scan_folders: ["/p"] };
const ready = { installed: true, running: true, version: "27.1.1" };

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function open(handlers: Record<string, FakeHandler> = {}) {
  for (const [k, v] of Object.entries(handlers)) bridge.handle(k, v);
  onClose = vi.fn<() => void>();
  render(<AggregatorWizard onClose={onClose} />);
  await flush();
}

const click = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await flush();
};
const field = (label: string | RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const text = () => screen.getByRole("dialog", { name: "Set up Team Aggregator" }).textContent ?? "";

async function toConfigure() {
  await click(/Run it with Docker/);
  await click("Continue");
}

/** Advances through n health attempts. */
async function attempts(n: number) {
  for (let i = 0; i < n; i++) {
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    await flush();
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  resetApp();
  change({ settings: stored, settingsLoading: false });
  bridge = installFakeBridge({
    aggregator_docker_status: () => ready,
    aggregator_deploy: (a) => ({ log: "", api_key: (a.config as { api_key: string }).api_key }),
    aggregator_health: () => true,
    aggregator_lan_ips: () => ["192.168.1.5", "10.0.0.7"],
    aggregator_down: () => null,
    set_settings: () => null,
    oauth_open_browser: () => null,
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("the port field", () => {
  it.each([
    ["", 8800],
    ["0", 8800],
    ["x", 8800],
    ["80", 1024],
    ["9", 1024],
    ["70000", 65535],
    ["9000", 9000],
    ["2000.5", 2000.5],
  ])("%j gives %d", (t, port) => {
    expect(clampAggregatorPort(t)).toBe(port);
  });

  it("clamps at every keystroke", async () => {
    await open();
    await toConfigure();
    expect(field("Port").value).toBe("8800");
    fireEvent.change(field("Port"), { target: { value: "9" } });
    expect(field("Port").value).toBe("1024");
  });
});

describe("the keys", () => {
  it("are 32 hex digits, two different ones, the second only in the deployment", async () => {
    expect(randomKey()).toMatch(/^[0-9a-f]{32}$/);
    await open();
    await toConfigure();
    const key = field(/API key/).value;
    expect(key).toMatch(/^[0-9a-f]{32}$/);
    await click("Deploy");
    const config = calls("aggregator_deploy")[0].config as Record<string, unknown>;
    expect(Object.keys(config)).toEqual(["port", "api_key", "pg_password", "image"]);
    expect(config).toMatchObject({ port: 8800, api_key: key, image: null });
    expect(config.pg_password).toMatch(/^[0-9a-f]{32}$/);
    expect(config.pg_password).not.toBe(key);
    expect(text()).not.toContain(String(config.pg_password));
  });
});

describe("the docker check", () => {
  it.each([
    ["running", ready, " Docker is ready (server 27.1.1).", ["Back", "Continue"]],
    ["stopped", { installed: true, running: false, version: "" }, "Docker is installed but not running — start Docker Desktop, then recheck.", ["Back", "Recheck"]],
    ["missing", { installed: false, running: false, version: "" }, "Docker Desktop is required and was not found.", ["Back", "Recheck"]],
    ["refused", null, "Docker Desktop is required and was not found.", ["Back", "Recheck"]],
  ])("docker %s", async (_, status, shown, buttons) => {
    let answer!: (v: unknown) => void;
    await open({
      aggregator_docker_status: () =>
        new Promise((res, rej) => (answer = (v) => (v === null ? rej("docker: not found") : res(v)))),
    });
    await click(/Run it with Docker/);
    expect(text()).toContain(" Checking Docker…");
    await act(async () => answer(status));
    await flush();
    expect(text()).toContain(shown);
    expect(text()).not.toContain("Checking Docker");
    const names = screen.getAllByRole("button").map((b) => b.textContent?.trim());
    for (const b of buttons) expect(names).toContain(b);
  });

  it("Download Docker Desktop opens the download page in the system browser; Recheck asks again", async () => {
    await open({ aggregator_docker_status: () => ({ installed: false, running: false, version: "" }) });
    await click(/Run it with Docker/);
    const link = screen.getByRole("link", { name: /Download Docker Desktop/ });
    expect(fireEvent.click(link)).toBe(false);
    expect(calls("oauth_open_browser")).toEqual([{ url: DOCKER_DOWNLOAD_URL }]);
    expect(DOCKER_DOWNLOAD_URL).toMatch(/^https:\/\/www\.docker\.com\//);
    await click(/Recheck/);
    expect(calls("aggregator_docker_status")).toHaveLength(2);
    await click("Back");
    await click(/Run it with Docker/);
    expect(calls("aggregator_docker_status")).toHaveLength(3);
  });
});

describe("Deploy", () => {
  it("waits for health attempt by attempt and reports the addresses in order, then saves the key the back end kept", async () => {
    let n = 0;
    await open({
      aggregator_deploy: () => ({ log: "kept", api_key: "stored0key" }),
      aggregator_health: () => ++n === 45,
    });
    await toConfigure();
    fireEvent.change(field("Port"), { target: { value: "9100" } });
    await click("Deploy");
    expect(text()).toContain("Containers up — waiting for health…");
    expect(text()).not.toContain("s / 90s)");
    await attempts(1);
    expect(text()).toContain("(2s / 90s)");
    await attempts(43);
    expect(text()).toContain("(88s / 90s)");
    await attempts(1);
    expect(calls("aggregator_health")).toHaveLength(45);
    expect(calls("aggregator_health")[0]).toEqual({ url: "http://localhost:9100" });
    expect(text()).toContain(" Aggregator is up and healthy.");
    expect(screen.getAllByTestId("report-row").map((r) => r.textContent)).toEqual([
      "http://localhost:9100",
      "http://192.168.1.5:9100",
      "http://10.0.0.7:9100",
      "keystored0key",
    ]);
    await click("Use it in this app");
    expect(calls("set_settings")).toEqual([
      { settings: { ...stored, aggregator_url: "http://localhost:9100", aggregator_api_key: "stored0key" } },
    ]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("with no healthy answer in 45 attempts goes back with the 90 s error, port and key kept", async () => {
    await open({ aggregator_health: () => false });
    await toConfigure();
    fireEvent.change(field("Port"), { target: { value: "9200" } });
    const key = field(/API key/).value;
    await click("Deploy");
    await attempts(45);
    expect(calls("aggregator_health")).toHaveLength(45);
    expect(screen.getByTestId("wizard-error").querySelector("pre")?.textContent).toBe(
      "Error: Containers started but /health did not respond within 90s. Open Docker Desktop to check logs, then Stop & retry.",
    );
    expect(field("Port").value).toBe("9200");
    expect(field(/API key/).value).toBe(key);
    expect(calls("aggregator_lan_ips")).toEqual([]);
  });

  it("shows the command's error as it came, line breaks kept; Stop containers clears it", async () => {
    let stop!: () => void;
    await open({
      aggregator_deploy: () => {
        throw "docker compose up failed:\nboom";
      },
      aggregator_down: () => new Promise((r) => (stop = () => r(null))),
    });
    await toConfigure();
    await click("Deploy");
    const pre = screen.getByTestId("wizard-error").querySelector("pre")!;
    expect(pre.textContent).toBe("docker compose up failed:\nboom");
    expect(pre.className).toContain("whitespace-pre-wrap");
    await click("Stop containers");
    expect(screen.getByRole("button", { name: "Stopping…" })).toHaveProperty("disabled", true);
    await act(async () => stop());
    await flush();
    expect(screen.queryByTestId("wizard-error")).toBeNull();
  });

  it("a refused stop clears the error all the same", async () => {
    await open({
      aggregator_deploy: () => {
        throw "port 8800 is in use";
      },
      aggregator_down: () => {
        throw "no compose project";
      },
    });
    await toConfigure();
    await click("Deploy");
    await click("Stop containers");
    expect(screen.queryByTestId("wizard-error")).toBeNull();
  });

  it("a rejected health call or LAN list fails the deployment", async () => {
    await open({
      aggregator_lan_ips: () => {
        throw "no interfaces";
      },
    });
    await toConfigure();
    await click("Deploy");
    await attempts(1);
    expect(screen.getByTestId("wizard-error").textContent).toContain("no interfaces");
  });

  it("Done closes without saving", async () => {
    await open();
    await toConfigure();
    await click("Deploy");
    await attempts(1);
    await click("Done");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(calls("set_settings")).toEqual([]);
  });

  it("closing during a deployment drops its results and saves nothing", async () => {
    const errors = vi.spyOn(console, "error");
    await open();
    await toConfigure();
    await click("Deploy");
    cleanup();
    await attempts(3);
    expect(calls("set_settings")).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
  });

  it("a refused save keeps the wizard open at its step", async () => {
    await open({
      set_settings: () => {
        throw "read-only";
      },
    });
    await toConfigure();
    await click("Deploy");
    await attempts(1);
    await click("Use it in this app");
    expect(onClose).not.toHaveBeenCalled();
    expect(text()).toContain(" Aggregator is up and healthy.");
  });
});

describe("connect", () => {
  it("saves only after a test of the current address succeeds; an emptied key is saved absent", async () => {
    change({ settings: { ...stored, aggregator_url: "http://old:8800", aggregator_api_key: "oldkey" } });
    let healthy = false;
    await open({ aggregator_health: () => healthy });
    await click(/^Connect to an existing aggregator/);
    expect(field("Aggregator URL").value).toBe("http://old:8800");
    expect(field("API key").value).toBe("oldkey");
    const save = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save().disabled).toBe(true);
    fireEvent.change(field("Aggregator URL"), { target: { value: "http://team:8800" } });
    await click("Test");
    expect(calls("aggregator_health")).toEqual([{ url: "http://team:8800" }]);
    expect(text()).toContain("Could not reach http://team:8800/health.");
    expect(save().disabled).toBe(true);
    healthy = true;
    await click("Test");
    expect(text()).toContain(" Reachable.");
    expect(save().disabled).toBe(false);
    fireEvent.change(field("API key"), { target: { value: "" } });
    expect(save().disabled).toBe(false);
    fireEvent.change(field("Aggregator URL"), { target: { value: "http://team:8801" } });
    expect(save().disabled).toBe(true);
    await click("Test");
    await click("Save");
    expect(calls("set_settings")).toEqual([{ settings: { ...stored, aggregator_url: "http://team:8801" } }]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Test is disabled while the address is empty or a test runs", async () => {
    let answer!: (v: boolean) => void;
    await open({ aggregator_health: () => new Promise((r) => (answer = r)) });
    await click(/^Connect to an existing aggregator/);
    expect(screen.getByRole("button", { name: "Test" })).toHaveProperty("disabled", true);
    fireEvent.change(field("Aggregator URL"), { target: { value: "http://team:8800" } });
    await click("Test");
    expect(screen.getByRole("button", { name: "Testing…" })).toHaveProperty("disabled", true);
    await act(async () => answer(true));
    expect(screen.getByRole("button", { name: "Test" })).toHaveProperty("disabled", false);
  });
});
