// The page scripts run in the exam page as they are, and the shell's scripts (src/shell/*.js: the
// bridge's two halves and the opener's link handling) in the documents of the web view, the
// page's half of the bridge in the page's world: browser globals only, nothing left undeclared or
// unused, and the old-engine guard in ES5 so that an engine too old for the exam platform can
// still parse it.
import js from "@eslint/js";
import globals from "globals";

export default [
  js.configs.recommended,
  {
    files: ["src/**/*.js"],
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: "script",
      globals: {
        ...globals.browser,
        // Placeholders filled by the client before the script is evaluated.
        __VX_MESSAGE__: "readonly",
        __VX_BACKGROUND__: "readonly",
        __VX_DURATION__: "readonly",
        __VX_OPENER_PROTOCOLS__: "readonly",
      },
    },
    rules: {
      "no-empty": ["error", { allowEmptyCatch: true }],
      "no-unused-vars": ["error", { caughtErrors: "none" }],
      "no-implicit-globals": "error",
    },
  },
  {
    files: ["src/lib/page_scripts/old_webkit_guard.js"],
    languageOptions: { ecmaVersion: 5 },
  },
];
