// What the benches of the real window share: a private X server and session bus, and a fresh
// home for each window started under them (its own HOME and XDG folders, nothing of the user's).

import { spawn } from "node:child_process";
import { chmod, mkdir } from "node:fs/promises";
import { join } from "node:path";

// Starts a daemon that writes one line (its display or address) to descriptor 3; answers it and the line.
export function startDaemon(program, args) {
  return new Promise((done, failed) => {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) done({ child, first: text.split("\n")[0].trim() });
    });
    child.once("error", failed);
    setTimeout(() => failed(new Error(`${program} did not start`)), 15000);
  });
}

/** Xvfb with a screen of `size` and a session bus; answers the windows' base environment and the daemons. */
export async function startSession(size) {
  const daemons = [];
  const xvfb = await startDaemon("Xvfb", ["-displayfd", "3", "-screen", "0", `${size}x24`, "-nolisten", "tcp"]);
  daemons.push(xvfb.child);
  const bus = await startDaemon("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=3"]);
  daemons.push(bus.child);
  return {
    daemons,
    baseEnv: { PATH: process.env.PATH, DISPLAY: `:${xvfb.first}`, DBUS_SESSION_BUS_ADDRESS: bus.first, NO_AT_BRIDGE: "1" },
  };
}

/** The folders of a window's own home under `home`, made; answers the variables that point at them. */
export async function windowHome(home) {
  for (const sub of ["home", "data", "cache", "config", "runtime"]) await mkdir(join(home, sub), { recursive: true });
  await chmod(join(home, "runtime"), 0o700);
  return {
    HOME: join(home, "home"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
  };
}
