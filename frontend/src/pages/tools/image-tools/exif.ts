// The EXIF inspector's pure rules: grouping entries and the map address of a GPS text.
import type { ExifData } from "./images";

export const MAP_SERVICE = "https://www.openstreetmap.org/";

export function groupEntries(entries: ExifData["entries"]): [string, ExifData["entries"]][] {
  const groups = new Map<string, ExifData["entries"]>();
  for (const entry of entries) {
    const list = groups.get(entry.group);
    if (list) list.push(entry);
    else groups.set(entry.group, [entry]);
  }
  return [...groups.entries()];
}

export function mapUrl(gps: string, service = MAP_SERVICE): string {
  const comma = gps.indexOf(",");
  return `${service}?mlat=${gps.slice(0, comma)}&mlon=${gps.slice(comma + 1)}&zoom=15`;
}
