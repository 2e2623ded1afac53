// Builds the page once into a temporary folder for the browser tests and the
// benchmark, the way `npm run build` does. The build runs in a process of its
// own with NODE_ENV=production: under Vitest NODE_ENV is "test", and Vite
// would then pick React's development build and compile JSX for the
// development runtime (jsxDEV), which is not the page users get (and forcing
// only the React build by a define leaves jsxDEV calls that the production
// runtime does not have, so the page fails to render).
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { TestProject } from "vitest/node";
import { requireBuiltPrograms } from "./serve";

export default async function setup(project: TestProject) {
  requireBuiltPrograms();
  const root = join(import.meta.dirname, "..");
  const outDir = mkdtempSync(join(tmpdir(), "corvid-page-"));
  const vite = join(createRequire(join(root, "package.json")).resolve("vite/package.json"), "..", "bin", "vite.js");
  const r = spawnSync(process.execPath, [vite, "build", "--logLevel", "error", "--outDir", outDir, "--emptyOutDir"], {
    cwd: root,
    env: { ...process.env, NODE_ENV: "production" },
    stdio: ["ignore", "inherit", "inherit"],
  });
  if (r.status !== 0) throw new Error(`page build failed (${r.error?.message ?? "exit " + r.status})`);
  project.provide("pageDir", outDir);
  return () => rmSync(outDir, { recursive: true, force: true });
}

declare module "vitest" {
  export interface ProvidedContext {
    pageDir: string;
  }
}
