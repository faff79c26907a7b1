// What the agent programs themselves make of the files the core writes for them, checked with the real
// programs (pinned in e2e/agent-clis, installed by scripts/setup) and only their offline commands, with
// HOME and CODEX_HOME at folders of the test's own:
// - a Codex skill switched off through skills_set_enabled is gone from the skill list that
//   `codex debug prompt-input` renders, and back once it is switched on; an entry of the old folder form,
//   which Codex never matches, works once the skill is switched off again;
// - with CODEX_HOME elsewhere, the roots, the switches and the MCP registration land there, where
//   Codex reads them (`codex mcp list`).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { access, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { constants } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeClient, startTestHost } from "./harness.mjs";

const codexBinary = fileURLToPath(new URL("./agent-clis/node_modules/.bin/codex", import.meta.url));
const codexInstalled = await access(codexBinary, constants.X_OK).then(
  () => true,
  () => false,
);
const skipCodex = codexInstalled ? false : `the Codex CLI is not installed at ${codexBinary} (run ./scripts/setup)`;

let scratch;
before(async () => {
  scratch = await mkdtemp(join(tmpdir(), "corvexa-agent-contracts-"));
});
after(async () => {
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

/** Runs the Codex CLI offline with only HOME, CODEX_HOME and PATH; resolves with its output. */
function codex(args, { home, codexHome }) {
  return new Promise((resolve, reject) => {
    const child = spawn(codexBinary, args, {
      cwd: home,
      env: { PATH: process.env.PATH, HOME: home, CODEX_HOME: codexHome, NO_COLOR: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 120_000);
    child.on("error", reject);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`codex ${args.join(" ")} exited ${code}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

/** Every string inside a JSON value. */
function* strings(value) {
  if (typeof value === "string") yield value;
  else if (value && typeof value === "object") for (const item of Object.values(value)) yield* strings(item);
}

/** The names in the "Available skills" list of the prompt Codex would send. */
async function codexSkillNames(folders) {
  const rendered = JSON.parse(await codex(["debug", "prompt-input"], folders));
  const text = [...strings(rendered)].find((item) => item.includes("<skills_instructions>"));
  assert.ok(text, "the prompt holds Codex's skill list");
  return [...text.matchAll(/^- ([^:\n]+): \(file: /gm)].map((m) => m[1]);
}

async function writeSkill(folder, name) {
  await mkdir(folder, { recursive: true });
  await writeFile(join(folder, "SKILL.md"), `---\nname: ${name}\ndescription: Fills in ${name} forms\n---\nUse it for ${name}.\n`);
}

async function ok(client, cmd, args) {
  const answer = await client.invoke(cmd, args);
  assert.ok(!("err" in answer), `${cmd}: ${answer.err}`);
  return answer.ok;
}

async function switchCodexSkill({ host, folders, name }) {
  const client = bridgeClient(host);
  const listing = await ok(client, "skills_list", { forceReload: true });
  const installId = `codex:user/${name}`;
  const listed = listing.skills.flatMap((group) => group.installs).find((install) => install.id === installId);
  assert.ok(listed, `${installId} is listed`);
  const set = async (enabled) => {
    const install = await ok(client, "skills_set_enabled", { installId, enabled, claudeMode: null });
    assert.equal(install.enabled, enabled);
  };
  const config = join(folders.codexHome, "config.toml");

  assert.ok((await codexSkillNames(folders)).includes(name), "Codex lists the skill to begin with");
  await set(false);
  assert.match(await readFile(config, "utf8"), new RegExp(`path = ".*/${name}/SKILL\\.md"\\nenabled = false\\n`));
  assert.ok(!(await codexSkillNames(folders)).includes(name), "switched off: Codex no longer lists it");
  await set(true);
  assert.ok((await codexSkillNames(folders)).includes(name), "switched on: Codex lists it again");

  // An entry naming the folder, as earlier versions wrote it: Codex ignores it until it is switched off again.
  await writeFile(config, `# mine\n[[skills.config]]\npath = "${listed.path}"\nenabled = false\n`);
  assert.ok((await codexSkillNames(folders)).includes(name), "a folder-form entry is not one Codex obeys");
  await set(false);
  assert.ok(!(await codexSkillNames(folders)).includes(name), "rewritten: Codex obeys it");
  assert.equal(await readFile(config, "utf8"), `# mine\n[[skills.config]]\npath = "${listed.path}/SKILL.md"\nenabled = false\n`);
  return client;
}

test("a Codex skill switched off in the app is off in Codex", { skip: skipCodex }, async () => {
  const home = join(scratch, "plain", "home");
  const folders = { home, codexHome: join(home, ".codex") };
  await writeSkill(join(folders.codexHome, "skills", "pdf-forms"), "pdf-forms");
  const host = await startTestHost({ home });
  try {
    await switchCodexSkill({ host, folders, name: "pdf-forms" });
  } finally {
    await host.stop();
  }
});

test("with CODEX_HOME elsewhere, skills, switches and the MCP registration land where Codex reads", { skip: skipCodex }, async () => {
  const home = join(scratch, "moved", "home");
  const folders = { home, codexHome: join(scratch, "moved", "codex-home") };
  await writeSkill(join(folders.codexHome, "skills", "docx-forms"), "docx-forms");
  await writeSkill(join(home, ".codex", "skills", "stray"), "stray");
  const host = await startTestHost({ home, codexHome: folders.codexHome });
  try {
    const client = await switchCodexSkill({ host, folders, name: "docx-forms" });
    const listing = await ok(client, "skills_list", { forceReload: true });
    const codexRoot = listing.roots.find((root) => root.id === "codex:user");
    assert.equal(codexRoot.path, join(folders.codexHome, "skills"));
    assert.ok(!listing.skills.some((group) => group.installs.some((install) => install.dirName === "stray")));

    const status = await ok(client, "mcp_integration_install", { agentId: "codex" });
    assert.equal(status.configPath, join(folders.codexHome, "config.toml"));
    assert.equal(status.mcp, "installed");
    const servers = JSON.parse(await codex(["mcp", "list", "--json"], folders));
    const corvexa = servers.find((server) => server.name === "corvexa");
    assert.ok(corvexa, `codex mcp list shows the registration: ${JSON.stringify(servers)}`);
    assert.deepEqual(corvexa.transport.args.slice(0, 2), ["mcp", "--endpoint-file"]);
    assert.ok(!(await access(join(home, ".codex", "config.toml")).then(() => true, () => false)), "nothing in ~/.codex");
  } finally {
    await host.stop();
  }
});
