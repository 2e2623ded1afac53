// The tool runner's data: one server's discovery through the sidecar's
// one-shot runs, the chosen tool and its arguments, and the call's result.
// A store of its own per runner, outside React: made for one server, whose
// tools it lists once the runner is shown (and, for a project folder's
// command, once the user agrees).
import { errorText, invoke } from "../../../bridge";
import type { McpCallResult, McpDiscovery, McpTarget, McpTool } from "../../../bridge/commands";
import { createStore, openOnce } from "../../../store/createStore";
import { schemaDefaults } from "./schema";
import type { ScannedServer } from "../shared/servers";

export function targetOf(s: ScannedServer): McpTarget {
  const t: McpTarget = s.type === "http" ? { url: s.url } : { cmd: s.cmd };
  if (s.api_key) t.apiKey = s.api_key;
  return t;
}

/** Why a server is not contacted at all; null when it can be. */
export function unreachable(s: ScannedServer): string | null {
  if (s.type === "remote") {
    return (
      `"${s.name}" is a Claude-managed cloud connector (OAuth). Claude Code stores only its name — not a reachable endpoint URL — ` +
      `so there's nothing for the proxy to redirect and its traffic can't be traced here. ` +
      `To trace a remote MCP you control, add it with its endpoint URL via "Add external MCP" on the Servers tab.`
    );
  }
  if (s.type === "http" && !s.url) return `"${s.name}" has no URL configured.`;
  return null;
}

export interface RunnerState {
  /** Whether the server may be contacted: a project folder's command waits for the user's word. */
  agreed: boolean;
  connecting: boolean;
  discovery: McpDiscovery | null;
  tool: McpTool | null;
  args: Record<string, unknown>;
  executing: boolean;
  callResult: McpCallResult | null;
}

/** The runner of `server`: its first discovery goes out with `wsPort` when it is started. */
export function createRunnerStore(server: ScannedServer, wsPort: number, agreed: boolean) {
  const store = createStore<RunnerState>({
    agreed,
    connecting: false,
    discovery: null,
    tool: null,
    args: {},
    executing: false,
    callResult: null,
  });
  // Each choice of a tool; a call's reply is shown only under the choice it was made for.
  let choice = 0;

  /** Lists the server's tools, once agreed; a server that cannot be contacted gets its reason instead. */
  const discover = async (server: ScannedServer, wsPort: number): Promise<void> => {
    const blocked = unreachable(server);
    if (blocked) {
      store.set({ discovery: { ok: false, error: blocked } });
      return;
    }
    if (!store.get().agreed) return;
    store.set({ connecting: true, discovery: null, tool: null, callResult: null });
    const d = await invoke("mcp_discover", { ...targetOf(server), wsPort }).catch(
      (e: unknown): McpDiscovery => ({ ok: false, error: errorText(e) }),
    );
    if (opening.isOpen()) store.set({ discovery: d, connecting: false });
  };

  const opening = openOnce(() => void discover(server, wsPort));

  return {
    ...store,

    /** The runner is shown: discovers its server (once agreed); returns the function after which replies are dropped. */
    start: opening.start,

    /** The user agrees to run a project folder's command: discovery goes ahead with the server and port as they are now. */
    agree(server: ScannedServer, wsPort: number): void {
      store.set({ agreed: true });
      void discover(server, wsPort);
    },

    /** Chooses a tool: its arguments start from its schema's defaults, and an earlier result goes. */
    choose(tool: McpTool): void {
      choice++;
      store.set({ tool, args: schemaDefaults(tool.inputSchema), callResult: null });
    },

    setArgs: (args: Record<string, unknown>) => store.set({ args }),

    /** Calls the chosen tool with the arguments; a failure is shown as the result's error. */
    async execute(server: ScannedServer, wsPort: number): Promise<void> {
      const { tool, args } = store.get();
      if (!tool || (server.type === "stdio" && !server.cmd) || (server.type === "http" && !server.url)) return;
      const made = choice;
      store.set({ executing: true, callResult: null });
      const r = await invoke("mcp_call_tool", { ...targetOf(server), toolName: tool.name, arguments: args, wsPort }).catch(
        (e: unknown): McpCallResult => ({ ok: false, error: errorText(e) }),
      );
      if (made === choice) store.set({ callResult: r });
      store.set({ executing: false });
    },
  };
}
