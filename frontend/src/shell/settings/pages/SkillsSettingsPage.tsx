import { SkillsSettingsSection } from "@/skills/SkillsSettingsSection";
import { SettingsPageFrame } from "./SettingsPageFrame";

export default function SkillsSettingsPage() {
  return (
    <SettingsPageFrame pageId="skills">
      <SkillsSettingsSection />
    </SettingsPageFrame>
  );
}
