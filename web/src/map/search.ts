// The search palette's matching: players, species, patches, villages and
// "x z" coordinates (relative to the spawn point).

import type { Patch, Player, Settlement } from "../api/types";

export type SearchResult =
  | { kind: "coordinates"; label: string; x: number; z: number }
  | { kind: "player"; label: string; player: Player }
  | { kind: "species"; label: string; speciesId: string }
  | { kind: "patch"; label: string; patch: Patch }
  | { kind: "village"; label: string; village: Settlement };

export interface Searchable {
  players: Player[];
  species: string[];
  patches: Patch[];
  villages: Settlement[];
}

const COORDINATES = /^\s*(-?\d+(?:\.\d+)?)\s*[,\s]\s*(-?\d+(?:\.\d+)?)\s*$/;

// Results for `query`, best first, at most `limit`: coordinates when the
// query is two numbers, then names that start with it before names that
// merely contain it (case-insensitive).
export function searchMap(query: string, data: Searchable, limit = 12): SearchResult[] {
  const results: SearchResult[] = [];
  const coordinates = COORDINATES.exec(query);
  if (coordinates) {
    const x = Number(coordinates[1]);
    const z = Number(coordinates[2]);
    results.push({ kind: "coordinates", label: `Go to x ${x}, z ${z}`, x, z });
  }
  const needle = query.trim().toLowerCase();
  if (needle === "") return results;

  const scored: { score: number; result: SearchResult }[] = [];
  const consider = (texts: string[], result: SearchResult, rank: number) => {
    let best = Infinity;
    for (const text of texts) {
      const lower = text.toLowerCase();
      if (lower === needle) best = Math.min(best, 0);
      else if (lower.startsWith(needle)) best = Math.min(best, 1);
      else if (lower.includes(needle)) best = Math.min(best, 2);
    }
    if (best !== Infinity) scored.push({ score: best * 10 + rank, result });
  };
  for (const player of data.players) consider([player.name, player.uid], { kind: "player", label: player.name, player }, 0);
  for (const species of data.species) consider([species], { kind: "species", label: species, speciesId: species }, 1);
  for (const village of data.villages) {
    consider(
      [village.village_name, village.village_id],
      { kind: "village", label: village.village_name || village.village_id, village },
      2,
    );
  }
  for (const patch of data.patches) {
    consider([patch.id, patch.habitat_type], { kind: "patch", label: `${patch.id} (${patch.habitat_type})`, patch }, 3);
  }
  scored.sort((a, b) => a.score - b.score || a.result.label.localeCompare(b.result.label));
  for (const { result } of scored) {
    if (results.length >= limit) break;
    results.push(result);
  }
  return results;
}
