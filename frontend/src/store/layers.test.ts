// The page's layers as its imports show them: the store and the model are
// plain code (no view comes in with them, however far their imports reach),
// and a component leaves the back end's calls to its feature's data module.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { describe, expect, it } from "vitest";

const src = join(import.meta.dirname, "..");
const files = readdirSync(src, { recursive: true, encoding: "utf8" })
  .filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f))
  .map((f) => f.split(sep).join("/"));
const text = (f: string) => readFileSync(join(src, f), "utf8");

/** The value imports (and re-exports) in `code`: what each brings in, and from where. */
function importsOf(code: string): { names: string; from: string }[] {
  const named = [...code.matchAll(/^(?:import|export)\s+(type\s+)?([^;]*?)\s+from\s+"([^"]+)"/gm)]
    .filter((m) => !m[1])
    .map((m) => ({ names: m[2], from: m[3] }));
  const bare = [...code.matchAll(/^import\s+"([^"]+)"/gm)].map((m) => ({ names: "", from: m[1] }));
  return [...named, ...bare];
}

/** The page's file a relative import names, or null for a package. */
function resolve(file: string, from: string): string | null {
  if (!from.startsWith(".")) return null;
  const base = relative(src, join(src, dirname(file), from)).split(sep).join("/");
  return [base + ".ts", base + ".tsx", base + "/index.ts"].find((f) => files.includes(f)) ?? null;
}

/** The .tsx files `file` reaches through its imports, with the path there. */
function viewsReached(file: string): string[] {
  const seen = new Set<string>([file]);
  const out: string[] = [];
  const walk = (f: string, path: string[]) => {
    for (const { from } of importsOf(text(f))) {
      const g = resolve(f, from);
      if (g === null || seen.has(g)) continue;
      seen.add(g);
      if (g.endsWith(".tsx")) out.push([...path, g].join(" → "));
      else walk(g, [...path, g]);
    }
  };
  walk(file, [file]);
  return out;
}

const BRIDGE_CALLS = ["invoke", "openFolder", "appVersion"];

/** The bridge's calls imported by value in `code`, from the imports `isBridge` takes for the bridge. */
function bridgeCallsIn(code: string, isBridge: (from: string) => boolean): string[] {
  return importsOf(code)
    .filter(({ from }) => isBridge(from))
    .flatMap(({ names }) => names.replace(/[{}]/g, "").split(",").map((n) => n.trim()))
    .filter((n) => BRIDGE_CALLS.includes(n));
}

const bridgeCalls = (file: string) => bridgeCallsIn(text(file), (from) => resolve(file, from) === "bridge/index.ts");

describe("the page's layers", () => {
  it("no file of the store or the model reaches a view through its imports", () => {
    const plain = files.filter((f) => /^(store|model)\//.test(f));
    expect(plain.length).toBeGreaterThan(0);
    expect(plain.flatMap(viewsReached)).toEqual([]);
  });

  it("no component calls the back end itself", () => {
    const components = files.filter((f) => f.endsWith(".tsx"));
    expect(components.length).toBeGreaterThan(0);
    expect(components.flatMap((f) => bridgeCalls(f).map((n) => f + ": " + n))).toEqual([]);
  });

  it.each([
    ["a call imported", 'import { errorText, invoke } from "../../bridge";', ["invoke"]],
    ["a folder picker", 'import { openFolder } from "../../bridge";', ["openFolder"]],
    ["types only", 'import type { Settings } from "../../bridge";', []],
    ["pure helpers", 'import { errorText, type Settings } from "../../bridge";', []],
    ["another module's invoke", 'import { invoke } from "./invoke";', []],
  ])("finds the bridge's calls: %s", (_name, code, calls) => {
    expect(bridgeCallsIn(code, (from) => from.endsWith("/bridge"))).toEqual(calls);
  });
});
