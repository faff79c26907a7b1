/*
 * Supplies the text of a skill document for coding agents, ready to be written to disk as it is.
 * The document is one raw string literal with bare line feeds; the first request copies it with a
 * carriage return before each line feed, and later requests get that same finished copy. The copy
 * is the only state and doesn't change once built. Any edit to the literal changes the delivered
 * bytes, so a copy installed earlier no longer compares equal.
 */
#include "mcp/subagents_skill.h"

namespace corvexa::mcp::integrations {

namespace {

// Written here with line feeds; the installed file carries a carriage return before each.
constexpr std::string_view kSkillText = R"skill(---
name: corvexa-subagents
description: Delegate work to visible sub-agents inside Corvexa instead of hidden in-process sub-agents, and manage Corvexa projects (register a project, add its dev commands). Use when the `corvexa` MCP server is available and you want to run a parallel or long-running piece of work in a sub-agent, fan work out to several agents, or set up a project in Corvexa.
---

# Corvexa sub-agents

Corvexa is the desktop workspace the user watches their agents in.
The `corvexa` MCP server lets you spawn **sub-agents as real sessions**:
they appear nested under you in the user's sidebar, where the user can watch
each terminal, answer permission prompts and step in at any time. Prefer this
over your built-in sub-agent or Task mechanism whenever the user would want to
see the work happen.

## First: check where you are

Call `whoami`.
It tells you whether you run inside Corvexa (`caller` is "session"), which
project you belong to, and whether you may spawn sub-agents
(`canSpawnSubagents`). A sub-agent cannot spawn more sub-agents — it does the
work and reports back (see "If you are a sub-agent" at the end of this file).
If the tool is missing or says that Corvexa is not running, fall back to your
normal way of working and tell the user.

## When to delegate to a Corvexa sub-agent

Use `spawn_subagent` for:

- independent pieces of work that can run in parallel (one per module, test
  suite, platform, …);
- long-running work (a migration, a large refactor slice, a long
  investigation) the user may want to monitor or interrupt;
- anything where the user explicitly asked to see the sub-agents.

Keep using your own tools for quick lookups, single-file reads or small edits —
a sub-agent has real start-up cost and runs in its own terminal.

Sub-agents share your working directory.
Never give two sub-agents work that edits the same files at the same time.

## Writing the brief

The sub-agent starts with **no context** — only the prompt you give it.
Write the brief like a hand-over to a capable colleague:

- the goal, and why it matters;
- the exact files, directories, commands and conventions to follow;
- what is out of scope, and what has already been ruled out;
- what "done" looks like and what to put in the final report (files changed,
  test results, open questions).

Give it a short `title` (3–6 words) — that is what the user sees in the sidebar.

```
spawn_subagent({ title: "Port hash tests to Windows",
                 prompt: "…full brief…",
                 agent: "codex" })  // optional; defaults to your own agent CLI
→ { subagentId, name }
```

## Waiting for results

`spawn_subagent` returns immediately.
Spawn everything that should run in parallel first, then wait:

```
wait_for_subagents({ ids: […], mode: "all", timeoutSeconds: 45 })
```

The call returns after at most ~50 seconds.
If `timedOut` is true, do other useful work or call it again — loop until
every sub-agent has settled. Each entry has a `state`:

| state | meaning / what to do |
|---|---|
| `working`, `starting` | still busy — wait again |
| `waiting_for_permission` | the user must approve something in Corvexa; tell them, then wait again |
| `waiting_for_input` | the sub-agent asked a question — read it with `read_subagent_output`, answer with `send_to_subagent` or ask the user |
| `done` / `failed` | finished; `result.summary` holds its report |
| `idle` | stopped working without reporting — inspect with `read_subagent_output` |
| `stopped` | its process ended |

Use `stop_subagent` for a sub-agent that went off track. Finished sub-agents
need no cleaning up — Corvexa stops and removes them after a while, and the user
can pin any of them to keep it. Always review a sub-agent's work before you
rely on it, and tell the user what each sub-agent did.

## If you are a sub-agent

`whoami` shows `isSubagent: true`.
Do the task in your brief. When you are finished, or blocked for good, call
`report_result`:

```
report_result({ status: "done", summary: "what you did, files changed, test results, open questions" })
```

If the task cannot be completed, report `status: "failed"` and explain why.
Your parent sees only this summary, so make it complete and concrete — after
reporting, stop; Corvexa closes your session.

## Managing projects

The same server manages Corvexa's projects — useful when you set up a
repository from a normal terminal before the user opens it in the app:

- `project_list` — the registered projects and their commands;
- `project_register` with `path` and an optional `name` — add a directory as a
  project;
- `command_add` with `projectId`, `name`, `command` and the optional `cwd`,
  `env`, `autoStart` — add a dev command (a dev server, queue worker or
  watcher); look at `package.json` scripts, `Makefile`, `Procfile`,
  `docker-compose` and the like to find the right ones;
- `command_update`, `command_remove`, `command_start`, `command_stop`,
  `session_list`.

Commands you create may need the user's approval in Corvexa before they can
run, and calls from outside the app may show an approval prompt. When a call
says it is waiting for approval or was denied, tell the user rather than
retrying in a loop.
)skill";

// Works byte by byte, which suits UTF-8: the bytes of a multi-byte character, such as the dashes
// and arrows in the text, are all above 0x7F and can't be mistaken for a line feed. The input must
// hold bare line feeds, since a carriage return already there is kept: "a\nb" becomes "a\r\nb",
// but "a\r\nb" would become "a\r\r\nb". Empty text gives an empty string.
std::string with_crlf(std::string_view text) {
    std::string out;
    // Leaves room for one added byte per 40 bytes of text, so 8000 bytes reserve 8200. This is
    // only an estimate to save reallocations: with shorter lines the string grows and the result
    // is the same.
    out.reserve(text.size() + text.size() / 40);
    for (char c : text) {
        // The carriage return goes in before the byte itself is appended, so that the pair comes
        // out as CR, LF.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Returns a reference to the one shared string, so a call after the first costs no copy and the
// reference stays valid until static objects are destroyed at exit.
const std::string& subagents_skill_md() {
    // A local static is initialised on the first call, and C++ makes other threads that arrive
    // meanwhile wait for it. The literal opens directly after its parenthesis, so the first bytes
    // are the "---" of the front matter with no blank line before them, and it closes after a line
    // feed, so the last line ends in CR, LF as well.
    static const std::string text = with_crlf(kSkillText);
    return text;
}

}  // namespace corvexa::mcp::integrations
