import { useEffect, useState } from "react";
import { app, listenAny, transportKind } from "@/platform";

interface ReceivedEvent {
  name: string;
  payload: unknown;
}

// Proves the road from the page to the core: identity read through the bridge, and every event the
// core sends. The application shell replaces this page.
export function FirstPage() {
  const [identity, setIdentity] = useState<{ name: string; version: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [events, setEvents] = useState<ReceivedEvent[]>([]);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let cancelled = false;
    Promise.all([app.getName(), app.getVersion()])
      .then(([name, version]) => !cancelled && setIdentity({ name, version }))
      .catch((e: unknown) => !cancelled && setError(String(e)));
    listenAny((name, payload) => setEvents((list) => [...list.slice(-49), { name, payload }]))
      .then((s) => (cancelled ? s() : (stop = s)))
      .catch((e: unknown) => !cancelled && setError(String(e)));
    return () => {
      cancelled = true;
      stop?.();
    };
  }, []);

  return (
    <main className="p-6 font-sans">
      <h1 className="text-2xl" data-testid="app-name">
        {identity?.name ?? "Corvexa"}
      </h1>
      <p data-testid="app-version">{identity ? `Version ${identity.version}` : "…"}</p>
      <p className="text-sm opacity-70">Bridge: {transportKind()}</p>
      {error && <p role="alert">{error}</p>}
      <h2 className="mt-4 text-lg">Events</h2>
      <ul data-testid="events">
        {events.map((e, i) => (
          <li key={i}>
            <code>{e.name}</code> {JSON.stringify(e.payload)}
          </li>
        ))}
      </ul>
    </main>
  );
}
