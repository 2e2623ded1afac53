// One server's tools through the sidecar's one-shot runs: discovery, a form
// for the chosen tool's arguments, and the call's result.
import { outsideJsonText } from "../../../model/nesting";
import { useOwnStore, useStore } from "../../../store/createStore";
import { createRunnerStore, unreachable, type RunnerState } from "./runner";
import { SchemaForm } from "./SchemaForm";
import { SourceBadge } from "../shared/ServerRow";
import type { ScannedServer } from "../shared/servers";

export interface ToolRunnerProps {
  server: ScannedServer;
  wsPort: number;
  onDisconnect: () => void;
  /** A command from a project folder: shown, and run only once the user agrees. */
  askBeforeRun?: boolean;
}

const all = (s: RunnerState) => s;

export function ToolRunner({ server, wsPort, onDisconnect, askBeforeRun }: ToolRunnerProps) {
  // Made for the server it is mounted with: a new server is a new runner (its key).
  const runner = useOwnStore(() => createRunnerStore(server, wsPort, !askBeforeRun));
  const { agreed, connecting, discovery, tool, args, executing, callResult } = useStore(runner, all);

  const blocked = unreachable(server);
  const waiting = !blocked && !agreed;

  const tools = discovery?.ok ? (discovery.tools ?? []) : [];
  const info = discovery?.ok ? discovery.server_info : null;
  const title = info?.name ? info.name + (info.version ? " v" + info.version : "") : server.name;

  return (
    <div className="flex min-w-0 flex-1 flex-col gap-2 p-3 text-[11px]" data-testid="tool-runner">
      <div className="flex items-center gap-2">
        {connecting ? (
          <span className="flex items-center gap-1.5 text-gray-400">
            <span className="h-3 w-3 animate-spin rounded-full border border-gray-500 border-t-transparent" />
            Connecting to {server.name}…
          </span>
        ) : discovery?.ok ? (
          <>
            <span className="h-1.5 w-1.5 rounded-full bg-ok" />
            <span className="font-mono text-gray-100" data-testid="runner-title">
              {title}
            </span>
            <SourceBadge source={server.source} label={server.source_label} />
          </>
        ) : null}
        <button type="button" className="ml-auto text-[10px] text-gray-500 hover:text-gray-200" onClick={onDisconnect}>
          ✕ disconnect
        </button>
      </div>
      {waiting ? (
        <div className="space-y-1.5">
          <div className="text-gray-400">This server comes from a project folder. Connecting runs its command on this machine:</div>
          <div className="rounded border border-muted bg-bg px-2 py-1 font-mono text-gray-200 break-all">{server.cmd}</div>
          <button type="button" className="rounded border border-accent/50 px-2 py-0.5 text-accent hover:bg-accent/10" onClick={() => runner.agree(server, wsPort)}>
            Connect
          </button>
        </div>
      ) : null}
      {discovery && !discovery.ok ? <div className="font-mono text-error break-words">{discovery.error}</div> : null}
      {discovery?.ok ? (
        <div className="flex min-h-0 gap-3">
          <div className="w-44 shrink-0">
            <div className="mb-1 text-[9px] tracking-wider text-gray-500 uppercase">
              {tools.length} tool{tools.length === 1 ? "" : "s"}
            </div>
            {tools.length === 0 ? <div className="text-gray-500">No tools exposed</div> : null}
            {tools.map((t) => (
              <button
                type="button"
                key={t.name}
                className={`block w-full rounded px-2 py-1 text-left ${tool?.name === t.name ? "bg-accent/15 text-accent" : "text-gray-300 hover:bg-white/5"}`}
                onClick={() => runner.choose(t)}
              >
                <div className="font-mono">{t.name}</div>
                {t.description ? <div className="truncate text-[9px] text-gray-500">{t.description}</div> : null}
              </button>
            ))}
          </div>
          <div className="min-w-0 flex-1 space-y-2">
            {tool ? (
              <>
                <div>
                  <div className="font-mono text-gray-100">{tool.name}</div>
                  {tool.description ? <div className="text-[10px] text-gray-500">{tool.description}</div> : null}
                </div>
                <SchemaForm schema={tool.inputSchema} args={args} onChange={runner.setArgs} />
                <button
                  type="button"
                  disabled={executing}
                  className="rounded border border-accent/50 px-3 py-0.5 text-accent hover:bg-accent/10 disabled:opacity-40"
                  onClick={() => void runner.execute(server, wsPort)}
                >
                  {executing ? "Executing…" : "Execute"}
                </button>
                {callResult ? (
                  <div className="max-h-[10rem] overflow-auto rounded border border-muted bg-bg p-2" data-testid="call-result">
                    {callResult.ok ? (
                      <>
                        <div className="text-[10px] text-ok">Result</div>
                        <pre className="font-mono text-[10px] whitespace-pre-wrap text-gray-200">{outsideJsonText(callResult.result, 2)}</pre>
                      </>
                    ) : (
                      <>
                        <div className="text-[10px] text-error">Error</div>
                        <pre className="font-mono text-[10px] whitespace-pre-wrap text-error">{callResult.error}</pre>
                      </>
                    )}
                  </div>
                ) : null}
              </>
            ) : tools.length > 0 ? (
              <div className="text-gray-500">Select a tool</div>
            ) : null}
          </div>
        </div>
      ) : null}
    </div>
  );
}
