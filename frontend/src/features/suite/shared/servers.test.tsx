import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ServerRow, SourceBadge } from "./ServerRow";
import { badgeClasses, groupBySource, interceptKey, isLoopbackHttp } from "./servers";
import { server } from "./testing";

afterEach(cleanup);

describe("interceptKey", () => {
  it.each([
    ["cursor", "", "files", "cursor:files"],
    ["cursor", null, "files", "cursor:files"],
    ["cursor", "C:\\x\\mcp.json", "files", "C:\\x\\mcp.json|files"],
  ])("%s, %j, %s → %s", (source, path, name, key) => {
    expect(interceptKey(source, path, name)).toBe(key);
  });
});

describe("groupBySource", () => {
  it("keeps the sources in first-seen order and the servers in list order, labelled by the first", () => {
    const a1 = server({ name: "a1", source: "A", source_label: "Alpha" });
    const b = server({ name: "b", source: "B", source_label: "Beta" });
    const a2 = server({ name: "a2", source: "A", source_label: "Other" });
    const g = groupBySource([a1, b, a2]);
    expect([...g.keys()]).toEqual(["A", "B"]);
    expect(g.get("A")).toEqual({ label: "Alpha", entries: [a1, a2] });
    expect(g.get("B")).toEqual({ label: "Beta", entries: [b] });
  });
});

describe("SourceBadge", () => {
  it.each([
    ["claude_desktop", "text-orange-400 bg-orange-950/40 border-orange-800/50"],
    ["claude_code_project", "text-violet-400 bg-violet-950/40 border-violet-800/50"],
    ["claude_code_remote", "text-violet-300 bg-violet-950/30 border-violet-900/40"],
    ["cursor", "text-sky-400 bg-sky-950/40 border-sky-800/50"],
    ["vscode_ws", "text-blue-400 bg-blue-950/40 border-blue-800/50"],
    ["codex", "text-green-400 bg-green-950/40 border-green-800/50"],
    ["http_probe", "text-emerald-400 bg-emerald-950/40 border-emerald-800/50"],
    ["project_folder", "text-amber-400 bg-amber-950/40 border-amber-800/50"],
    ["hermes", "text-teal-400 bg-teal-950/40 border-teal-800/50"],
    ["manual", "text-slate-400 bg-slate-800/40 border-slate-700/50"],
    ["/home/me/project", "text-slate-400 bg-slate-800/40 border-slate-700/50"],
    ["toString", "text-slate-400 bg-slate-800/40 border-slate-700/50"],
  ])("%s", (source, classes) => {
    expect(badgeClasses(source)).toBe(classes);
    render(<SourceBadge source={source} label="L" />);
    for (const c of classes.split(" ")) expect(screen.getByText("L").classList).toContain(c);
  });
});

describe("ServerRow", () => {
  const line2 = () => screen.getByRole("button", { name: /./ }).querySelectorAll("div")[1]?.textContent ?? null;

  it.each([
    ["a stdio server shows its command", server({ name: "s", type: "stdio", cmd: "npx s" }), undefined, "npx s"],
    ["a stdio server without a command shows none", server({ name: "s", type: "stdio", cmd: null }), undefined, null],
    ["an http server shows its url", server({ name: "h", url: "http://h/mcp" }), undefined, "http://h/mcp"],
    ["a remote server needs auth", server({ name: "r", type: "remote" }), undefined, "cloud · requires auth"],
    ["a probed http server shows its url", server({ name: "h", url: "http://h/mcp" }), "Probe Name", "http://h/mcp"],
    ["a probed stdio server shows its name", server({ name: "s", type: "stdio", cmd: "x" }), "Probe Name", "s"],
    ["another type shows nothing", server({ name: "o", type: "other", url: "http://o" }), undefined, null],
  ])("%s", (_, s, discoveredName, expected) => {
    render(<ServerRow server={s} selected={false} httpIntercepting={false} discoveredName={discoveredName} />);
    expect(line2()).toBe(expected);
    if (discoveredName) expect(screen.getByText(discoveredName)).toBeTruthy();
  });

  it("shows the tool count, the intercept dot and both keys with their tooltips", () => {
    const s = server({ name: "k", has_env_secrets: true, env_keys: ["A", "B"], api_key: "x" });
    render(<ServerRow server={s} selected={false} httpIntercepting toolCount={12} />);
    expect(screen.getByText("12t")).toBeTruthy();
    expect(screen.getByTitle("HTTP proxy active")).toBeTruthy();
    expect(screen.getByTitle("Env: A, B").textContent).toBe("🔑");
    expect(screen.getByTitle("API key configured").textContent).toBe("🔑");
  });

  it("has a button only for each action given, beside the select button, and none of them selects", () => {
    const onSelect = vi.fn();
    const actions = { onHttpIntercept: vi.fn(), onQuickProxy: vi.fn(), onRemove: vi.fn() };
    const s = server({ name: "a" });
    const { rerender } = render(<ServerRow server={s} selected={false} httpIntercepting={false} onSelect={onSelect} />);
    expect(screen.getAllByRole("button")).toHaveLength(1);
    rerender(<ServerRow server={s} selected={false} httpIntercepting={false} onSelect={onSelect} {...actions} />);
    const select = screen.getAllByRole("button")[0];
    for (const [title, fn] of [
      ["Intercept: start proxy + patch client config", actions.onHttpIntercept],
      ["Set up HTTP proxy for this server", actions.onQuickProxy],
      ["Remove", actions.onRemove],
    ] as const) {
      const b = screen.getByTitle(title);
      expect(select.contains(b)).toBe(false);
      fireEvent.click(b);
      expect(fn).toHaveBeenCalledTimes(1);
    }
    expect(screen.getByTitle("Intercept: start proxy + patch client config").textContent).toBe("◉");
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.click(select);
    expect(onSelect).toHaveBeenCalledWith(s);
  });

  it("shows ■ always while intercepting, the other buttons on hover or keyboard focus", () => {
    render(<ServerRow server={server({ name: "a" })} selected={false} httpIntercepting onHttpIntercept={() => {}} onQuickProxy={() => {}} />);
    const stop = screen.getByTitle("Stop intercept — revert config");
    expect(stop.textContent).toBe("■");
    expect(stop.className).not.toContain("opacity-0");
    const quick = screen.getByTitle("Set up HTTP proxy for this server");
    expect(quick.className).toContain("opacity-0");
    expect(quick.className).toContain("group-hover:opacity-100");
    expect(quick.className).toContain("group-focus-within:opacity-100");
  });
});

describe("isLoopbackHttp", () => {
  it.each([
    ["http://localhost:3000/mcp", true],
    ["http://127.0.0.1:8080", true],
    ["http://127.8.9.10/", true],
    ["http://[::1]:9000/mcp", true],
    ["http://localhost.example.com/mcp", false],
    ["http://127.0.0.1.example.com/", false],
    ["https://localhost:3000", false],
    ["https://api.example.com/mcp", false],
    ["http://192.168.1.5:3000", false],
    ["not a url", false],
  ])("%s → %s", (url, local) => {
    expect(isLoopbackHttp(url)).toBe(local);
  });
});
