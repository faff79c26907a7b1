// Syntax highlighting for the code screenshot: one highlighter with the Oniguruma engine, each
// grammar and theme loaded the first time it is asked for.
import { createHighlighterCore, type HighlighterCore, type LanguageInput, type ThemeInput } from "shiki/core";
import { createOnigurumaEngine } from "shiki/engine/oniguruma";

const LANGUAGE_LOADERS: Record<string, LanguageInput> = {
  typescript: () => import("shiki/langs/typescript.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  jsx: () => import("shiki/langs/jsx.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  java: () => import("shiki/langs/java.mjs"),
  c: () => import("shiki/langs/c.mjs"),
  cpp: () => import("shiki/langs/cpp.mjs"),
  csharp: () => import("shiki/langs/csharp.mjs"),
  html: () => import("shiki/langs/html.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
  bash: () => import("shiki/langs/bash.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  ruby: () => import("shiki/langs/ruby.mjs"),
  php: () => import("shiki/langs/php.mjs"),
  swift: () => import("shiki/langs/swift.mjs"),
  kotlin: () => import("shiki/langs/kotlin.mjs"),
};

const THEME_LOADERS: Record<string, ThemeInput> = {
  "github-dark": () => import("shiki/themes/github-dark.mjs"),
  "github-light": () => import("shiki/themes/github-light.mjs"),
  dracula: () => import("shiki/themes/dracula.mjs"),
  nord: () => import("shiki/themes/nord.mjs"),
  "one-dark-pro": () => import("shiki/themes/one-dark-pro.mjs"),
  monokai: () => import("shiki/themes/monokai.mjs"),
  "catppuccin-mocha": () => import("shiki/themes/catppuccin-mocha.mjs"),
  "solarized-light": () => import("shiki/themes/solarized-light.mjs"),
};

let highlighter: Promise<HighlighterCore> | null = null;

function instance(): Promise<HighlighterCore> {
  highlighter ??= createHighlighterCore({ themes: [], langs: [], engine: createOnigurumaEngine(import("shiki/wasm")) });
  return highlighter;
}

// The code as HTML in the named language and theme. A name outside the offered lists fails with
// the highlighter's own message.
export async function highlightCode(code: string, language: string, theme: string): Promise<string> {
  const shiki = await instance();
  const grammar = LANGUAGE_LOADERS[language];
  if (grammar && !shiki.getLoadedLanguages().includes(language)) await shiki.loadLanguage(grammar);
  const colours = THEME_LOADERS[theme];
  if (colours && !shiki.getLoadedThemes().includes(theme)) await shiki.loadTheme(colours);
  return shiki.codeToHtml(code, { lang: language, theme });
}
