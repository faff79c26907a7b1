// The reference card at the foot of a network page: tiles of a heading and one sentence each.
import { AutoGrid, Card, Heading } from "@/components";

export function InfoTiles({ title, tiles, minWidth = "280px" }: { title: string; tiles: readonly (readonly [string, string])[]; minWidth?: string }) {
  return (
    <Card title={title}>
      <AutoGrid minWidth={minWidth}>
        {tiles.map(([heading, text]) => (
          <div key={heading}>
            <Heading level={5}>{heading}</Heading>
            <p className="text-sm opacity-80">{text}</p>
          </div>
        ))}
      </AutoGrid>
    </Card>
  );
}
