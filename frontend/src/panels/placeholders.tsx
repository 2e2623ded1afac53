// The frame's places for the panels that arrive later. Each keeps the size
// and position the frame gives it and shows what it can from the store; a
// panel's issue replaces it with its feature folder.
import { X } from "lucide-react";
import { hideSuite } from "../store/actions";
import { useApp } from "../store/state";

export function McpSuitePanel() {
  const hidden = useApp((s) => !s.suiteShown);
  const expand = useApp((s) => !s.tracesShown);
  return (
    <section
      data-testid="suite-panel"
      hidden={hidden}
      className={`${expand ? "min-h-0 flex-1" : "h-40 shrink-0"} border-b border-muted bg-surface/30`}
    >
      <div className="flex items-center justify-between px-4 py-2 text-xs text-gray-300">
        <span className="font-semibold">ROR Udore</span>
        <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={hideSuite}>
          <X size={12} />
        </button>
      </div>
    </section>
  );
}
