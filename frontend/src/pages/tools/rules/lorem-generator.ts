// Themed placeholder text: words drawn from a theme's list, sentences of 8 to 16 words, paragraphs
// of three to five sentences. The random source is passed in so that tests can fix it.
export interface LoremTheme {
  id: string;
  name: string;
  icon: string;
  words: readonly string[];
}

const w = (text: string) => text.split(" ");

export const THEMES: readonly LoremTheme[] = [
  {
    id: "classic",
    name: "Classic Lorem",
    icon: "📜",
    words: w(
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ea commodo consequat duis aute irure in reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint occaecat cupidatat non proident sunt culpa qui officia deserunt mollit anim id est laborum",
    ),
  },
  {
    id: "pirate",
    name: "Pirate Speak",
    icon: "🏴‍☠️",
    words: w(
      "ahoy matey treasure ship captain crew sail ocean anchor plunder booty cannon parrot plank rum scallywag buccaneer galleon island map compass jolly roger cutlass doubloon bounty mast deck hull starboard port bow stern sea storm wave tide harbor cove landlubber swab grog hearty avast shiver timbers kraken mermaid privateeer lookout barnacle",
    ),
  },
  {
    id: "shakespeare",
    name: "Shakespearean",
    icon: "🎭",
    words: w(
      "thou thee thy thine wherefore hither thither whence forsooth prithee anon alas ere hark methinks verily mayhap perchance gentle noble fair sweet love heart soul fortune fate star night morrow dost doth hath art wilt shalt tis twas gentle villain knave rogue lord lady crown sword quill stage players sonnet tragedy",
    ),
  },
  {
    id: "sci-fi",
    name: "Sci-Fi",
    icon: "🚀",
    words: w(
      "quantum plasma neural cybernetic holographic antimatter warp hyperdrive galaxy nebula starship android cyborg laser photon reactor orbit asteroid comet wormhole singularity teleport replicator matrix nanobot circuit beacon colony terraform alien probe sensor shield thruster cargo station pilot cosmic stellar lunar solar fusion ion drone protocol module vector signal gravity parsec",
    ),
  },
  {
    id: "food",
    name: "Culinary",
    icon: "🍳",
    words: w(
      "delicious savory sweet spicy tangy crispy tender juicy roasted grilled braised sauteed simmered baked fresh herb garlic butter cream sauce pepper salt lemon honey ginger basil thyme rosemary tomato onion mushroom cheese bread pasta rice soup stew salad dessert chocolate vanilla caramel zest glaze marinade broth umami smoky",
    ),
  },
  {
    id: "fantasy",
    name: "Fantasy",
    icon: "🧙‍♂️",
    words: w(
      "magic spell enchantment potion wizard sorcerer witch dragon elf dwarf goblin troll castle kingdom quest sword shield amulet crystal rune scroll tower forest realm prophecy legend hero knight throne crown portal mystic arcane ancient curse oracle phoenix griffin unicorn wand staff tome dungeon treasure rider shadow mountain elixir",
    ),
  },
  {
    id: "corporate",
    name: "Corporate Buzzwords",
    icon: "💼",
    words: w(
      "synergy leverage optimize streamline innovate disrupt paradigm framework scalable agile bandwidth stakeholder deliverable roadmap pivot ecosystem holistic alignment benchmark actionable empower incentivize monetize strategic proactive robust seamless visibility granular touchpoint bandwidth onboarding metrics wheelhouse circle back deep dive low-hanging fruit value proposition core competency ideate synergize",
    ),
  },
];

export type LoremFormat = "paragraphs" | "sentences" | "words" | "list";
export const FORMATS: readonly { key: LoremFormat; label: string; max: number }[] = [
  { key: "paragraphs", label: "Paragraphs", max: 10 },
  { key: "sentences", label: "Sentences", max: 20 },
  { key: "words", label: "Words", max: 100 },
  { key: "list", label: "List Items", max: 10 },
];

export const LOREM_START = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";

/** A number in [0, 1); Math.random-shaped so a test can replay a fixed sequence. */
export type Random = () => number;

export const secureRandom: Random = () => crypto.getRandomValues(new Uint32Array(1))[0] / 0x1_0000_0000;

function between(random: Random, low: number, high: number): number {
  return low + Math.floor(random() * (high - low + 1));
}

function sentence(words: readonly string[], random: Random): string {
  const picked = Array.from({ length: between(random, 8, 16) }, () => words[Math.floor(random() * words.length)]);
  picked[0] = picked[0].charAt(0).toUpperCase() + picked[0].slice(1);
  return picked.join(" ") + ".";
}

function sentences(words: readonly string[], n: number, random: Random): string {
  return Array.from({ length: n }, () => sentence(words, random)).join(" ");
}

export interface LoremOptions {
  themeId: string;
  format: LoremFormat;
  count: number;
  startWithLorem: boolean;
}

export function generateLorem({ themeId, format, count, startWithLorem }: LoremOptions, random: Random = secureRandom): string {
  const theme = THEMES.find((t) => t.id === themeId) ?? THEMES[0];
  const words = theme.words;
  const withStart = startWithLorem && theme.id === "classic" && (format === "paragraphs" || format === "sentences");
  let text = "";
  switch (format) {
    case "paragraphs":
      for (let i = 0; i < count; i++) {
        text += i === 0 && withStart ? LOREM_START + sentences(words, 3, random) : sentences(words, between(random, 3, 5), random);
        text += "\n\n";
      }
      break;
    case "sentences":
      for (let i = 0; i < count; i++) text += i === 0 && withStart ? LOREM_START : sentence(words, random) + " ";
      break;
    case "words":
      text = Array.from({ length: count }, () => words[Math.floor(random() * words.length)]).join(" ");
      break;
    case "list":
      for (let i = 0; i < count; i++) text += "• " + sentence(words, random) + "\n";
      break;
  }
  return text.trim();
}

export function themePreview(theme: LoremTheme): string {
  return theme.words.slice(0, 8).join(", ") + "...";
}
