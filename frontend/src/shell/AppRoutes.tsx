import { lazy } from "react";
import { Navigate, Route, Routes } from "react-router-dom";
import HomePage from "./HomePage";
import { MainContent } from "./MainContent";
import { settingsPageComponents } from "./settings/pages";
import { DEFAULT_SETTINGS_PAGE, listSettingsPages, settingsPath } from "./settings/registry";
import { useTools } from "./tools/ToolsContext";

const ExternalPageView = lazy(() => import("./external/ExternalPageView"));
const ProjectsIndexPage = lazy(() => import("@/workspace/pages/ProjectsIndexPage"));
const ProjectPage = lazy(() => import("@/workspace/pages/ProjectPage"));
const CommandPage = lazy(() => import("@/workspace/pages/CommandPage"));
const SkillsListPage = lazy(() => import("@/skills/SkillsListPage"));
const SkillPage = lazy(() => import("@/skills/SkillPage"));

export function SettingsIndexRedirect() {
  return <Navigate to={settingsPath(DEFAULT_SETTINGS_PAGE)} replace />;
}

// Workspace, skill and saved-website pages join this table as their subsystems land; until
// then their locations match nothing and the content area stays empty.
export function AppRoutes() {
  const tools = useTools();
  const settingsRoutes = listSettingsPages(import.meta.env.DEV).filter((page) => settingsPageComponents[page.id]);
  return (
    <Routes>
      <Route path="/" element={<MainContent />}>
        <Route index element={<HomePage />} />
        {tools.map((tool) => {
          const Page = tool.component!;
          return <Route key={tool.id} path={tool.id} element={<Page />} />;
        })}
        <Route path="projects" element={<ProjectsIndexPage />} />
        <Route path="projects/:projectId" element={<ProjectPage />} />
        <Route path="projects/:projectId/command/:commandId" element={<CommandPage />} />
        <Route path="projects/:projectId/session/:sessionId" element={<CommandPage />} />
        <Route path="skills" element={<SkillsListPage />} />
        <Route path="skills/:skillKey" element={<SkillPage />} />
        <Route path="settings">
          <Route index element={<SettingsIndexRedirect />} />
          {settingsRoutes.map((page) => {
            const Page = settingsPageComponents[page.id];
            return <Route key={page.id} path={page.id} element={<Page />} />;
          })}
          <Route path="*" element={<SettingsIndexRedirect />} />
        </Route>
        <Route path="external/:pageId" element={<ExternalPageView />} />
        <Route path="*" element={<BlankOutlet />} />
      </Route>
    </Routes>
  );
}

// A location that names no page leaves the content area empty while the shell keeps working.
function BlankOutlet() {
  return null;
}
