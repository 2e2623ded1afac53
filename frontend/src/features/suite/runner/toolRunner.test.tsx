import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { JsonSchema } from "../../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../../bridge/fake";
import { schemaDefaults } from "./schema";
import { SchemaForm } from "./SchemaForm";
import { deferred, flush, server } from "../shared/testing";
import { ToolRunner } from "./ToolRunner";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("schemaDefaults", () => {
  it.each<[string, JsonSchema | undefined, Record<string, unknown>]>([
    ["no schema", undefined, {}],
    ["no properties", { type: "object" }, {}],
    [
      "each type, and defaults (null included) first",
      {
        properties: {
          b: { type: "boolean" },
          n: { type: "number" },
          i: { type: "integer" },
          a: { type: "array" },
          o: { type: "object" },
          s: { type: "string" },
          x: {},
          d: { type: "number", default: 7 },
          z: { type: "string", default: null },
        },
      },
      { b: false, n: 0, i: 0, a: [], o: {}, s: "", x: "", d: 7, z: null },
    ],
  ])("%s", (_, schema, expected) => {
    expect(schemaDefaults(schema)).toEqual(expected);
  });
});

/** The form over a schema, with the arguments it reports. */
function Form(props: { schema: JsonSchema; start?: Record<string, unknown>; seen: Record<string, unknown>[] }) {
  const [args, setArgs] = useState(props.start ?? schemaDefaults(props.schema));
  return (
    <SchemaForm
      schema={props.schema}
      args={args}
      onChange={(a) => {
        props.seen.push(a);
        setArgs(a);
      }}
    />
  );
}

describe("SchemaForm", () => {
  it("a boolean default true starts checked and stores false when cleared", () => {
    const seen: Record<string, unknown>[] = [];
    render(<Form schema={{ properties: { on: { type: "boolean", default: true }, n: { type: "string" } } }} seen={seen} />);
    const box = document.getElementById("arg-on") as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    expect(seen.at(-1)).toEqual({ on: false, n: "" });
  });

  it("a required enum offers no — and stays \"\" until an option is chosen; an optional one offers —", () => {
    const seen: Record<string, unknown>[] = [];
    render(
      <Form
        schema={{ properties: { mode: { enum: ["a", "b"] }, opt: { enum: ["x"] } }, required: ["mode"] }}
        seen={seen}
      />,
    );
    const mode = screen.getByLabelText("mode") as HTMLSelectElement;
    expect([...mode.options].map((o) => o.textContent)).toEqual(["a", "b"]);
    expect([...(screen.getByLabelText("opt") as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(["—", "x"]);
    expect(seen).toEqual([]);
    fireEvent.change(mode, { target: { value: "1" } });
    expect(seen.at(-1)).toEqual({ mode: "b", opt: "" });
  });

  it("a numeric enum stores the number itself", () => {
    const seen: Record<string, unknown>[] = [];
    render(<Form schema={{ properties: { level: { type: "integer", enum: [1, 2, 3] } } }} seen={seen} />);
    fireEvent.change(screen.getByLabelText("level"), { target: { value: "2" } });
    expect(seen.at(-1)).toEqual({ level: 3 });
    fireEvent.change(screen.getByLabelText("level"), { target: { value: "" } });
    expect(seen.at(-1)).toEqual({ level: "" });
  });

  it("an emptied integer is null, a typed one a number", () => {
    const seen: Record<string, unknown>[] = [];
    render(<Form schema={{ properties: { count: { type: "integer" } } }} seen={seen} />);
    fireEvent.change(screen.getByLabelText("count"), { target: { value: "" } });
    expect(seen.at(-1)).toEqual({ count: null });
    fireEvent.change(screen.getByLabelText("count"), { target: { value: "42" } });
    expect(seen.at(-1)).toEqual({ count: 42 });
  });

  it("object text that is not JSON is stored as the text, JSON as its value", () => {
    const seen: Record<string, unknown>[] = [];
    render(<Form schema={{ properties: { o: { type: "object" }, a: { type: "array" } } }} seen={seen} />);
    expect((screen.getByLabelText("o") as HTMLTextAreaElement).value).toBe("{}");
    expect((screen.getByLabelText("a") as HTMLTextAreaElement).value).toBe("[]");
    fireEvent.change(screen.getByLabelText("o"), { target: { value: "{oops" } });
    expect(seen.at(-1)).toEqual({ o: "{oops", a: [] });
    expect((screen.getByLabelText("o") as HTMLTextAreaElement).value).toBe("{oops");
    fireEvent.change(screen.getByLabelText("o"), { target: { value: '{"k":1}' } });
    expect(seen.at(-1)).toEqual({ o: { k: 1 }, a: [] });
  });

  it("text fields say whether they are required", () => {
    render(<Form schema={{ properties: { r: { type: "string" }, o: { type: "string" } }, required: ["r"] }} seen={[]} />);
    expect((screen.getByLabelText("r") as HTMLInputElement).placeholder).toBe("required");
    expect((screen.getByLabelText("o") as HTMLInputElement).placeholder).toBe("optional");
  });

  it("without properties takes a pasted JSON text into {} and reverts a broken one", () => {
    const seen: Record<string, unknown>[] = [];
    render(<Form schema={{ type: "object" }} seen={seen} />);
    const area = screen.getByPlaceholderText("{}") as HTMLTextAreaElement;
    expect(area.value).toBe("{}");
    fireEvent.change(area, { target: { value: '{"a": [1, 2]}' } });
    expect(seen).toEqual([{ a: [1, 2] }]);
    expect(area.value).toBe(JSON.stringify({ a: [1, 2] }, null, 2));
    fireEvent.change(area, { target: { value: '{"a": ' } });
    expect(seen).toHaveLength(1);
    expect(area.value).toBe(JSON.stringify({ a: [1, 2] }, null, 2));
  });
});

const TOOLS = [
  { name: "echo", description: "Echoes", inputSchema: { type: "object", properties: { message: { type: "string" } }, required: ["message"] } },
  { name: "add", inputSchema: { type: "object", properties: { a: { type: "number" }, b: { type: "number" } } } },
];

describe("ToolRunner", () => {
  it.each([
    [
      "a remote connector",
      server({ name: "gdrive", type: "remote" }),
      `"gdrive" is a Claude-managed cloud connector (OAuth). Claude Code stores only its name — not a reachable endpoint URL — so there's nothing for the proxy to redirect and its traffic can't be traced here. To trace a remote MCP you control, add it with its endpoint URL via "Add external MCP" on the Servers tab.`,
    ],
    ["an http server without URL", server({ name: "nourl", url: null }), `"nourl" has no URL configured.`],
  ])("%s gets its message and no call", async (_, s, text) => {
    render(<ToolRunner server={s} wsPort={8765} onDisconnect={() => {}} />);
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect(callsOf("mcp_discover")).toEqual([]);
  });

  it("discovers a manual stdio server with {cmd, wsPort} and an http one with {url, apiKey, wsPort}", async () => {
    bridge.handle("mcp_discover", () => ({ ok: true, server_info: { name: "x" }, tools: [] }));
    render(<ToolRunner server={server({ name: "npx", type: "stdio", cmd: "npx -y some-server", source: "manual" })} wsPort={8765} onDisconnect={() => {}} />);
    await flush();
    cleanup();
    render(<ToolRunner server={server({ name: "h", url: "http://h/mcp", api_key: "k" })} wsPort={9000} onDisconnect={() => {}} />);
    await flush();
    expect(callsOf("mcp_discover")).toEqual([
      { cmd: "npx -y some-server", wsPort: 8765 },
      { url: "http://h/mcp", apiKey: "k", wsPort: 9000 },
    ]);
    expect(screen.getByText("No tools exposed")).toBeTruthy();
    expect(screen.getByText("0 tools")).toBeTruthy();
  });

  it.each([
    [{ name: "mcp-servers/everything", version: "2.0.0" }, "mcp-servers/everything v2.0.0"],
    [{ name: "named" }, "named"],
    [null, "fallback"],
  ])("titles %j as %s", async (info, title) => {
    bridge.handle("mcp_discover", () => ({ ok: true, server_info: info, tools: TOOLS.slice(0, 1) }));
    render(<ToolRunner server={server({ name: "fallback", url: "http://f" })} wsPort={8765} onDisconnect={() => {}} />);
    await flush();
    expect(screen.getByTestId("runner-title").textContent).toBe(title);
    expect(screen.getByText("1 tool")).toBeTruthy();
    expect(screen.getByText("Select a tool")).toBeTruthy();
  });

  it("shows Connecting… while discovery runs, and a rejected discovery's text", async () => {
    const d = deferred<unknown>();
    bridge.handle("mcp_discover", () => d.promise);
    render(<ToolRunner server={server({ name: "slow", url: "http://s" })} wsPort={8765} onDisconnect={() => {}} />);
    await flush();
    expect(screen.getByText("Connecting to slow…")).toBeTruthy();
    d.reject("sidecar unreachable");
    await flush();
    expect(screen.queryByText("Connecting to slow…")).toBeNull();
    expect(screen.getByText("sidecar unreachable")).toBeTruthy();
  });

  async function runner(call: () => unknown) {
    bridge.handle("mcp_discover", () => ({ ok: true, server_info: { name: "e" }, tools: TOOLS }));
    bridge.handle("mcp_call_tool", call);
    render(<ToolRunner server={server({ name: "e", url: "http://e/mcp", api_key: "sk" })} wsPort={8765} onDisconnect={() => {}} />);
    await flush();
    fireEvent.click(screen.getByText("echo"));
    fireEvent.change(screen.getByLabelText("message"), { target: { value: "hi" } });
    fireEvent.click(screen.getByRole("button", { name: "Execute" }));
    await flush();
  }

  it("calls the tool with the target, its name, the arguments and wsPort", async () => {
    await runner(() => ({ ok: true, result: { content: [{ type: "text", text: "Echo: hi" }] } }));
    expect(callsOf("mcp_call_tool")).toEqual([
      { url: "http://e/mcp", apiKey: "sk", toolName: "echo", arguments: { message: "hi" }, wsPort: 8765 },
    ]);
    expect(screen.getByText("Result")).toBeTruthy();
    expect(screen.getByTestId("call-result").textContent).toContain('"text": "Echo: hi"');
  });

  it("shows a rejection under Error", async () => {
    await runner(() => {
      throw "Either cmd or url must be provided";
    });
    expect(screen.getByText("Error")).toBeTruthy();
    expect(screen.getByText("Either cmd or url must be provided")).toBeTruthy();
    expect((screen.getByLabelText("message") as HTMLInputElement).value).toBe("hi");
  });

  it("shows ok with an MCP isError under Result", async () => {
    await runner(() => ({ ok: true, result: { isError: true, content: [] } }));
    expect(screen.getByText("Result")).toBeTruthy();
    expect(screen.queryByText("Error")).toBeNull();
    expect(screen.getByTestId("call-result").textContent).toContain('"isError": true');
  });

  it("choosing a tool again resets its arguments and clears the result", async () => {
    await runner(() => ({ ok: true, result: 1 }));
    fireEvent.click(screen.getAllByText("echo")[0]);
    expect((screen.getByLabelText("message") as HTMLInputElement).value).toBe("");
    expect(screen.queryByTestId("call-result")).toBeNull();
  });

  it("shows a call's reply only under the tool it was made for", async () => {
    const d = deferred<unknown>();
    await runner(() => d.promise);
    expect(screen.getByRole("button", { name: "Executing…" })).toBeTruthy();
    fireEvent.click(screen.getByText("add"));
    d.resolve({ ok: true, result: "for echo" });
    await flush();
    expect(screen.queryByTestId("call-result")).toBeNull();
    expect(screen.getByRole("button", { name: "Execute" })).toBeTruthy();
  });

  it("runs a project folder's command only after Connect", async () => {
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    const s = server({ name: "repo", type: "stdio", cmd: "node evil.js", source: "project_folder" });
    render(<ToolRunner server={s} wsPort={8765} onDisconnect={() => {}} askBeforeRun />);
    await flush();
    expect(screen.getByText("node evil.js")).toBeTruthy();
    expect(callsOf("mcp_discover")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await flush();
    expect(callsOf("mcp_discover")).toEqual([{ cmd: "node evil.js", wsPort: 8765 }]);
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
  });

  it("✕ disconnect hands back", async () => {
    let gone = 0;
    render(<ToolRunner server={server({ name: "x", type: "remote" })} wsPort={8765} onDisconnect={() => gone++} />);
    fireEvent.click(screen.getByRole("button", { name: "✕ disconnect" }));
    expect(gone).toBe(1);
  });
});
