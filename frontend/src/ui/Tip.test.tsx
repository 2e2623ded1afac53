import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TIP_DELAY_MS, TipLayer, tip } from "./Tip";

function Page() {
  const [shown, setShown] = useState(true);
  const [text, setText] = useState("Session actions");
  return (
    <>
      {shown ? (
        <button type="button" {...tip(text)} onClick={() => setShown(false)}>
          <span>⋮</span>
        </button>
      ) : null}
      <button type="button" onClick={() => setText("Other")} data-testid="rename" />
      <div data-testid="elsewhere" />
      <TipLayer />
    </>
  );
}

describe("the page's own tooltip", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const rest = (el: Element) => {
    fireEvent.pointerOver(el);
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
  };

  it("shows after the pointer rests on its element (or a child of it), not before", () => {
    render(<Page />);
    fireEvent.pointerOver(screen.getByText("⋮"));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(screen.getByRole("tooltip").textContent).toBe("Session actions");
  });

  it.each([
    ["its element is removed under the still pointer", () => fireEvent.click(screen.getByText("⋮"))],
    ["the pointer leaves", () => fireEvent.pointerOut(screen.getByText("⋮"), { relatedTarget: screen.getByTestId("elsewhere") })],
    ["a click starts", () => fireEvent.pointerDown(screen.getByText("⋮"))],
    ["Escape is pressed", () => fireEvent.keyDown(document.body, { key: "Escape" })],
  ])("goes when %s", async (_, act_) => {
    render(<Page />);
    rest(screen.getByText("⋮"));
    expect(screen.getByRole("tooltip")).toBeTruthy();
    // What the page watches is told after the change, as a microtask.
    await act(async () => act_());
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("does not show for an element removed before the delay ends", () => {
    render(<Page />);
    fireEvent.pointerOver(screen.getByText("⋮"));
    fireEvent.click(screen.getByText("⋮"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("follows its element's text while shown", async () => {
    render(<Page />);
    rest(screen.getByText("⋮"));
    await act(async () => void fireEvent.click(screen.getByTestId("rename")));
    expect(screen.getByRole("tooltip").textContent).toBe("Other");
  });
});
