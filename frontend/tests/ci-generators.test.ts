// @vitest-environment node
import { describe, expect, it } from "vitest";
import * as gh from "@/pages/tools/rules/github-actions";
import * as gl from "@/pages/tools/rules/gitlab-ci";
import { load } from "js-yaml";
import { yamlScalar } from "@/pages/tools/rules/yaml-scalar";

// Typed values that a YAML reader takes for something else when written bare.
const awkward = [
  "Tour CI: build & test",
  "# not a comment",
  "&anchor",
  "*alias",
  "!tag",
  "'quoted'",
  '"double"',
  "- item",
  "[a, b]",
  "{a: 1}",
  "true",
  "yes",
  "null",
  "18",
  "3.10",
  "",
  " padded ",
  "line 1\nline 2",
  "back\\slash \"and\" tab\t",
  "% directive",
  "@at",
  "`tick",
  "key:",
  "a #b",
];

describe("github actions generator rules", () => {
  it("writes the initial workflow line by line", () => {
    const step = (name: string, ...rest: string[]) => [`      - name: ${name}`, ...rest, ""];
    const expected = [
      "name: CI/CD Pipeline",
      "",
      "on:",
      "  push:",
      "    branches: [main, develop]",
      "  pull_request:",
      "    branches: [main, develop]",
      "",
      "jobs:",
      "  build:",
      "    runs-on: ubuntu-latest",
      "    steps:",
      ...step("Checkout code", "        uses: actions/checkout@v4"),
      ...step("Setup Node.js", "        uses: actions/setup-node@v4", "        with:", '          node-version: "18"'),
      ...step("Install dependencies", "        run: npm ci"),
      ...step("Run tests", "        run: npm test"),
      ...step("Build project", "        run: npm run build"),
      "",
    ];
    expect(gh.generateWorkflow(gh.initialWorkflow())).toBe(expected.map((line) => line + "\n").join(""));
  });

  it.each([
    ["schedule after the branch blocks", ["push", "pull_request", "schedule"], "  pull_request:\n    branches: [main, develop]\n  schedule:\n    - cron: '0 0 * * 0'  # Weekly\n\njobs:"],
    ["a trigger with no settings", ["workflow_dispatch", "release"], "on:\n  workflow_dispatch:\n  release:\n\njobs:"],
    ["no triggers", [], "on:\n\njobs:"],
  ])("writes %s", (_name, triggers, part) => {
    expect(gh.generateWorkflow({ ...gh.initialWorkflow(), triggers })).toContain(part);
  });

  it("writes only the name and runner of a job with no steps", () => {
    const text = gh.generateWorkflow({ name: "x", triggers: [], jobs: [{ name: "lint", runsOn: "macos-12", steps: [] }] });
    expect(text.endsWith("jobs:\n  lint:\n    runs-on: macos-12\n\n")).toBe(true);
  });

  it("quotes a value with a colon or a line break, so the file keeps the typed text", () => {
    const job = { name: "j", runsOn: "ubuntu-latest", steps: [{ name: "a: b", run: "echo 1\necho 2" }] };
    expect(gh.generateWorkflow({ name: "n", triggers: [], jobs: [job] })).toContain('      - name: "a: b"\n        run: "echo 1\\necho 2"\n');
  });

  it("toggles triggers at the end of the list", () => {
    let workflow = gh.toggleTrigger(gh.initialWorkflow(), "schedule");
    workflow = gh.toggleTrigger(workflow, "push");
    workflow = gh.toggleTrigger(workflow, "push");
    expect(workflow.triggers).toEqual(["pull_request", "schedule", "push"]);
  });

  it.each([
    ["an action step to a script", { name: "s", uses: "a/b@v1", with: { x: "1" } }, "script", { name: "s", run: gh.DEFAULT_RUN }],
    ["a script step to an action", { name: "s", run: "make" }, "action", { name: "s", uses: gh.DEFAULT_ACTION }],
    ["an action step to an action", { name: "s", uses: "a/b@v1", with: { x: "1" } }, "action", { name: "s", uses: "a/b@v1", with: { x: "1" } }],
    ["a script step to a script", { name: "s", run: "make" }, "script", { name: "s", run: "make" }],
    ["an emptied action back to an action", { name: "s", uses: "" }, "action", { name: "s", uses: gh.DEFAULT_ACTION }],
  ] as const)("turns %s", (_name, step, kind, expected) => {
    expect(gh.setStepKind(step, kind)).toEqual(expected);
  });

  it("adds numbered jobs and default steps, and clears only the jobs", () => {
    let workflow = gh.addJob(gh.initialWorkflow());
    expect(workflow.jobs[1]).toEqual({ name: "job-2", runsOn: "ubuntu-latest", steps: [{ name: "Checkout code", uses: "actions/checkout@v4" }] });
    expect(gh.addStep(workflow.jobs[1]).steps[1]).toEqual({ name: "New step", run: "echo 'Hello World'" });
    workflow = gh.clearJobs(gh.toggleTrigger(workflow, "release"));
    expect(workflow).toEqual({ name: "CI/CD Pipeline", triggers: ["push", "pull_request", "release"], jobs: [] });
  });

  it.each(gh.TEMPLATES.map((t) => [t.key, t]))("applies the %s template and keeps the triggers", (key, template) => {
    const start = gh.toggleTrigger(gh.initialWorkflow(), "issues");
    const applied = gh.applyTemplate(start, key as string);
    expect(applied.name).toBe((template as (typeof gh.TEMPLATES)[number]).name);
    expect(applied.jobs).toHaveLength(1);
    expect(applied.triggers).toEqual(["push", "pull_request", "issues"]);
    applied.jobs[0].steps[0].name = "changed";
    expect(gh.applyTemplate(start, key as string).jobs[0].steps[0].name).toBe("Checkout code");
  });

  it("writes a template's inputs in their order", () => {
    const text = gh.generateWorkflow(gh.applyTemplate(gh.initialWorkflow(), "docker-build"));
    expect(text).toContain(
      "        uses: docker/build-push-action@v5\n        with:\n          context: .\n          push: \"true\"\n          tags: user/app:latest\n",
    );
    expect(gh.applyTemplate(gh.initialWorkflow(), "none")).toEqual(gh.initialWorkflow());
  });
});

describe("GitHub job ids", () => {
  it.each([
    [["build"], ["build"]],
    [["it's \"quoted\":"], ["it-s-quoted"]],
    [["1st job", "", "ünïcode"], ["job-1st-job", "job", "n-code"]],
    [["_x", "a-b_c9"], ["_x", "a-b_c9"]],
    [["deploy prod", "deploy-prod", "deploy:prod"], ["deploy-prod", "deploy-prod-2", "deploy-prod-3"]],
    [["---"], ["job"]],
  ])("%j gives %j", (names, ids) => {
    expect(gh.jobIds(names)).toEqual(ids);
  });

  it("keeps a name that is not an id in the job's name", () => {
    const text = gh.generateWorkflow({ name: "w", triggers: [], jobs: [{ name: `it's "quoted":`, runsOn: "ubuntu-latest", steps: [] }] });
    expect(text).toContain(`  it-s-quoted:\n    name: "it's \\"quoted\\":"\n    runs-on: ubuntu-latest\n`);
    expect((load(text) as any).jobs["it-s-quoted"].name).toBe(`it's "quoted":`);
  });
});

describe("generated files parse back to what was typed", () => {
  it.each(awkward.map((value) => [JSON.stringify(value), value]))("a workflow with %s everywhere", (_name, value) => {
    const job = { name: value || "j", runsOn: value, steps: [{ name: value, uses: value, run: value, with: { [value || "k"]: value } }] };
    const parsed = load(gh.generateWorkflow({ name: value, triggers: ["push"], jobs: [job] })) as Record<string, any>;
    expect(parsed.name).toBe(value);
    const [jobId, written] = Object.entries(parsed.jobs)[0] as [string, any];
    expect(jobId).toMatch(/^[A-Za-z_][A-Za-z0-9_-]*$/);
    expect(written.name ?? jobId).toBe(value || "j");
    expect(written["runs-on"]).toBe(value);
    expect(written.steps[0]).toEqual(value === "" ? { name: "", with: { k: "" } } : { name: value, uses: value, run: value, with: { [value]: value } });
  });

  it.each(awkward.filter((v) => v !== "").map((value) => [JSON.stringify(value), value]))("a pipeline with %s everywhere", (_name, value) => {
    const job = { name: value, stage: value, image: value, script: [value], beforeScript: [value], artifacts: { paths: [value], expire_in: value }, cache: { paths: [value] }, tags: [value] };
    const parsed = load(gl.generatePipeline({ name: value, stages: [value], jobs: [job] })) as Record<string, any>;
    expect(parsed.stages).toEqual([value]);
    expect(parsed[value]).toEqual({ stage: value, image: value, before_script: [value], script: [value], artifacts: { paths: [value], expire_in: value }, cache: { paths: [value] }, tags: [value] });
  });

  const generated: Array<[string, string]> = [
    ...gh.TEMPLATES.map((t): [string, string] => ["github " + t.key, gh.generateWorkflow(gh.applyTemplate(gh.initialWorkflow(), t.key))]),
    ...gl.TEMPLATES.map((t): [string, string] => ["gitlab " + t.key, gl.generatePipeline(gl.applyTemplate(gl.initialPipeline(), t.key))]),
  ];
  it.each(generated)("the %s template", (_name, text) => {
    expect(() => load(text)).not.toThrow();
  });

  it.each([
    ["a plain word", "npm ci", "npm ci"],
    ["an expression", "${{ secrets.TOKEN }}", "${{ secrets.TOKEN }}"],
    ["a colon inside a word", "node:18", "node:18"],
    ["a colon and blank", "a: b", '"a: b"'],
  ])("writes %s %s", (_name, value, written) => {
    expect(yamlScalar(value)).toBe(written);
  });
});

describe("gitlab ci generator rules", () => {
  it("writes the initial pipeline line by line", () => {
    expect(gl.generatePipeline(gl.initialPipeline())).toBe(
      [
        "# CI/CD Pipeline",
        "",
        "stages:",
        "  - build",
        "  - test",
        "  - deploy",
        "",
        "variables:",
        '  NODE_VERSION: "18"',
        "",
        "build:",
        "  stage: build",
        "  image: node:18",
        "  script:",
        "    - npm ci",
        "    - npm run build",
        "  artifacts:",
        "    paths:",
        "      - dist/",
        "    expire_in: 1 week",
        "  cache:",
        "    paths:",
        "      - node_modules/",
        "",
      ]
        .map((line) => line + "\n")
        .join(""),
    );
  });

  it.each([
    ["before and after scripts around the script", { beforeScript: ["a"], afterScript: ["c"] }, "  before_script:\n    - a\n  script:\n    - x\n  after_script:\n    - c\n"],
    ["an empty entry as the bare marker", { script: ["", "y"] }, "  script:\n    -\n    - y\n"],
    ["artifacts with no paths", { artifacts: { paths: [] } }, "  artifacts:\n\n"],
    ["a cache with no paths", { cache: { paths: [] } }, "  cache:\n\n"],
    ["tags last", { tags: ["docker"], cache: { paths: ["c/"] } }, "  cache:\n    paths:\n      - c/\n  tags:\n    - docker\n\n"],
    ["empty lists left out", { beforeScript: [], tags: [] }, "  image: i\n  script:\n    - x\n\n"],
  ])("writes %s", (_name, extra, part) => {
    const job = { name: "j", stage: "s", image: "i", script: ["x"], ...extra };
    expect(gl.generatePipeline({ name: "p", stages: [], jobs: [job] })).toContain(part);
  });

  it("keeps a deleted stage on its job and the variable always", () => {
    const pipeline = { ...gl.initialPipeline(), stages: ["test"] };
    const text = gl.generatePipeline(pipeline);
    expect(text).toContain("build:\n  stage: build\n");
    expect(gl.generatePipeline(gl.clearAll(pipeline))).toBe('# CI/CD Pipeline\n\nstages:\n  - build\n\nvariables:\n  NODE_VERSION: "18"\n\n');
  });

  it("numbers new stages and jobs, and puts a job on the first stage", () => {
    let pipeline = gl.addStage(gl.initialPipeline());
    expect(pipeline.stages).toEqual(["build", "test", "deploy", "stage-4"]);
    pipeline = gl.addJob({ ...pipeline, stages: ["qa"] });
    expect(pipeline.jobs[1]).toEqual({ name: "job-2", stage: "qa", image: "node:18", script: ["echo 'Hello World'"] });
    expect(gl.addJob({ ...pipeline, stages: [] }).jobs[2].stage).toBe("build");
  });

  it("edits script lists", () => {
    let job = gl.addScriptLine(gl.initialPipeline().jobs[0], "afterScript");
    job = gl.setScriptLine(job, "afterScript", 0, "echo done");
    job = gl.removeScriptLine(job, "script", 0);
    expect([job.script, job.afterScript]).toEqual([["npm run build"], ["echo done"]]);
  });

  it.each(gl.TEMPLATES.map((t) => [t.key, t.stages]))("applies the %s template with its stages", (key, stages) => {
    const applied = gl.applyTemplate(gl.initialPipeline(), key as string);
    expect(applied.stages).toEqual(stages);
    expect(applied.jobs.every((job) => (stages as string[]).includes(job.stage))).toBe(true);
  });

  it("writes the security template's analyzer images", () => {
    const text = gl.generatePipeline(gl.applyTemplate(gl.initialPipeline(), "security-scan"));
    expect(text).toContain("sast:\n  stage: security\n  image: registry.gitlab.com/gitlab-org/security-products/sast:latest\n  script:\n    - /analyzer run\n");
  });
});
