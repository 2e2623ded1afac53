// The Clients tab: the MCP servers in the AI clients' configurations and in
// the project folders, grouped by client; HTTP intercepts of one server or of
// all of them; per-server API keys; the tool runner for the one selected.
import { useOwnStore, useStore } from "../../../store/createStore";
import { ToolRunner } from "../runner/ToolRunner";
import { ClientServerList } from "./ClientServerList";
import { createClientsStore } from "./clients";
import { InterceptNotes } from "./InterceptNotes";
import { ScanColumn } from "./ScanColumn";
import type { ClientsState } from "./state";

const selectionOf = (s: ClientsState) => s.selection;

export function ClientsTab({ wsPort }: { wsPort: number }) {
  const store = useOwnStore(createClientsStore);
  const selection = useStore(store, selectionOf);
  return (
    <div className="flex flex-col gap-1 p-3 text-[11px]">
      <InterceptNotes store={store} />
      <div className="flex min-h-0 gap-3">
        <ScanColumn store={store} wsPort={wsPort} />
        <ClientServerList store={store} wsPort={wsPort} />
        {selection ? (
          <div className="flex min-w-0 flex-1 border-l border-muted">
            <ToolRunner
              key={selection.server.id + "\u0000" + (selection.server.api_key ?? "")}
              server={selection.server}
              wsPort={wsPort}
              askBeforeRun={selection.fromFolder && selection.server.type === "stdio"}
              onDisconnect={() => store.select(null)}
            />
          </div>
        ) : null}
      </div>
    </div>
  );
}
