import { Link } from "react-router-dom";
import { Heading, PageContainer, PageHeader } from "@/components/layout";
import { Kbd } from "@/components/status";
import { SearchIcon } from "@/icons";
import { openCommandPalette, paletteShortcutLabel } from "./palette/open";
import { groupByCategory, type ToolEntry } from "@/pages/registry";
import { useTools } from "./tools/ToolsContext";

function ToolCard({ tool }: { tool: ToolEntry }) {
  const Glyph = tool.icon;
  return (
    <Link
      to={tool.path}
      data-testid="tool-card"
      className="edge group flex flex-col rounded-lg border-gray-400 bg-gray-50 p-4 transition-[transform,box-shadow,border-color] hover:-translate-x-0.5 hover:-translate-y-0.5 hover:border-paper-ink hover:shadow-press focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-cyan-500 dark:border-line dark:bg-gray-900 dark:hover:border-line-strong"
    >
      <div className="flex items-start justify-between">
        <span className="font-mono text-[9px] font-bold uppercase tracking-[2px] text-gray-500 dark:text-ink-mute">{tool.category}</span>
        <Glyph size={16} className="text-gray-600 dark:text-ink-dim" />
      </div>
      <div className="heading-type mt-3 font-sans text-[15px] text-paper-ink dark:text-ink-hi">{tool.name}</div>
      <p className="mt-1 flex-1 text-xs leading-snug text-gray-600 dark:text-ink-dim">{tool.description}</p>
      <div className="mt-3 border-t border-gray-300 pt-2 text-right font-mono text-[10px] font-bold text-cyan-600 dark:border-line dark:text-cyan-500">
        OPEN →
      </div>
    </Link>
  );
}

function EmptyToolbox() {
  return (
    <div data-testid="home-empty" className="edge rounded-lg border-dashed border-gray-400 p-8 text-center dark:border-line-strong">
      <Heading level={3}>No tools in this build yet</Heading>
      <p className="text-sm text-gray-600 dark:text-ink-dim">
        Tools appear here by category as they are added. Projects, terminals and agents are reached from the sidebar; settings from the
        gear at its foot.
      </p>
    </div>
  );
}

export default function HomePage() {
  const tools = useTools();
  const groups = groupByCategory(tools);
  return (
    <PageContainer data-testid="home-page">
      <PageHeader
        title="Welcome to Corvexa"
        description={`A collection of ${tools.length} powerful developer tools centralized in one place, so you can focus on building great software.`}
      />
      <button
        type="button"
        aria-label="Search tools, projects, agents & terminals"
        onClick={openCommandPalette}
        className="edge mb-10 flex w-full items-center gap-3 rounded-md border-gray-400 bg-gray-50 px-4 py-3 text-left text-gray-500 hover:border-paper-ink focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-cyan-500 dark:border-line dark:bg-gray-900 dark:text-ink-mute dark:hover:border-line-strong"
      >
        <SearchIcon size={16} />
        <span className="flex-1 font-mono text-sm">Search tools, projects, agents &amp; terminals…</span>
        <Kbd>{paletteShortcutLabel()}</Kbd>
      </button>
      {groups.size === 0 ? <EmptyToolbox /> : null}
      <div className="flex flex-col gap-10">
        {Array.from(groups.entries()).map(([category, tools]) => (
          <section key={category} data-testid="tool-section" data-category={category}>
            <Heading level={3} variant="section-label">
              {category}
            </Heading>
            <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3">
              {[...tools]
                .sort((a, b) => a.name.localeCompare(b.name))
                .map((tool) => (
                  <ToolCard key={tool.id} tool={tool} />
                ))}
            </div>
          </section>
        ))}
      </div>
    </PageContainer>
  );
}
