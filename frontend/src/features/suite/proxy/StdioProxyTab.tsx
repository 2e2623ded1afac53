// The Stdio proxy tab: the command line that runs a stdio MCP server through
// the sidecar, for the user's MCP client to run instead of the server.
import { copyText, textField } from "../shared/widgets";

const caption = "mb-0.5 block text-[10px] text-gray-400";

/** The sidecar's command line for a server command; "" for a blank one. */
export function stdioCommandLine(text: string, wsPort: number): string {
  const cmd = text.trim();
  return cmd ? `corvid-sidecar stdio --cmd "${cmd}" --ws-port ${wsPort}` : "";
}

/** `command` is kept by the panel, so that it outlasts the tab. */
export function StdioProxyTab({ wsPort, command, onCommand }: { wsPort: number; command: string; onCommand: (text: string) => void }) {
  const line = stdioCommandLine(command, wsPort);
  return (
    <div className="max-w-xl space-y-2 p-4 text-[11px] text-gray-400">
      <label className="block">
        <span className={caption}>MCP server command</span>
        <input
          className={textField}
          placeholder="e.g. npx @modelcontextprotocol/server-github"
          value={command}
          onChange={(e) => onCommand(e.target.value)}
        />
      </label>
      {line ? (
        <>
          <div>Configure your MCP client to run this command instead:</div>
          <div className="flex items-center gap-2 rounded border border-muted bg-bg p-2">
            <code className="min-w-0 flex-1 font-mono break-all text-green-400" data-testid="stdio-line">
              {line}
            </code>
            <button type="button" title="Copy" className="text-[10px] text-gray-400 hover:text-gray-200" onClick={() => copyText(line)}>
              Copy
            </button>
          </div>
          <div>The proxy broadcasts traces to this corvid on WS port {wsPort}.</div>
        </>
      ) : null}
    </div>
  );
}
