import { createContext, useContext, type Context } from "react";

// Every page-wide provider's hook fails loudly outside its provider, naming both.
export function createRequiredContext<T>(): Context<T | null> {
  return createContext<T | null>(null);
}

export function useRequiredContext<T>(context: Context<T | null>, hook: string, provider: string): T {
  const value = useContext(context);
  if (value === null) throw new Error(`${hook} must be used within ${article(provider)} ${provider}`);
  return value;
}

function article(word: string): string {
  return /^[AEIOU]/.test(word) ? "an" : "a";
}
