// The detail panel beside the timeline while a pair is selected, with the
// handle that resizes it.
import { useRef, type PointerEvent } from "react";
import { DetailRegion } from "../features/detail/DetailRegion";
import { clampDetailWidth, DETAIL_MIN, setDetailWidth } from "../store/actions";
import { useApp } from "../store/state";

export function DetailSplit() {
  const open = useApp((s) => s.selected !== null);
  const width = useApp((s) => s.detailWidth);
  const drag = useRef<{ x0: number; w0: number } | null>(null);
  if (!open) return null;

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x0: e.clientX, w0: width };
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) setDetailWidth(clampDetailWidth(drag.current.w0, drag.current.x0, e.clientX));
  };
  const onUp = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = null;
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };
  return (
    <>
      <div
        className="w-1 shrink-0 cursor-col-resize bg-muted/40 hover:bg-accent/60"
        title="Drag to resize"
        data-testid="resize-handle"
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
      />
      {/* Narrower than its width only when the window leaves the timeline less than its least width. */}
      <div className="shrink" style={{ flexBasis: width, minWidth: DETAIL_MIN }} data-testid="detail-box">
        <DetailRegion />
      </div>
    </>
  );
}
