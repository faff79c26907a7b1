import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation } from "react-router-dom";
import { Button, Input } from "@/components/forms";
import "./find.css";
import { EMPTY_RESULT, clearFindHighlights, goToMatch, runFindSearch, wrapIndex, type FindResult } from "./search";

export const SHOW_DELAY_MS = 10;
export const HIDE_DURATION_MS = 200;

export function FindInPage() {
  const [mounted, setMounted] = useState(false);
  const [visible, setVisible] = useState(false);
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const [count, setCount] = useState(0);
  const result = useRef<FindResult>(EMPTY_RESULT);
  const inputRef = useRef<HTMLInputElement>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const latest = useRef({ mounted, query, count });
  latest.current = { mounted, query, count };
  const location = useLocation();

  const clear = useCallback(() => {
    clearFindHighlights(result.current);
    result.current = EMPTY_RESULT;
  }, []);

  const close = useCallback(() => {
    setVisible(false);
    timers.current.push(
      setTimeout(() => {
        setMounted(false);
        setQuery("");
        setIndex(0);
        setCount(0);
        clear();
      }, HIDE_DURATION_MS),
    );
  }, [clear]);

  const step = useCallback((delta: number) => {
    setIndex((current) => wrapIndex(current, delta, result.current.count));
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const { mounted, query } = latest.current;
      if ((event.ctrlKey || event.metaKey) && event.key === "f" && !event.shiftKey) {
        event.preventDefault();
        if (mounted) return;
        setMounted(true);
        timers.current.push(setTimeout(() => setVisible(true), SHOW_DELAY_MS));
      } else if (event.key === "Escape" && mounted) {
        close();
      } else if (event.key === "Enter" && mounted && query !== "") {
        event.preventDefault();
        step(event.shiftKey ? -1 : 1);
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [close, step]);

  useEffect(
    () => () => {
      timers.current.forEach(clearTimeout);
      clear();
    },
    [clear],
  );

  // Moving to another page takes the bar and its highlights away.
  const firstPath = useRef(location.pathname);
  useEffect(() => {
    if (location.pathname === firstPath.current) return;
    firstPath.current = location.pathname;
    if (latest.current.mounted) close();
  }, [location.pathname, close]);

  useEffect(() => {
    if (mounted) inputRef.current?.focus();
  }, [mounted]);

  // Each change of the query searches again on the next frame.
  useEffect(() => {
    if (!mounted) return;
    const frame = requestAnimationFrame(() => {
      clear();
      const root = document.querySelector("main");
      if (!root) return;
      result.current = runFindSearch(root as HTMLElement, query);
      setCount(result.current.count);
      setIndex((current) => (current >= result.current.count ? 0 : current));
    });
    return () => cancelAnimationFrame(frame);
  }, [query, mounted, clear]);

  useEffect(() => {
    if (query !== "" && count > 0) goToMatch(result.current, index);
  }, [index, count, query]);

  if (!mounted) return null;
  return (
    <div
      role="search"
      data-testid="find-in-page"
      className={`fixed right-4 top-4 z-50 min-w-[20rem] rounded-md edge border-gray-300 bg-white p-2 shadow-pop transition duration-200 dark:border-line dark:bg-surface ${
        visible ? "translate-y-0 scale-100 opacity-100" : "-translate-y-2 scale-95 opacity-0"
      }`}
    >
      <div className="flex items-center gap-2">
        <div className="relative flex-1">
          <Input
            ref={inputRef}
            fullWidth
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setIndex(0);
            }}
            placeholder="Search in page..."
            aria-label="Search in page"
            className="pr-14 font-mono"
          />
          {count > 0 ? (
            <span data-testid="find-counter" className="absolute right-2 top-1/2 -translate-y-1/2 font-mono text-xs text-gray-500">
              {index + 1}/{count}
            </span>
          ) : null}
        </div>
        <Button size="small" variant="secondary" aria-label="Close find" onClick={close}>
          ✕
        </Button>
      </div>
      {count > 0 ? (
        <div className="mt-2 flex items-center gap-2">
          <Button size="small" variant="secondary" aria-label="Previous match" onClick={() => step(-1)}>
            ↑
          </Button>
          <Button size="small" variant="secondary" aria-label="Next match" onClick={() => step(1)}>
            ↓
          </Button>
          <span className="text-xs text-gray-500">Enter: next, Shift+Enter: previous</span>
        </div>
      ) : query !== "" ? (
        <div className="mt-2 text-xs text-gray-500">No matches found</div>
      ) : null}
    </div>
  );
}
