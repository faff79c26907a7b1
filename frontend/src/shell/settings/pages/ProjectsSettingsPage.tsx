import { Card } from "@/components/layout";
import { Label, Select, Switch } from "@/components/forms";
import { normalizeEditor, offeredEditors, saveEditor, saveQuitGuard, useEditor, useQuitGuard } from "@/state/settings";
import { SettingsPageFrame } from "./SettingsPageFrame";

export default function ProjectsSettingsPage() {
  const editor = useEditor();
  const quitGuard = useQuitGuard();
  return (
    <SettingsPageFrame pageId="projects">
      <Card title="Projects">
        <div className="flex flex-col gap-6">
          <div>
            <Label htmlFor="project-editor">Open projects in:</Label>
            <Select id="project-editor" fullWidth value={normalizeEditor(editor)} onChange={(event) => saveEditor(event.target.value)}>
              {offeredEditors.map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {entry.name}
                </option>
              ))}
            </Select>
            <p className="mt-1 text-xs text-gray-500 dark:text-ink-mute">
              Editor used by "Open in …" in the project menus. Its command line launcher is tried first, then the app itself on macOS.
            </p>
          </div>
          <Switch
            checked={quitGuard}
            onCheckedChange={saveQuitGuard}
            label="Confirm before quitting with running processes"
            description="Ask before quitting while project commands, terminals or agents are running — quitting stops them all."
          />
        </div>
      </Card>
    </SettingsPageFrame>
  );
}
