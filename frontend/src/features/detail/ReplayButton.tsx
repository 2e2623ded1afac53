import { RotateCw } from "lucide-react";

export function ReplayButton(props: { isReplaying: boolean; hasResult: boolean; onReplay: () => void }) {
  const { isReplaying, hasResult } = props;
  return (
    <button
      type="button"
      className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 font-mono text-[11px] disabled:cursor-not-allowed ${
        hasResult ? "text-ok" : "text-gray-400 hover:text-accent"
      }`}
      title={hasResult ? "Re-run replay" : "Replay this request against the upstream"}
      disabled={isReplaying}
      onClick={props.onReplay}
      data-testid="replay-button"
    >
      <RotateCw size={11} className={isReplaying ? "animate-spin" : undefined} />
      {isReplaying ? "Running…" : hasResult ? "Replayed" : "Replay"}
    </button>
  );
}
