// Processes in pseudo-terminals through the test host: a terminal's round trip with output offsets,
// replay after the cap trimmed the buffer, resize, graceful and forced stops with their lifecycle
// events, and the quit guard with a confirmed quit.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startTestHost, bridgeClient, eventRecorder, eventually } from "./harness.mjs";

let host;
let bridge;
let events;
before(async () => {
  host = await startTestHost();
  bridge = bridgeClient(host);
  events = await eventRecorder(host);
});
after(async () => {
  events?.close();
  await host?.stop();
});

const options = (id, extra = {}) => ({ options: { id, projectId: "p1", kind: "terminal", name: "Terminal", command: "/bin/sh", ...extra } });

// The bytes "process-output" carried for `id`, checking that each chunk starts where the last ended.
function outputOf(id) {
  let bytes = Buffer.alloc(0);
  for (const e of events.list) {
    if (e.name !== "process-output" || e.payload.id !== id) continue;
    assert.equal(e.payload.offset, bytes.length, "offsets follow each other without gaps");
    bytes = Buffer.concat([bytes, Buffer.from(e.payload.data, "base64")]);
  }
  return bytes;
}

const statesOf = (id) => events.list.filter((e) => e.name === "process-state" && e.payload.id === id).map((e) => e.payload.lifecycleState);

test("a terminal runs a command, shows its size and stops gracefully", async () => {
  const spawned = await bridge.invoke("process_spawn", options("t1"));
  assert.equal(spawned.ok.lifecycleState, "running");
  assert.deepEqual(await bridge.invoke("process_resize", { id: "t1", cols: 100, rows: 40 }), { ok: null });
  assert.deepEqual(await bridge.invoke("process_write", { id: "t1", data: "stty size; echo ok-$((20+22))\r" }), { ok: null });
  await eventually(() => outputOf("t1").includes("ok-42"), "the command's output");
  assert.ok(outputOf("t1").includes("40 100"), "the child saw the new size");

  assert.deepEqual(await bridge.invoke("process_stop", { id: "t1" }), { ok: null });
  await events.waitFor("process-state", (p) => p.id === "t1" && p.lifecycleState === "stopped");
  assert.deepEqual(statesOf("t1"), ["starting", "running", "stopping", "stopped"]);
  const ended = (await bridge.invoke("process_get", { id: "t1" })).ok;
  assert.equal(ended.pid, undefined);
  assert.equal(ended.processIdentity.pid, spawned.ok.pid);
});

test("the replay joins the live events without a gap after the cap trimmed it", async () => {
  assert.deepEqual(await bridge.invoke("process_set_output_buffer_cap", { bytes: 2048 }), { ok: null });
  const script = "i=0; while [ $i -lt 2000 ]; do echo n-$i; i=$((i+1)); done";
  await bridge.invoke("process_spawn", options("c1", { kind: "command", command: "/bin/sh", args: ["-c", script] }));
  await events.waitFor("process-state", (p) => p.id === "c1" && p.lifecycleState === "exited");
  await eventually(() => outputOf("c1").includes("n-1999"), "the last line of output");
  const stream = outputOf("c1");
  const snapshot = (await bridge.invoke("process_read_buffer", { id: "c1" })).ok;
  const data = Buffer.from(snapshot.data, "base64");
  assert.equal(snapshot.endOffset, stream.length);
  assert.ok(data.length <= 2048 && data.length > 0);
  assert.deepEqual(data, stream.subarray(stream.length - data.length));
  assert.deepEqual(await bridge.invoke("process_set_output_buffer_cap", { bytes: 0 }), { err: "Output buffer cap must be positive" });
  assert.deepEqual(await bridge.invoke("process_set_output_buffer_cap", { bytes: null }), { ok: null });
});

test("a forced stop ends a program that ignores every polite signal", async () => {
  const script = "trap '' TERM HUP INT; while :; do sleep 0.05; done";
  await bridge.invoke("process_spawn", options("c2", { kind: "command", args: ["-c", script] }));
  assert.deepEqual(await bridge.invoke("process_stop", { id: "c2", force: true }), { ok: null });
  await events.waitFor("process-state", (p) => p.id === "c2" && p.lifecycleState === "stopped");
  assert.equal((await bridge.invoke("process_get", { id: "c2" })).ok.exitCode, 137);
});

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test("closing main with a process running asks first; a confirmed quit exits 0 and leaves nothing", async () => {
  const shell = (await bridge.invoke("process_spawn", options("t2"))).ok;
  const background = "trap '' TERM HUP; sleep 1000 & echo bg=$!; wait";
  await bridge.invoke("process_spawn", options("c3", { kind: "command", args: ["-c", background] }));
  await eventually(() => /bg=\d+/.test(outputOf("c3").toString()), "the background sleeper's pid");
  const sleeper = Number(/bg=(\d+)/.exec(outputOf("c3").toString())[1]);
  assert.deepEqual((await bridge.invoke("testhost:close_requested", { window: "main" })).ok, { prevented: true });
  const asked = await events.waitFor("app://quit-requested");
  assert.equal(asked.payload.total, 2);
  assert.equal(asked.payload.terminals, 1);
  assert.equal(asked.payload.commands, 1);
  assert.deepEqual(asked.payload.processes[0], { id: "t2", name: "Terminal", kind: "terminal", projectId: "p1" });

  const exited = new Promise((resolve) => host.process.once("exit", (code) => resolve(code)));
  assert.deepEqual(await bridge.invoke("app_confirm_quit"), { ok: null });
  assert.equal(await exited, 0);
  await eventually(() => !alive(shell.pid) && !alive(sleeper), "no process of any tree surviving the exit");
});
