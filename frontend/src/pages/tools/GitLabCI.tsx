import { Button, Card, Input, PageContainer, PageHeader, Select } from "@/components";
import { PlusIcon, TrashIcon } from "@/icons";
import { InfoCard } from "@/pages/InfoCard";
import { OutputCard } from "./ci-generators/OutputCard";
import { TemplateControls } from "./ci-generators/TemplateControls";
import { replaceAt, useGenerator } from "./ci-generators/useGenerator";
import {
  addJob,
  addScriptLine,
  addStage,
  applyTemplate,
  clearAll,
  generatePipeline,
  IMAGES,
  initialPipeline,
  OUTPUT_FILE_NAME,
  removeScriptLine,
  setScriptLine,
  TEMPLATES,
  type PipelineJob,
  type ScriptList,
} from "./rules/gitlab-ci";

const FEATURES: [string, string][] = [
  ["🏗️ Stages & Jobs", "Organize your pipeline into stages that run sequentially, with jobs that can run in parallel within each stage."],
  ["📦 Artifacts", "Pass files between jobs and stages, or download build outputs for debugging and deployment."],
  ["⚡ Caching", "Speed up your pipelines by caching dependencies and build outputs between jobs."],
  ["🔐 Variables & Secrets", "Use CI/CD variables for configuration and secrets for sensitive data like API keys."],
  ["🏷️ Tags & Runners", "Use specific runners for different job requirements using tags."],
  ["🛡️ Security Scanning", "Built-in security scanning with SAST, dependency scanning, and container scanning."],
];

const LISTS: [ScriptList, string][] = [
  ["beforeScript", "Before Script:"],
  ["script", "Script:"],
  ["afterScript", "After Script:"],
];

function JobEditor({ job, stages, onChange, onRemove }: { job: PipelineJob; stages: string[]; onChange: (job: PipelineJob) => void; onRemove: () => void }) {
  // A job may still name a stage that was deleted since; the select keeps showing it.
  const stageChoices = stages.includes(job.stage) ? stages : [job.stage, ...stages];
  return (
    <div data-testid="pipeline-job" className="rounded-md border border-gray-400/60 p-3">
      <div className="mb-3 flex items-end gap-2">
        <Input aria-label="Job name" placeholder="Job name" value={job.name} onChange={(e) => onChange({ ...job, name: e.target.value })} fullWidth />
        <Select aria-label="Stage" value={job.stage} onChange={(e) => onChange({ ...job, stage: e.target.value })}>
          {stageChoices.map((stage, i) => <option key={i} value={stage}>{stage}</option>)}
        </Select>
        <Button variant="secondary" icon={TrashIcon} aria-label="Delete job" onClick={onRemove} />
      </div>
      <Select label="Docker Image:" value={job.image} onChange={(e) => onChange({ ...job, image: e.target.value })}>
        {(IMAGES.includes(job.image) ? IMAGES : [job.image, ...IMAGES]).map((image) => <option key={image}>{image}</option>)}
      </Select>
      <div className="mt-3 rounded-md border border-gray-400/40 p-2">
        <h4 className="mb-2 font-bold">Scripts</h4>
        {LISTS.map(([list, label]) => (
          <div key={list} className="mb-2">
            <div className="flex items-center justify-between text-sm">
              <span>{label}</span>
              <Button variant="secondary" size="small" icon={PlusIcon} aria-label={`Add to ${label}`} onClick={() => onChange(addScriptLine(job, list))} />
            </div>
            {(job[list] ?? []).map((line, index) => (
              <div key={index} className="mt-1 flex gap-2">
                <Input aria-label={`${label} ${index + 1}`} placeholder="Enter command" className="font-mono" value={line} onChange={(e) => onChange(setScriptLine(job, list, index, e.target.value))} fullWidth />
                <button type="button" aria-label="Delete command" className="px-2 text-red-500" onClick={() => onChange(removeScriptLine(job, list, index))}>×</button>
              </div>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

export default function GitLabCI() {
  const { model: pipeline, setModel: setPipeline, template, chooseTemplate, output, generate } = useGenerator("gitlab-ci", initialPipeline, applyTemplate, generatePipeline);
  const setStage = (index: number, name: string | null) => setPipeline((p) => ({ ...p, stages: replaceAt(p.stages, index, name) }));
  const setJob = (index: number, job: PipelineJob | null) => setPipeline((p) => ({ ...p, jobs: replaceAt(p.jobs, index, job) }));

  return (
    <PageContainer data-testid="gitlab-ci">
      <PageHeader title="GitLab CI Generator" description="Generate .gitlab-ci.yml files with stages, jobs, and GitLab-specific features" />
      <TemplateControls templates={TEMPLATES} template={template} onTemplate={chooseTemplate} onGenerate={generate} onClear={() => setPipeline(clearAll)} />
      <Card title="Pipeline Configuration">
        <Input label="Pipeline Name:" placeholder="Enter pipeline name" value={pipeline.name} onChange={(e) => setPipeline({ ...pipeline, name: e.target.value })} fullWidth />
        <div className="mb-2 mt-4 flex items-center justify-between">
          <h4 className="font-bold">Stages:</h4>
          <Button variant="secondary" size="small" icon={PlusIcon} onClick={() => setPipeline(addStage)}>Add Stage</Button>
        </div>
        <div className="flex flex-wrap gap-2">
          {pipeline.stages.map((stage, index) => (
            <div key={index} className="flex items-center gap-1">
              <Input aria-label={`Stage ${index + 1}`} placeholder="Stage name" value={stage} onChange={(e) => setStage(index, e.target.value)} />
              <Button variant="secondary" size="small" icon={TrashIcon} aria-label={`Delete stage ${stage}`} onClick={() => setStage(index, null)} />
            </div>
          ))}
        </div>
        <div className="mb-2 mt-4 flex items-center justify-between">
          <h4 className="font-bold">Jobs</h4>
          <Button variant="secondary" size="small" icon={PlusIcon} onClick={() => setPipeline(addJob)}>Add Job</Button>
        </div>
        <div className="flex flex-col gap-3">
          {pipeline.jobs.map((job, index) => (
            <JobEditor key={index} job={job} stages={pipeline.stages} onChange={(j) => setJob(index, j)} onRemove={() => setJob(index, null)} />
          ))}
        </div>
      </Card>
      <OutputCard title="Generated .gitlab-ci.yml" output={output} fileName={OUTPUT_FILE_NAME} emptyText={'Click "Generate YAML" to see the pipeline configuration'} />
      <InfoCard title="GitLab CI/CD Features" items={FEATURES} columns={3} />
    </PageContainer>
  );
}
