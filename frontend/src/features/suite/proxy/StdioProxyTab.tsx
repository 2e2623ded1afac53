// The Stdio proxy tab: the command line that runs a stdio MCP server through
// the sidecar, for the user's MCP client to run instead of the server. The
// sidecar is named by its whole path, which the back end finds: a build from
// source does not put it on PATH.
import { useEffect, useState } from "react";
import { copyText, textField } from "../shared/widgets";
import { fetchSidecarPath, type SidecarPath } from "./sidecarPath";

const caption = "mb-0.5 block text-[10px] text-gray-400";

/** A text as one word of a POSIX shell: as it is when nothing in it is special, else in single quotes. */
export function shellWord(text: string): string {
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(text)) return text;
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

/** The sidecar's command line for a server command; "" for a blank one. */
export function stdioCommandLine(text: string, wsPort: number, sidecar = "corvid-sidecar"): string {
  const cmd = text.trim();
  return cmd ? `${shellWord(sidecar)} stdio --cmd ${shellWord(cmd)} --ws-port ${wsPort}` : "";
}

function useSidecarPath(): SidecarPath | null {
  const [found, setFound] = useState<SidecarPath | null>(null);
  useEffect(() => {
    let live = true;
    void fetchSidecarPath().then((p) => live && setFound(p));
    return () => {
      live = false;
    };
  }, []);
  return found;
}

/** `command` is kept by the panel, so that it outlasts the tab. */
export function StdioProxyTab({ wsPort, command, onCommand }: { wsPort: number; command: string; onCommand: (text: string) => void }) {
  const found = useSidecarPath();
  const sidecar = found && "path" in found ? found.path : undefined;
  const line = stdioCommandLine(command, wsPort, sidecar);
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
          {found && "error" in found ? (
            <div className="text-amber-400" data-testid="sidecar-path-error">
              {"The sidecar's path could not be found (" + found.error + "): the line works only where corvid-sidecar is on PATH."}
            </div>
          ) : null}
          <div>The proxy broadcasts traces to this corvid on WS port {wsPort}.</div>
        </>
      ) : null}
    </div>
  );
}
