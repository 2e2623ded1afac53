/** The classes of a square icon button in a toolbar; `active` for a toggle that is on. */
export const iconBtn = (active = false) =>
  `inline-flex h-7 w-7 items-center justify-center rounded border disabled:cursor-not-allowed disabled:opacity-40 ${
    active ? "border-accent/50 bg-accent/15 text-accent" : "border-transparent text-gray-400 hover:border-muted hover:text-gray-100"
  }`;
