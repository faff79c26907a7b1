import { useState } from "react";
import { Button, Card, PageContainer, PageHeader, cx } from "@/components";
import {
  FIELDS,
  WIDTHS,
  displayValue,
  formatIn,
  groupedBinary,
  isBitSet,
  parseField,
  toggleBit,
  twosComplementLine,
  type BaseField,
  type Width,
} from "./rules/number-base";
import { usePersistentState } from "@/state/usePersistentState";

export default function NumberBase() {
  // Kept as its decimal text: local storage holds JSON, which has no big integers.
  const [decimal, setDecimal] = usePersistentState("number-base", "value", "255", { keep: "disk" });
  const value = /^-?\d+$/.test(decimal) ? BigInt(decimal) : 255n;
  const setValue = (next: bigint) => setDecimal(next.toString());
  const [width, setWidth] = usePersistentState<Width>("number-base", "width", 32, { keep: "disk" });
  const [invalid, setInvalid] = useState<BaseField | null>(null);
  const shown = displayValue(value, width);

  const type = (field: BaseField, text: string) => {
    const parsed = parseField(field, text);
    if (parsed.kind === "invalid") return setInvalid(field);
    setInvalid(null);
    setValue(parsed.value);
  };

  return (
    <PageContainer data-testid="number-base">
      <PageHeader title="Number Base Converter" description="Hex, decimal, octal, binary — with a clickable bit grid and two's complement" />
      <Card>
        <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
          {FIELDS.map((f) => (
            <label key={f.key} className="flex flex-col gap-1 text-sm">
              <span>{f.label}</span>
              <span className="flex items-center gap-1">
                {f.prefix ? <span className="font-mono text-gray-500">{f.prefix}</span> : null}
                <input
                  aria-label={f.label}
                  aria-invalid={invalid === f.key}
                  className={cx("edge w-full rounded-md bg-transparent px-2 py-1 font-mono", invalid === f.key ? "border-red-500" : "border-gray-400")}
                  value={formatIn(shown, f.key)}
                  onChange={(e) => type(f.key, e.target.value)}
                />
              </span>
            </label>
          ))}
        </div>
        <div className="mt-4 flex flex-wrap items-center gap-2">
          <span className="text-sm">Width</span>
          {WIDTHS.map((w) => (
            <Button key={w} size="small" variant={w === width ? "primary" : "secondary"} aria-pressed={w === width} onClick={() => setWidth(w)}>
              {w}-bit
            </Button>
          ))}
        </div>
        <p data-testid="twos-complement" className="mt-3 font-mono text-sm">
          {twosComplementLine(value, width)}
        </p>
      </Card>
      <Card title="Bits — click to toggle" className="mt-6">
        <div className="flex flex-wrap justify-end gap-y-2">
          {Array.from({ length: width }, (_, i) => width - 1 - i).map((bit) => (
            <button
              key={bit}
              type="button"
              title={bit === width - 1 ? `bit ${bit} (sign)` : `bit ${bit}`}
              onClick={() => {
                setInvalid(null);
                setValue(toggleBit(value, width, bit));
              }}
              className={cx(
                "flex w-7 flex-col items-center rounded-sm font-mono text-xs",
                isBitSet(shown, bit) ? "bg-accent text-on-accent" : "bg-gray-100 dark:bg-raised",
                bit === width - 1 && "ring-2 ring-amber-500",
                bit % 8 === 0 && bit !== 0 && "mr-3",
              )}
            >
              <span>{isBitSet(shown, bit) ? 1 : 0}</span>
              <span className="text-[9px] opacity-70">{bit}</span>
            </button>
          ))}
        </div>
        <p className="mt-3 font-mono text-xs">{groupedBinary(value, width)}</p>
      </Card>
    </PageContainer>
  );
}
