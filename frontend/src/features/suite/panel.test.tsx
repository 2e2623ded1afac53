import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { change, resetApp } from "../../store/state";
import { McpSuitePanel } from "./McpSuitePanel";
import { forgetSidecarPath } from "./proxy/sidecarPath";
import { deferred, flush, server } from "./shared/testing";

let bridge: FakeBridge;
let status: unknown;

beforeEach(() => {
  resetApp();
  change({ settingsLoading: false });
  vi.spyOn(console, "error").mockImplementation(() => {});
  status = { running: false, mode: null, summary: null };
  bridge = installFakeBridge({
    get_proxy_status: () => status,
    list_http_intercepts: () => [],
    // The status polls after a launch say what the back end's would: running.
    start_http_proxy: (a) => (status = { running: true, mode: "http", summary: `${a.upstream} → :${a.port}` }),
    stop_proxy: () => null,
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const panel = (p: Partial<Parameters<typeof McpSuitePanel>[0]> = {}) =>
  render(<McpSuitePanel wsPort={8765} hidden={false} expand={false} onClose={() => {}} {...p} />);
const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));

describe("the ROR Udore panel", () => {
  it("polls the proxy status at mount and every 2,000 ms, keeping the last status on a failure", async () => {
    vi.useFakeTimers();
    panel();
    await flush();
    expect(callsOf("get_proxy_status")).toHaveLength(1);
    status = { running: true, mode: "http", summary: "http://localhost:3000 → :8080" };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1999);
    });
    expect(callsOf("get_proxy_status")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(callsOf("get_proxy_status")).toHaveLength(2);
    expect(screen.getByTestId("proxy-status").textContent).toBe("HTTP proxy — http://localhost:3000 → :8080");
    bridge.handle("get_proxy_status", () => Promise.reject("gone"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(callsOf("get_proxy_status")).toHaveLength(3);
    expect(screen.getByTestId("proxy-status")).toBeTruthy();
  });

  it("has the four tabs; the first two stay mounted, the others only while active", async () => {
    panel();
    await flush();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Clients", "Servers", "HTTP Proxy", "Stdio proxy"]);
    expect(screen.getByRole("tab", { name: "Clients" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("button", { name: "Scan servers", hidden: true })).toBeTruthy();
    expect(screen.queryByText("Upstream URL")).toBeNull();
    tab("HTTP Proxy");
    expect(screen.getByText("Upstream URL")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Scan clients", hidden: true })).toBeTruthy();
    tab("Stdio proxy");
    expect(screen.queryByText("Upstream URL")).toBeNull();
  });

  it("is at most 45 % high unless expanded, hides without unmounting, and closes", async () => {
    const onClose = vi.fn();
    const { rerender } = panel({ onClose });
    const section = screen.getByTestId("suite-panel");
    expect(section.className).toContain("max-h-[45vh]");
    rerender(<McpSuitePanel wsPort={8765} hidden expand onClose={onClose} />);
    expect(section.hidden).toBe(true);
    expect(section.className).toContain("flex-1");
    expect(section.className).not.toContain("max-h-[45vh]");
    fireEvent.click(screen.getByLabelText("Close"));
    expect(onClose).toHaveBeenCalled();
  });

  it("launches with the typed upstream and the port, shows the proxy URL, and sends nothing when a check fails", async () => {
    panel();
    await flush();
    tab("HTTP Proxy");
    const port = screen.getByDisplayValue("8080");
    fireEvent.change(port, { target: { value: "65536" } });
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));
    await flush();
    expect(screen.getByTestId("proxy-error").textContent).toBe("Error: Invalid port number");
    expect(callsOf("start_http_proxy")).toEqual([]);
    fireEvent.change(port, { target: { value: "65535" } });
    fireEvent.change(screen.getByPlaceholderText("http://localhost:3000"), { target: { value: "localhost:3000" } });
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));
    await flush();
    expect(screen.getByTestId("proxy-error").textContent).toBe("Error: Upstream must start with http:// or https://");
    fireEvent.change(screen.getByPlaceholderText("http://localhost:3000"), { target: { value: "http://localhost:3000/mcp " } });
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));
    await flush();
    expect(callsOf("start_http_proxy")).toEqual([{ upstream: "http://localhost:3000/mcp ", port: 65535 }]);
    expect(screen.queryByTestId("proxy-error")).toBeNull();
    expect(screen.getByTestId("proxy-url").textContent).toBe("http://127.0.0.1:65535");
    expect(screen.getByTestId("proxy-status").textContent).toBe("HTTP proxy — http://localhost:3000/mcp  → :65535");
    expect(port).toHaveProperty("disabled", true);
  });

  it("shows a rejected launch's text unchanged", async () => {
    bridge.handle("start_http_proxy", () => Promise.reject("Failed to start proxy: Sidecar not found: x"));
    panel();
    tab("HTTP Proxy");
    fireEvent.click(screen.getByRole("button", { name: "Launch" }));
    await flush();
    expect(screen.getByTestId("proxy-error").textContent).toBe("Failed to start proxy: Sidecar not found: x");
  });

  it("Stop clears the header at once, and Stopping… while it runs", async () => {
    status = { running: true, mode: "http", summary: "s" };
    const d = deferred<null>();
    bridge.handle("stop_proxy", () => d.promise);
    panel();
    await flush();
    tab("HTTP Proxy");
    expect(screen.queryByTestId("proxy-url")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await flush();
    expect(screen.getByRole("button", { name: "Stopping…" })).toHaveProperty("disabled", true);
    d.resolve(null);
    await flush();
    expect(screen.queryByTestId("proxy-status")).toBeNull();
    expect(screen.getByRole("button", { name: "Launch" })).toBeTruthy();
  });

  it.each([
    ["quoted for a shell", '  npx -y "srv" ', `'/home/me/my corvid/build/bin/corvid-sidecar' stdio --cmd 'npx -y "srv"' --ws-port 8765`],
    ["with a quote of its own", "sh -c 'echo it'", `'/home/me/my corvid/build/bin/corvid-sidecar' stdio --cmd 'sh -c '\\''echo it'\\''' --ws-port 8765`],
  ])("shows the stdio line with the sidecar's whole path, %s, and none for a blank command", async (_, typed, want) => {
    forgetSidecarPath();
    bridge.handle("get_sidecar_path", () => ({ path: "/home/me/my corvid/build/bin/corvid-sidecar" }));
    panel();
    tab("Stdio proxy");
    await flush();
    const field = screen.getByPlaceholderText("e.g. npx @modelcontextprotocol/server-github");
    fireEvent.change(field, { target: { value: "   " } });
    expect(screen.queryByTestId("stdio-line")).toBeNull();
    fireEvent.change(field, { target: { value: typed } });
    expect(screen.getByTestId("stdio-line").textContent).toBe(want);
    expect(screen.queryByTestId("sidecar-path-error")).toBeNull();
    expect(screen.getByText("The proxy broadcasts traces to this corvid on WS port 8765.")).toBeTruthy();
    tab("Clients");
    tab("Stdio proxy");
    expect((screen.getByPlaceholderText("e.g. npx @modelcontextprotocol/server-github") as HTMLInputElement).value).toBe(typed);
  });

  it("says the line needs corvid-sidecar on PATH when the back end cannot find the sidecar", async () => {
    forgetSidecarPath();
    bridge.handle("get_sidecar_path", () => Promise.reject("Could not resolve sidecar path: not found"));
    panel();
    tab("Stdio proxy");
    fireEvent.change(screen.getByPlaceholderText("e.g. npx @modelcontextprotocol/server-github"), { target: { value: "node s.js" } });
    await flush();
    expect(screen.getByTestId("stdio-line").textContent).toBe("corvid-sidecar stdio --cmd 'node s.js' --ws-port 8765");
    expect(screen.getByTestId("sidecar-path-error").textContent).toBe(
      "The sidecar's path could not be found (Could not resolve sidecar path: not found): the line works only where corvid-sidecar is on PATH.",
    );
  });

  it("⇒ on a Servers row opens the HTTP Proxy tab with its url and port 9999, launching nothing", async () => {
    bridge.handle("mcp_scan", () => ({ ok: true, http_servers: [server({ id: "s", name: "s", url: "http://127.0.0.1:4000/mcp" })] }));
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    panel();
    tab("Servers");
    fireEvent.click(screen.getByRole("button", { name: "Scan servers" }));
    await flush();
    fireEvent.click(screen.getByTitle("Set up HTTP proxy for this server"));
    expect(screen.getByRole("tab", { name: "HTTP Proxy" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByDisplayValue("http://127.0.0.1:4000/mcp")).toBeTruthy();
    expect(screen.getByDisplayValue("9999")).toBeTruthy();
    expect(callsOf("start_http_proxy")).toEqual([]);
  });
});
