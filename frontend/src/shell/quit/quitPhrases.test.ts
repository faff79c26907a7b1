// @vitest-environment node
import { describe, expect, it } from "vitest";
import { countPhrases, kindLabel, quitMessage } from "@/shell/quit/quitPhrases";

const summary = (agents: number, terminals: number, commands: number) => ({
  agents,
  terminals,
  commands,
  total: agents + terminals + commands,
  processes: [],
});

describe("quit phrases", () => {
  it.each([
    ["one command: singular and 'it'", summary(0, 0, 1), "Quitting will stop 1 command still running in your projects — it will be force-stopped and any unsaved output will be lost."],
    ["agents before commands, empty kinds left out", summary(3, 0, 2), "Quitting will stop 3 agents, 2 commands still running in your projects — they will be force-stopped and any unsaved output will be lost."],
    ["every kind in order", summary(2, 1, 5), "Quitting will stop 2 agents, 1 terminal, 5 commands still running in your projects — they will be force-stopped and any unsaved output will be lost."],
    ["a single terminal", summary(0, 1, 0), "Quitting will stop 1 terminal still running in your projects — it will be force-stopped and any unsaved output will be lost."],
  ])("%s", (_name, input, expected) => {
    expect(quitMessage(input)).toBe(expected);
  });

  it("uses the pronoun of the total, not of the phrase count", () => {
    expect(countPhrases(summary(2, 0, 0))).toEqual(["2 agents"]);
    expect(quitMessage(summary(2, 0, 0))).toContain("— they will");
  });

  it.each([
    ["agent", "Agent"],
    ["terminal", "Terminal"],
    ["command", "Command"],
  ])("labels kind %s as %s", (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });
});
