// The product name and version, read once from the core through the framework's app calls.
import { useEffect, useState } from "react";
import { app } from "@/platform";

export interface AppInfo {
  name: string | null;
  version: string | null;
}

let pending: Promise<AppInfo> | null = null;

export function loadAppInfo(): Promise<AppInfo> {
  pending ??= Promise.all([app.getName().catch(() => null), app.getVersion().catch(() => null)]).then(([name, version]) => ({
    name,
    version,
  }));
  return pending;
}

export function useAppInfo(): AppInfo {
  const [info, setInfo] = useState<AppInfo>({ name: null, version: null });
  useEffect(() => {
    let live = true;
    void loadAppInfo().then((loaded) => {
      if (live) setInfo(loaded);
    });
    return () => {
      live = false;
    };
  }, []);
  return info;
}
