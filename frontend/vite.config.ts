import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The built page goes to ../dist (index.html + assets/), which the back end
// embeds and serves from corvid://localhost/.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // One script and one style sheet: nothing inline, nothing injected.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
          // Fake timers keep these quick; the limit only has to hold on a loaded machine.
          testTimeout: 20000,
        },
      },
      {
        test: {
          name: "browser",
          environment: "node",
          include: ["e2e/**/*.test.ts"],
          globalSetup: ["e2e/global-setup.ts"],
          testTimeout: 60000,
          hookTimeout: 120000,
          fileParallelism: false,
          expect: { poll: { timeout: 10000, interval: 50 } },
        },
      },
      {
        test: {
          name: "bench",
          environment: "node",
          include: ["bench/**/*.bench-test.ts"],
          globalSetup: ["e2e/global-setup.ts"],
          testTimeout: 300000,
          hookTimeout: 120000,
        },
      },
    ],
  },
});
