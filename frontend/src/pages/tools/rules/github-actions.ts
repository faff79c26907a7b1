// Rules of the GitHub Actions generator: the workflow model, its templates and edits, and the
// workflow text, assembled line by line with every value written as typed unless YAML would read it
// as something else (then quoted, see yaml-scalar.ts).

import { yamlScalar } from "./yaml-scalar";

export interface WorkflowStep {
  name: string;
  uses?: string;
  with?: Record<string, string>;
  run?: string;
}

export interface WorkflowJob {
  name: string;
  runsOn: string;
  steps: WorkflowStep[];
}

export interface Workflow {
  name: string;
  /** In the order they were switched on. */
  triggers: string[];
  jobs: WorkflowJob[];
}

export const TRIGGERS = [
  { value: "push", label: "Push" },
  { value: "pull_request", label: "Pull Request" },
  { value: "schedule", label: "Schedule (Cron)" },
  { value: "workflow_dispatch", label: "Manual Trigger" },
  { value: "release", label: "Release" },
  { value: "issues", label: "Issues" },
  { value: "pull_request_review", label: "PR Review" },
];

export const RUNNERS = [
  "ubuntu-latest",
  "ubuntu-20.04",
  "ubuntu-22.04",
  "windows-latest",
  "windows-2019",
  "windows-2022",
  "macos-latest",
  "macos-11",
  "macos-12",
];

export const DEFAULT_ACTION = "actions/checkout@v4";
export const DEFAULT_RUN = "echo 'Hello World'";
export const OUTPUT_FILE_NAME = ".github/workflows/main.yml";

const checkout: WorkflowStep = { name: "Checkout code", uses: "actions/checkout@v4" };
const setupNode: WorkflowStep = { name: "Setup Node.js", uses: "actions/setup-node@v4", with: { "node-version": "18" } };
const run = (name: string, command: string): WorkflowStep => ({ name, run: command });

export function initialWorkflow(): Workflow {
  return {
    name: "CI/CD Pipeline",
    triggers: ["push", "pull_request"],
    jobs: [
      {
        name: "build",
        runsOn: "ubuntu-latest",
        steps: [checkout, setupNode, run("Install dependencies", "npm ci"), run("Run tests", "npm test"), run("Build project", "npm run build")],
      },
    ],
  };
}

interface Template {
  key: string;
  label: string;
  name: string;
  job: WorkflowJob;
}

export const TEMPLATES: Template[] = [
  {
    key: "node-ci",
    label: "Node.js CI",
    name: "Node.js CI",
    job: {
      name: "test",
      runsOn: "ubuntu-latest",
      steps: [
        checkout,
        setupNode,
        run("Install dependencies", "npm ci"),
        run("Run linter", "npm run lint"),
        run("Run tests", "npm test"),
        run("Build project", "npm run build"),
      ],
    },
  },
  {
    key: "docker-build",
    label: "Docker Build",
    name: "Docker Build & Push",
    job: {
      name: "docker",
      runsOn: "ubuntu-latest",
      steps: [
        checkout,
        { name: "Set up Docker Buildx", uses: "docker/setup-buildx-action@v3" },
        {
          name: "Login to Docker Hub",
          uses: "docker/login-action@v3",
          with: { username: "${{ secrets.DOCKER_USERNAME }}", password: "${{ secrets.DOCKER_PASSWORD }}" },
        },
        { name: "Build and push", uses: "docker/build-push-action@v5", with: { context: ".", push: "true", tags: "user/app:latest" } },
      ],
    },
  },
  {
    key: "python-test",
    label: "Python Testing",
    name: "Python Testing",
    job: {
      name: "test",
      runsOn: "ubuntu-latest",
      steps: [
        checkout,
        { name: "Setup Python", uses: "actions/setup-python@v4", with: { "python-version": "3.9" } },
        run("Install dependencies", "pip install -r requirements.txt"),
        run("Run tests with pytest", "pytest"),
        run("Generate coverage report", "pytest --cov=."),
      ],
    },
  },
  {
    key: "security-scan",
    label: "Security Scan",
    name: "Security Scanning",
    job: {
      name: "security",
      runsOn: "ubuntu-latest",
      steps: [
        checkout,
        { name: "Run Trivy vulnerability scanner", uses: "aquasecurity/trivy-action@master", with: { "scan-type": "fs", "scan-ref": "." } },
        { name: "Initialize CodeQL", uses: "github/codeql-action/init@v2", with: { languages: "javascript" } },
        { name: "Perform CodeQL Analysis", uses: "github/codeql-action/analyze@v2" },
      ],
    },
  },
  {
    key: "multi-os",
    label: "Multi-OS Test",
    name: "Multi-OS Testing",
    job: {
      name: "test",
      runsOn: "ubuntu-latest",
      steps: [checkout, setupNode, run("Install dependencies", "npm ci"), run("Run tests", "npm test")],
    },
  },
];

/** The template's name and job in place of the model's; the triggers stay. */
export function applyTemplate(workflow: Workflow, key: string): Workflow {
  const template = TEMPLATES.find((t) => t.key === key);
  if (!template) return workflow;
  return { ...workflow, name: template.name, jobs: [structuredClone(template.job)] };
}

export function toggleTrigger(workflow: Workflow, trigger: string): Workflow {
  const triggers = workflow.triggers.includes(trigger)
    ? workflow.triggers.filter((t) => t !== trigger)
    : [...workflow.triggers, trigger];
  return { ...workflow, triggers };
}

export function addJob(workflow: Workflow): Workflow {
  const job: WorkflowJob = { name: `job-${workflow.jobs.length + 1}`, runsOn: "ubuntu-latest", steps: [{ ...checkout }] };
  return { ...workflow, jobs: [...workflow.jobs, job] };
}

export function addStep(job: WorkflowJob): WorkflowJob {
  return { ...job, steps: [...job.steps, { name: "New step", run: DEFAULT_RUN }] };
}

/** An action step loses its command; a script step loses its action and inputs. */
export function setStepKind(step: WorkflowStep, kind: "action" | "script"): WorkflowStep {
  if (kind === "action") return { name: step.name, uses: step.uses || DEFAULT_ACTION, ...(step.with ? { with: step.with } : {}) };
  return { name: step.name, run: step.run || DEFAULT_RUN };
}

const q = (value: string) => yamlScalar(value);

function triggerLines(trigger: string): string[] {
  if (trigger === "push" || trigger === "pull_request") return [`  ${trigger}:`, "    branches: [main, develop]"];
  if (trigger === "schedule") return ["  schedule:", "    - cron: '0 0 * * 0'  # Weekly"];
  return [`  ${trigger}:`];
}

function stepLines(step: WorkflowStep): string[] {
  const lines = [`      - name: ${q(step.name)}`];
  if (step.uses) lines.push(`        uses: ${q(step.uses)}`);
  if (step.run) lines.push(`        run: ${q(step.run)}`);
  const inputs = Object.entries(step.with ?? {});
  if (inputs.length > 0) lines.push("        with:", ...inputs.map(([key, value]) => `          ${yamlScalar(key, "key")}: ${q(value)}`));
  lines.push("");
  return lines;
}

const JOB_ID = /^[A-Za-z_][A-Za-z0-9_-]*$/;

/**
 * The ids of the jobs, in order: GitHub takes only `[A-Za-z_][A-Za-z0-9_-]*` as a job's id, so a
 * typed name is the id when it is one, and otherwise gives one (each run of other characters one
 * "-", "job-" before a first character that cannot start it); a taken id gets "-2", "-3", ….
 */
export function jobIds(names: readonly string[]): string[] {
  const taken = new Set<string>();
  return names.map((name) => {
    let base = name;
    if (!JOB_ID.test(base)) {
      base = name.replace(/[^A-Za-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "");
      if (!/^[A-Za-z_]/.test(base)) base = base === "" ? "job" : `job-${base}`;
    }
    let id = base;
    for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
    taken.add(id);
    return id;
  });
}

export function generateWorkflow(workflow: Workflow): string {
  const lines = [`name: ${q(workflow.name)}`, "", "on:", ...workflow.triggers.flatMap(triggerLines), "", "jobs:"];
  const ids = jobIds(workflow.jobs.map((job) => job.name));
  for (const [index, job] of workflow.jobs.entries()) {
    // A name that is not its id is kept as the job's display name.
    lines.push(`  ${ids[index]}:`, ...(ids[index] === job.name ? [] : [`    name: ${q(job.name)}`]), `    runs-on: ${q(job.runsOn)}`);
    if (job.steps.length > 0) lines.push("    steps:", ...job.steps.flatMap(stepLines));
    lines.push("");
  }
  return lines.map((line) => line + "\n").join("");
}

/** "Clear All" empties the jobs; the name and the triggers stay. */
export function clearJobs(workflow: Workflow): Workflow {
  return { ...workflow, jobs: [] };
}
