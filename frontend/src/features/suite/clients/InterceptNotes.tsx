// The lines above the Clients tab's lists: each intercept the back end runs
// (with its stop), the last word of those that ended, and the bulk actions' word.
import { useStore } from "../../../store/createStore";
import { isLoopbackHttp } from "../shared/servers";
import type { ClientsTabStore } from "./clients";
import { keyName } from "./intercepts";
import type { ClientsState } from "./state";

const all = (s: ClientsState) => s;

export function InterceptNotes({ store }: { store: ClientsTabStore }) {
  const { active, messages, bulkMessage } = useStore(store, all);
  return (
    <>
      {[...active].map(([key, e]) => (
        <div key={key} data-testid="active-intercept">
          <div className="flex items-center gap-1.5 text-cyan-300">
            <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-cyan-400" />
            <span title={key}>{e.server_name}</span>
            <span>→</span>
            <span className="font-mono">{e.proxy_url}</span>
            <span className="min-w-0 flex-1 truncate text-cyan-500">{messages.get(key) ?? ""}</span>
            <button type="button" title="Stop intercept and revert config" className="hover:text-error" onClick={() => void store.stop(key)}>
              ✕
            </button>
          </div>
          {isLoopbackHttp(e.original_url) ? null : (
            <div className="text-[10px] text-amber-400">⚠ External server — auth headers (Bearer tokens, API keys) are visible in traces</div>
          )}
        </div>
      ))}
      {[...messages]
        .filter(([key]) => !active.has(key))
        .map(([key, text]) => (
          <div key={key} className="flex items-center gap-1.5 text-[10px] text-gray-400" title={key} data-testid="intercept-message">
            <span className="min-w-0 flex-1 truncate">
              {keyName(key)}: {text}
            </span>
            <button
              type="button"
              className="hover:text-gray-200"
              onClick={() => store.dismissMessage(key)}
            >
              ✕
            </button>
          </div>
        ))}
      {bulkMessage ? (
        <div className="flex items-center gap-1.5 text-[10px] text-cyan-300" data-testid="bulk-message">
          <span className="min-w-0 flex-1">{bulkMessage}</span>
          <button type="button" className="hover:text-gray-200" onClick={store.dismissBulkMessage}>
            ✕
          </button>
        </div>
      ) : null}
    </>
  );
}
