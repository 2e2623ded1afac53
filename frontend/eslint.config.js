// The page's lint, run by `npm test` before the tests: the recommended
// JavaScript and typescript-eslint rules, and the two rules of hooks.
// A disable comment that no longer silences anything is an error, so each
// one names a rule that is on and still has something to say.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  { ignores: ["node_modules/"] },
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    rules: {
      // A leading _ marks a name that is there for its place (as tsc's noUnusedParameters takes it).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_" },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["e2e/**/*.ts", "bench/**/*.ts", "vite.config.ts"],
    languageOptions: { globals: globals.node },
  },
  {
    // The window's WebDriver helpers (app/e2e/webdriver.mjs) are plain JavaScript.
    files: ["bench/**/*.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
