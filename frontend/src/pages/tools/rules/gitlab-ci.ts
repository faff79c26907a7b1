// Rules of the GitLab CI generator: the pipeline model, its templates and edits, and the
// pipeline text, assembled line by line with every value written as typed unless YAML would read it
// as something else (then quoted, see yaml-scalar.ts).

import { yamlScalar } from "./yaml-scalar";

export interface PipelineJob {
  name: string;
  stage: string;
  image: string;
  script: string[];
  beforeScript?: string[];
  afterScript?: string[];
  artifacts?: { paths: string[]; expire_in?: string };
  cache?: { paths: string[] };
  tags?: string[];
}

export interface Pipeline {
  name: string;
  stages: string[];
  jobs: PipelineJob[];
}

export type ScriptList = "beforeScript" | "script" | "afterScript";

export const IMAGES = [
  "node:18",
  "node:16",
  "python:3.9",
  "python:3.10",
  "ruby:3.0",
  "openjdk:11",
  "golang:1.19",
  "docker:latest",
  "alpine:latest",
  "ubuntu:20.04",
];

export const OUTPUT_FILE_NAME = ".gitlab-ci.yml";
const ANALYZERS = "registry.gitlab.com/gitlab-org/security-products";

const buildJob = (): PipelineJob => ({
  name: "build",
  stage: "build",
  image: "node:18",
  script: ["npm ci", "npm run build"],
  artifacts: { paths: ["dist/"], expire_in: "1 week" },
  cache: { paths: ["node_modules/"] },
});

export function initialPipeline(): Pipeline {
  return { name: "CI/CD Pipeline", stages: ["build", "test", "deploy"], jobs: [buildJob()] };
}

interface Template {
  key: string;
  label: string;
  name: string;
  stages: string[];
  jobs: () => PipelineJob[];
}

export const TEMPLATES: Template[] = [
  {
    key: "node-basic",
    label: "Node.js Basic",
    name: "Node.js Basic",
    stages: ["build", "test", "deploy"],
    jobs: () => [
      buildJob(),
      { name: "test", stage: "test", image: "node:18", script: ["npm ci", "npm run test"], cache: { paths: ["node_modules/"] } },
    ],
  },
  {
    key: "docker-build",
    label: "Docker Build",
    name: "Docker Build & Push",
    stages: ["build", "release"],
    jobs: () => [
      {
        name: "docker-build",
        stage: "build",
        image: "docker:latest",
        beforeScript: ["docker login -u $CI_REGISTRY_USER -p $CI_REGISTRY_PASSWORD $CI_REGISTRY"],
        script: ["docker build -t $CI_REGISTRY_IMAGE:$CI_COMMIT_SHORT_SHA .", "docker push $CI_REGISTRY_IMAGE:$CI_COMMIT_SHORT_SHA"],
        tags: ["docker"],
      },
    ],
  },
  {
    key: "python-django",
    label: "Python Django",
    name: "Python Django",
    stages: ["test", "build", "deploy"],
    jobs: () => [
      {
        name: "test",
        stage: "test",
        image: "python:3.9",
        beforeScript: ["apt-get update -qy", "apt-get install -y postgresql-client"],
        script: ["pip install -r requirements.txt", "python manage.py test"],
      },
      {
        name: "build",
        stage: "build",
        image: "python:3.9",
        script: ["pip install -r requirements.txt", "python manage.py collectstatic --noinput"],
        artifacts: { paths: ["staticfiles/"] },
      },
    ],
  },
  {
    key: "security-scan",
    label: "Security Scan",
    name: "Security Scanning",
    stages: ["security", "build"],
    jobs: () => [
      { name: "sast", stage: "security", image: `${ANALYZERS}/sast:latest`, script: ["/analyzer run"], artifacts: { paths: ["gl-sast-report.json"] } },
      {
        name: "dependency-scan",
        stage: "security",
        image: `${ANALYZERS}/dependency-scanning:latest`,
        script: ["/analyzer run"],
        artifacts: { paths: ["gl-dependency-scanning-report.json"] },
      },
    ],
  },
];

export function applyTemplate(pipeline: Pipeline, key: string): Pipeline {
  const template = TEMPLATES.find((t) => t.key === key);
  if (!template) return pipeline;
  return { ...pipeline, name: template.name, stages: [...template.stages], jobs: template.jobs() };
}

export function addStage(pipeline: Pipeline): Pipeline {
  return { ...pipeline, stages: [...pipeline.stages, `stage-${pipeline.stages.length + 1}`] };
}

export function addJob(pipeline: Pipeline): Pipeline {
  const job: PipelineJob = {
    name: `job-${pipeline.jobs.length + 1}`,
    stage: pipeline.stages[0] ?? "build",
    image: "node:18",
    script: ["echo 'Hello World'"],
  };
  return { ...pipeline, jobs: [...pipeline.jobs, job] };
}

export function clearAll(pipeline: Pipeline): Pipeline {
  return { ...pipeline, stages: ["build"], jobs: [] };
}

export function addScriptLine(job: PipelineJob, list: ScriptList): PipelineJob {
  return { ...job, [list]: [...(job[list] ?? []), ""] };
}

export function setScriptLine(job: PipelineJob, list: ScriptList, index: number, text: string): PipelineJob {
  return { ...job, [list]: (job[list] ?? []).map((line, i) => (i === index ? text : line)) };
}

export function removeScriptLine(job: PipelineJob, list: ScriptList, index: number): PipelineJob {
  return { ...job, [list]: (job[list] ?? []).filter((_, i) => i !== index) };
}

// An empty entry is written as the bare item marker.
const items = (indent: string, values: readonly string[]) =>
  values.map((value) => (value === "" ? `${indent}-` : `${indent}- ${yamlScalar(value, "item")}`));
const q = (value: string) => yamlScalar(value);

function jobLines(job: PipelineJob): string[] {
  const lines = [`${yamlScalar(job.name, "key")}:`, `  stage: ${q(job.stage)}`, `  image: ${q(job.image)}`];
  const list = (key: string, values: readonly string[] | undefined) => {
    if (values && values.length > 0) lines.push(`  ${key}:`, ...items("    ", values));
  };
  list("before_script", job.beforeScript);
  list("script", job.script);
  list("after_script", job.afterScript);
  if (job.artifacts) {
    lines.push("  artifacts:");
    if (job.artifacts.paths.length > 0) lines.push("    paths:", ...items("      ", job.artifacts.paths));
    if (job.artifacts.expire_in) lines.push(`    expire_in: ${q(job.artifacts.expire_in)}`);
  }
  if (job.cache) {
    lines.push("  cache:");
    if (job.cache.paths.length > 0) lines.push("    paths:", ...items("      ", job.cache.paths));
  }
  list("tags", job.tags);
  lines.push("");
  return lines;
}

export function generatePipeline(pipeline: Pipeline): string {
  const lines = [
    // A line break would end the comment and leave the rest of the name as YAML.
    `# ${pipeline.name.replace(/[\r\n]+/g, " ")}`,
    "",
    "stages:",
    ...pipeline.stages.map((stage) => `  - ${yamlScalar(stage, "item")}`),
    "",
    "variables:",
    '  NODE_VERSION: "18"',
    "",
    ...pipeline.jobs.flatMap(jobLines),
  ];
  return lines.map((line) => line + "\n").join("");
}
