// A fake GitHub on 127.0.0.1 for the browser tests, answering what the core's client asks (the test
// host's --github-base points it here): the repository, a ref's commit and the recursive tree under
// /api, a commit's tarball under /codeload (one top folder, as GitHub packs them) and single files
// under /raw. Repositories are maps of file paths to contents on one branch, "main"; the commit
// and tree shas are digests of the contents.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { execFile } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
const digest = (text) => createHash("sha1").update(text).digest("hex");

export async function startFakeGitHub(repos) {
  const requests = [];
  const under = (files, folder) =>
    digest(
      Object.entries(files)
        .filter(([path]) => !folder || path.startsWith(folder + "/"))
        .sort()
        .map(([path, content]) => `${path}\0${content}\0`)
        .join(""),
    );
  const folders = (files) => {
    const all = new Set();
    for (const path of Object.keys(files)) {
      const parts = path.split("/");
      for (let i = 1; i < parts.length; i++) all.add(parts.slice(0, i).join("/"));
    }
    return [...all].sort();
  };
  async function tarball(name, files) {
    const scratch = await mkdtemp(join(tmpdir(), "corvexa-fake-github-"));
    try {
      const top = `${name.split("/")[1]}-${under(files, "").slice(0, 7)}`;
      for (const [path, content] of Object.entries(files)) {
        await mkdir(dirname(join(scratch, top, path)), { recursive: true });
        await writeFile(join(scratch, top, path), content);
      }
      await run("tar", ["-czf", join(scratch, "out.tar.gz"), "-C", scratch, top]);
      return await readFile(join(scratch, "out.tar.gz"));
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  }
  const server = createServer(async (req, res) => {
    requests.push({ url: req.url, authorization: req.headers.authorization ?? null });
    const json = (value) => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    const notFound = () => {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"message":"Not Found"}');
    };
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const p = path.split("/").slice(1);
    const key = (a, b) => `${a}/${b}`;
    if (p[0] === "api" && p[1] === "repos") {
      const files = repos[key(p[2], p[3])];
      if (!files) return notFound();
      const commit = under(files, "");
      if (p.length === 4) return json({ default_branch: "main" });
      if (p[4] === "commits") {
        const ref = p.slice(5).join("/");
        return ref === "main" || ref === commit ? json({ sha: commit }) : notFound();
      }
      if (p[4] === "git" && p[5] === "trees" && p[6] === commit) {
        const tree = [
          ...folders(files).map((f) => ({ path: f, type: "tree", sha: under(files, f) })),
          ...Object.entries(files).map(([f, content]) => ({ path: f, type: "blob", sha: digest(content) })),
        ];
        return json({ sha: commit, tree, truncated: false });
      }
      return notFound();
    }
    if (p[0] === "codeload" && p[3] === "tar.gz") {
      const files = repos[key(p[1], p[2])];
      if (!files || p[4] !== under(files, "")) return notFound();
      res.writeHead(200, { "Content-Type": "application/x-gzip" });
      return res.end(await tarball(key(p[1], p[2]), files));
    }
    if (p[0] === "raw") {
      const files = repos[key(p[1], p[2])];
      const content = files?.[p.slice(4).join("/")];
      if (content === undefined) return notFound();
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end(content);
    }
    notFound();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
