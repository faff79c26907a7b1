import { Navigate, useNavigate } from "react-router-dom";
import { Button } from "@/components/forms";
import { Card, PageContainer } from "@/components/layout";
import { ErrorBox } from "@/components/status";
import { useWorkspace } from "@/providers/workspace";
import { addProjectAndOpen, pickFolder } from "./actions";

export default function ProjectsIndexPage() {
  const { projects, run, busy, refresh, error } = useWorkspace();
  const navigate = useNavigate();
  // Registration order decides, not the sidebar's favourites-first order.
  if (projects.length > 0) return <Navigate to={`/projects/${projects[0].id}`} replace />;
  const add = () =>
    run(async () => {
      const path = await pickFolder();
      if (!path) return;
      await addProjectAndOpen(path, projects.map((p) => p.id), navigate, refresh);
    });
  return (
    <PageContainer>
      <Card title="Projects">
        <p className="mb-4 text-sm">
          Register a project directory to manage its dev commands, terminals and AI coding agents — start everything with one click and see
          what's running at a glance.
        </p>
        {error && <ErrorBox className="mb-3">{error}</ErrorBox>}
        <Button onClick={() => void add()} disabled={busy}>
          Add Project
        </Button>
      </Card>
    </PageContainer>
  );
}
