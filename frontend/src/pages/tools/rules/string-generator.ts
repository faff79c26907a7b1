// Random strings over a pool of chosen character sets, drawn with the platform's secure source.
export const CHARACTER_SETS = {
  lowercase: "abcdefghijklmnopqrstuvwxyz",
  uppercase: "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  numbers: "0123456789",
  symbols: "!@#$%^&*()_+-=[]{}|;:,.<>?",
} as const;

export type CharacterSet = keyof typeof CHARACTER_SETS;
export type SetSwitches = Record<CharacterSet, boolean>;

export const PRESETS: readonly { label: string; sets: readonly CharacterSet[]; length: number }[] = [
  { label: "Password (Strong)", sets: ["lowercase", "uppercase", "numbers", "symbols"], length: 24 },
  { label: "Password (Simple)", sets: ["lowercase", "uppercase", "numbers"], length: 16 },
  { label: "API Key", sets: ["uppercase", "numbers"], length: 32 },
  { label: "PIN", sets: ["numbers"], length: 6 },
  { label: "Token", sets: ["lowercase", "numbers"], length: 24 },
];

export const EMPTY_POOL_MESSAGE = "Please select at least one character set!";

/** The pool keeps repeated characters: a character listed twice is drawn twice as often. */
export function buildPool(switches: SetSwitches, custom: string): string[] {
  const sets = (Object.keys(CHARACTER_SETS) as CharacterSet[]).filter((key) => switches[key]).map((key) => CHARACTER_SETS[key]);
  return [...sets.join(""), ...custom];
}

export type RandomSource = (buffer: Uint32Array) => Uint32Array;
const secureRandom: RandomSource = (buffer) => crypto.getRandomValues(buffer);

/** A uniform index below `size`: values past the last whole multiple of `size` are drawn again. */
export function uniformIndex(size: number, random: RandomSource = secureRandom): number {
  const limit = Math.floor(0x1_0000_0000 / size) * size;
  const word = new Uint32Array(1);
  for (;;) {
    random(word);
    if (word[0] < limit) return word[0] % size;
  }
}

export function generateStrings(pool: readonly string[], length: number, count: number, random: RandomSource = secureRandom): string[] {
  return Array.from({ length: count }, () => Array.from({ length }, () => pool[uniformIndex(pool.length, random)]).join(""));
}
