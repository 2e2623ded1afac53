import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { keyForModal, ModalFrame } from "./Modal";

afterEach(cleanup);

function Page(props: { onEscape?: () => void; children?: React.ReactNode; open?: boolean }) {
  const [open, setOpen] = useState(props.open ?? false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        opener
      </button>
      <button type="button">behind</button>
      {open ? (
        <ModalFrame label="dialog" onEscape={props.onEscape ?? (() => setOpen(false))}>
          {props.children ?? (
            <>
              <button type="button">first</button>
              <button type="button" disabled>
                disabled
              </button>
              <input aria-label="field" />
              <button type="button" onClick={() => setOpen(false)}>
                last
              </button>
            </>
          )}
        </ModalFrame>
      ) : null}
    </>
  );
}

const active = () => document.activeElement as HTMLElement;
const named = (name: string) => screen.getByRole(name === "field" ? "textbox" : "button", { name });

function openFrom(name = "opener") {
  named(name).focus();
  fireEvent.click(named(name));
}

describe("ModalFrame", () => {
  it("takes the focus to its first control and gives it back on closing", () => {
    render(<Page />);
    openFrom();
    expect(active().textContent).toBe("first");
    fireEvent.click(named("last"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(active().textContent).toBe("opener");
  });

  it.each([
    ["without controls the dialog itself", <p key="p">text only</p>, "dialog"],
    ["a control that focuses itself keeps it", [<button key="a">a</button>, <input key="b" aria-label="auto" autoFocus />], "auto"],
  ])("%s takes the focus", (_, children, want) => {
    render(<Page>{children}</Page>);
    openFrom();
    expect(active().getAttribute("aria-label")).toBe(want);
  });

  it.each([
    ["Tab on the last goes to the first", "last", false, "first"],
    ["Shift+Tab on the first goes to the last", "first", true, "last"],
    ["Tab on the box goes to the first", "dialog", false, "first"],
    ["Shift+Tab on the box goes to the last", "dialog", true, "last"],
  ])("%s, skipping disabled controls", (_, from, shiftKey, to) => {
    render(<Page />);
    openFrom();
    const start = from === "dialog" ? screen.getByRole("dialog") : named(from);
    start.focus();
    expect(fireEvent.keyDown(start, { key: "Tab", shiftKey })).toBe(false);
    expect(active().textContent).toBe(to);
  });

  it("Tab between the ends keeps its default action", () => {
    render(<Page />);
    openFrom();
    expect(fireEvent.keyDown(named("first"), { key: "Tab" })).toBe(true);
  });

  it("focus moved behind the dialog is taken back into it", () => {
    render(<Page />);
    openFrom();
    act(() => named("behind").focus());
    expect(active().textContent).toBe("first");
  });

  it("Escape calls the dialog's latest onEscape; without one it does nothing", () => {
    const onEscape = vi.fn();
    const { rerender } = render(<ModalFrame label="a" onEscape={() => onEscape(1)} />);
    rerender(<ModalFrame label="a" onEscape={() => onEscape(2)} />);
    expect(fireEvent.keyDown(document.body, { key: "Escape" })).toBe(false);
    expect(onEscape).toHaveBeenCalledWith(2);
    rerender(<ModalFrame label="a" />);
    expect(fireEvent.keyDown(document.body, { key: "Escape" })).toBe(true);
    expect(onEscape).toHaveBeenCalledTimes(1);
  });

  it("the last dialog opened holds the keys; closing it gives the focus back to the one below", () => {
    function Nested() {
      const [inner, setInner] = useState(false);
      const [outer, setOuter] = useState(true);
      return outer ? (
        <ModalFrame label="outer" onEscape={() => setOuter(false)}>
          <button type="button" onClick={() => setInner(true)}>
            open inner
          </button>
          {inner ? (
            <ModalFrame label="inner" onEscape={() => setInner(false)}>
              <button type="button">inner first</button>
              <button type="button">inner last</button>
            </ModalFrame>
          ) : null}
        </ModalFrame>
      ) : null;
    }
    render(
      <>
        <button type="button">page</button>
        <Nested />
      </>,
    );
    expect(active().textContent).toBe("open inner");
    fireEvent.click(named("open inner"));
    expect(active().textContent).toBe("inner first");
    fireEvent.keyDown(named("inner last"), { key: "Tab" });
    expect(active().textContent).toBe("inner first");
    fireEvent.keyDown(active(), { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "inner" })).toBeNull();
    expect(active().textContent).toBe("open inner");
    fireEvent.keyDown(active(), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a key press a dialog took stays its own after the dialog closed on it", () => {
    render(<Page />);
    openFrom();
    let seen: boolean | null = null;
    const onWindow = (e: KeyboardEvent) => (seen = keyForModal(e));
    window.addEventListener("keydown", onWindow);
    try {
      fireEvent.keyDown(named("field"), { key: "Escape" });
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(seen).toBe(true);
      expect(keyForModal()).toBe(false);
      fireEvent.keyDown(named("behind"), { key: "Escape" });
      expect(seen).toBe(false);
    } finally {
      window.removeEventListener("keydown", onWindow);
    }
  });
});
