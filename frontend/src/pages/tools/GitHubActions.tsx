import { Button, Card, Checkbox, cx, Input, PageContainer, PageHeader, Select, TextArea } from "@/components";
import { PlusIcon, TrashIcon } from "@/icons";
import { InfoCard } from "@/pages/InfoCard";
import { OutputCard } from "./ci-generators/OutputCard";
import { TemplateControls } from "./ci-generators/TemplateControls";
import { replaceAt, useGenerator } from "./ci-generators/useGenerator";
import {
  addJob,
  addStep,
  applyTemplate,
  clearJobs,
  generateWorkflow,
  initialWorkflow,
  OUTPUT_FILE_NAME,
  RUNNERS,
  setStepKind,
  TEMPLATES,
  toggleTrigger,
  TRIGGERS,
  type WorkflowJob,
  type WorkflowStep,
} from "./rules/github-actions";

const TIPS: [string, string][] = [
  ["Secrets Management", "Store sensitive data in GitHub Secrets and reference them as ${{ secrets.SECRET_NAME }}."],
  ["Performance", "Use caching for dependencies and artifacts to speed up workflow runs."],
  ["Security", "Pin action versions and use official actions from verified publishers."],
  ["Matrix Builds", "Test across multiple versions, operating systems, or configurations using matrix strategy."],
];

function Toggle({ on, onClick, children }: { on: boolean; onClick: () => void; children: string }) {
  return (
    <button type="button" aria-pressed={on} onClick={onClick} className={cx("rounded border px-2 py-0.5 text-xs", on ? "border-cyan-500 bg-cyan-500/15 text-cyan-600" : "border-gray-500/40")}>
      {children}
    </button>
  );
}

function StepEditor({ step, onChange, onRemove }: { step: WorkflowStep; onChange: (step: WorkflowStep) => void; onRemove: () => void }) {
  return (
    <li data-testid="workflow-step" className="rounded-md border border-gray-400/40 p-2">
      <div className="flex items-center gap-2">
        <Input aria-label="Step name" placeholder="Step name" value={step.name} onChange={(e) => onChange({ ...step, name: e.target.value })} fullWidth />
        <Toggle on={Boolean(step.uses)} onClick={() => onChange(setStepKind(step, "action"))}>Action</Toggle>
        <Toggle on={Boolean(step.run)} onClick={() => onChange(setStepKind(step, "script"))}>Script</Toggle>
        <button type="button" aria-label="Delete step" className="px-2 text-red-500" onClick={onRemove}>×</button>
      </div>
      {step.uses ? (
        <Input className="mt-2" label="Uses:" placeholder="e.g., actions/checkout@v4" value={step.uses} onChange={(e) => onChange({ ...step, uses: e.target.value })} fullWidth />
      ) : null}
      {step.run ? (
        <div className="mt-2">
          <span className="text-xs">Run:</span>
          <TextArea aria-label="Run" variant="code" rows={2} placeholder="Enter command to run" value={step.run} onChange={(e) => onChange({ ...step, run: e.target.value })} />
        </div>
      ) : null}
    </li>
  );
}

function JobEditor({ job, onChange, onRemove }: { job: WorkflowJob; onChange: (job: WorkflowJob) => void; onRemove: () => void }) {
  const setStep = (index: number, step: WorkflowStep | null) => onChange({ ...job, steps: replaceAt(job.steps, index, step) });
  return (
    <div data-testid="workflow-job" className="rounded-md border border-gray-400/60 p-3">
      <div className="mb-3 flex items-end gap-2">
        <Input aria-label="Job name" placeholder="Job name" value={job.name} onChange={(e) => onChange({ ...job, name: e.target.value })} fullWidth />
        <Select aria-label="Runner" value={job.runsOn} onChange={(e) => onChange({ ...job, runsOn: e.target.value })}>
          {RUNNERS.map((runner) => <option key={runner}>{runner}</option>)}
        </Select>
        <Button variant="secondary" icon={TrashIcon} aria-label="Delete job" onClick={onRemove} />
      </div>
      <div className="mb-2 flex items-center justify-between">
        <h4 className="font-bold">Steps</h4>
        <Button variant="secondary" size="small" icon={PlusIcon} onClick={() => onChange(addStep(job))}>Add Step</Button>
      </div>
      <ol className="flex flex-col gap-2">
        {job.steps.map((step, index) => (
          <StepEditor key={index} step={step} onChange={(s) => setStep(index, s)} onRemove={() => setStep(index, null)} />
        ))}
      </ol>
    </div>
  );
}

export default function GitHubActions() {
  const { model: workflow, setModel: setWorkflow, template, chooseTemplate, output, generate } = useGenerator("github-actions", initialWorkflow, applyTemplate, generateWorkflow);
  const setJob = (index: number, job: WorkflowJob | null) => setWorkflow((w) => ({ ...w, jobs: replaceAt(w.jobs, index, job) }));

  return (
    <PageContainer data-testid="github-actions">
      <PageHeader title="GitHub Actions Generator" description="Create workflow YAML files with common patterns and best practices" />
      <TemplateControls templates={TEMPLATES} template={template} onTemplate={chooseTemplate} onGenerate={generate} onClear={() => setWorkflow(clearJobs)} />
      <Card title="Workflow Configuration">
        <Input label="Workflow Name:" placeholder="Enter workflow name" value={workflow.name} onChange={(e) => setWorkflow({ ...workflow, name: e.target.value })} fullWidth />
        <p className="mb-1 mt-4 text-sm font-bold">Triggers:</p>
        <div className="flex flex-wrap gap-4">
          {TRIGGERS.map((trigger) => (
            <Checkbox key={trigger.value} label={trigger.label} checked={workflow.triggers.includes(trigger.value)} onChange={() => setWorkflow((w) => toggleTrigger(w, trigger.value))} />
          ))}
        </div>
        <div className="mb-2 mt-4 flex items-center justify-between">
          <h4 className="font-bold">Jobs</h4>
          <Button variant="secondary" size="small" icon={PlusIcon} onClick={() => setWorkflow(addJob)}>Add Job</Button>
        </div>
        <div className="flex flex-col gap-3">
          {workflow.jobs.map((job, index) => (
            <JobEditor key={index} job={job} onChange={(j) => setJob(index, j)} onRemove={() => setJob(index, null)} />
          ))}
        </div>
      </Card>
      <OutputCard title="Generated YAML" output={output} fileName={OUTPUT_FILE_NAME} emptyText={'Click "Generate YAML" to see the workflow file'} />
      <InfoCard title="GitHub Actions Tips" items={TIPS} />
    </PageContainer>
  );
}
