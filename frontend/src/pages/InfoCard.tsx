// The card of short titled explanations that closes several tool pages.
import type { ReactNode } from "react";
import { Card, GridLayout } from "@/components";

export function InfoCard({ title, items, columns = 2 }: { title: string; items: readonly [string, ReactNode][]; columns?: 2 | 3 }) {
  return (
    <Card title={title} className="mt-6">
      <GridLayout columns={columns}>
        {items.map(([heading, text]) => (
          <div key={heading}>
            <h4 className="mb-1 font-bold">{heading}</h4>
            <p className="text-sm text-gray-600 dark:text-ink-dim">{text}</p>
          </div>
        ))}
      </GridLayout>
    </Card>
  );
}

/** A range slider with its value in the label and its two ends written under it. */
export function RangeField({ label, value, max, onChange }: { label: string; value: number; max: number; onChange: (n: number) => void }) {
  return (
    <label className="mb-3 block text-sm">
      {label}: {value}
      <input type="range" aria-label={label} min={1} max={max} value={value} onChange={(e) => onChange(Number(e.target.value))} className="block w-full" />
      <span className="flex justify-between text-xs text-gray-500">
        <span>1</span>
        <span>{max}</span>
      </span>
    </label>
  );
}
