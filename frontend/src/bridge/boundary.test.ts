// The bridge is the only code that touches the shell's window.__CORVID__:
// everything else calls its functions. This fails on any other file of the
// page that names it, in code (comments do not count).
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SHELL = "__CORVID__";
const src = join(import.meta.dirname, "..");

/** The places in `code` that name the shell's bridge, as "line:column". */
function shellUses(code: string, file = "x.ts"): string[] {
  const sf = ts.createSourceFile(file, code, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: string[] = [];
  const visit = (n: ts.Node) => {
    if ((ts.isIdentifier(n) || ts.isPrivateIdentifier(n) || ts.isStringLiteralLike(n)) && n.text.includes(SHELL)) {
      const { line, character } = sf.getLineAndCharacterOfPosition(n.getStart(sf));
      out.push(line + 1 + ":" + (character + 1));
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return out;
}

describe("only bridge/ touches window.__CORVID__", () => {
  it.each([
    ["a property read", "const s = window.__CORVID__;", true],
    ["an element read", 'const s = window["__CORVID__"];', true],
    ["through globalThis", "globalThis.__CORVID__?.invoke('x');", true],
    ["an assignment", "(window as any).__CORVID__ = fake;", true],
    ["a template key", "const s = (window as any)[`__CORVID__`];", true],
    ["a declaration", "declare global { interface Window { __CORVID__?: unknown } }", true],
    ["a comment only", "// window.__CORVID__ is the bridge's\nconst x = 1;", false],
    ["the bridge's functions", 'import { invoke } from "../bridge";\nvoid invoke("get_settings");', false],
  ])("%s", (_name, code, found) => {
    expect(shellUses(code).length > 0).toBe(found);
  });

  it("no file outside src/bridge/ names it", () => {
    const files = readdirSync(src, { recursive: true, encoding: "utf8" }).filter(
      (f) => /\.tsx?$/.test(f) && !f.startsWith("bridge" + sep),
    );
    expect(files.length).toBeGreaterThan(0);
    const uses = files.flatMap((f) => shellUses(readFileSync(join(src, f), "utf8"), f).map((at) => relative(src, join(src, f)) + ":" + at));
    expect(uses).toEqual([]);
  });
});
