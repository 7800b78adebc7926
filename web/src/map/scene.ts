// What the map draws, built from the server's answers once per change rather
// than once per frame: patch outlines, neighbour links, creatures grouped by
// colour, and the hover grids.

import type { Chunk, EntitySnapshot, Home, Patch, Player, Settlement } from "../api/types";
import { totalPopulation } from "../util/format";
import { speciesColor } from "./colors";
import { SpatialGrid } from "./SpatialGrid";
import type { Bounds } from "./view";

export const CHUNK_SIZE = 32;
export const REGION_SIZE = 256;
export const TRADER_SPECIES = "fernmarch:trader";
const GRID_CELL = 32;

export interface PatchShape {
  patch: Patch;
  total: number;
  bounds: Bounds;
  // Chunk squares, as chunk coordinates.
  chunks: [number, number][];
  // Boundary edges in world coordinates: x1, z1, x2, z2 per edge.
  edges: Float64Array;
}

export interface PatchLink {
  x1: number;
  z1: number;
  x2: number;
  z2: number;
  permeability: number;
}

export interface CreatureGroup {
  speciesId: string;
  color: string;
  // x, z pairs.
  points: Float64Array;
}

export type HitKind = "player" | "trader" | "creature" | "village" | "home" | "patch";

export type Hit =
  | { kind: "player"; item: Player }
  | { kind: "trader"; item: EntitySnapshot }
  | { kind: "creature"; item: EntitySnapshot }
  | { kind: "village"; item: Settlement }
  | { kind: "home"; item: Home }
  | { kind: "patch"; item: PatchShape };

interface Pick<T> {
  x: number;
  z: number;
  item: T;
}

const chunkKey = (x: number, z: number) => x * 4194304 + z;

// Patches with their outlines, the largest total population and the chunk
// index used to find the patch under the cursor.
export class PatchLayer {
  readonly shapes: PatchShape[] = [];
  readonly links: PatchLink[] = [];
  maxTotal = 0;
  private readonly byChunk = new Map<number, PatchShape>();

  constructor(patches: Patch[]) {
    const byId = new Map<string, PatchShape>();
    for (const patch of patches) {
      const shape = buildShape(patch);
      this.shapes.push(shape);
      byId.set(patch.id, shape);
      this.maxTotal = Math.max(this.maxTotal, shape.total);
      for (const [x, z] of shape.chunks) this.byChunk.set(chunkKey(x, z), shape);
    }
    for (const shape of this.shapes) {
      if (shape.total <= 0) continue;
      for (const neighbor of shape.patch.neighbors ?? []) {
        const other = byId.get(neighbor.patch_id);
        // Each pair once, both with population.
        if (!other || other.total <= 0 || other.patch.id <= shape.patch.id) continue;
        this.links.push({
          x1: shape.patch.center_x,
          z1: shape.patch.center_z,
          x2: other.patch.center_x,
          z2: other.patch.center_z,
          permeability: neighbor.permeability,
        });
      }
    }
  }

  at(x: number, z: number): PatchShape | null {
    return this.byChunk.get(chunkKey(Math.floor(x / CHUNK_SIZE), Math.floor(z / CHUNK_SIZE))) ?? null;
  }
}

function buildShape(patch: Patch): PatchShape {
  const chunks = (patch.chunks ?? []).filter(
    (c): c is [number, number] => Array.isArray(c) && Number.isFinite(c[0]) && Number.isFinite(c[1]),
  );
  const own = new Set(chunks.map(([x, z]) => chunkKey(x, z)));
  const edges: number[] = [];
  let minX = Infinity;
  let minZ = Infinity;
  let maxX = -Infinity;
  let maxZ = -Infinity;
  for (const [cx, cz] of chunks) {
    const x = cx * CHUNK_SIZE;
    const z = cz * CHUNK_SIZE;
    minX = Math.min(minX, x);
    minZ = Math.min(minZ, z);
    maxX = Math.max(maxX, x + CHUNK_SIZE);
    maxZ = Math.max(maxZ, z + CHUNK_SIZE);
    if (!own.has(chunkKey(cx, cz - 1))) edges.push(x, z, x + CHUNK_SIZE, z);
    if (!own.has(chunkKey(cx, cz + 1))) edges.push(x, z + CHUNK_SIZE, x + CHUNK_SIZE, z + CHUNK_SIZE);
    if (!own.has(chunkKey(cx - 1, cz))) edges.push(x, z, x, z + CHUNK_SIZE);
    if (!own.has(chunkKey(cx + 1, cz))) edges.push(x + CHUNK_SIZE, z, x + CHUNK_SIZE, z + CHUNK_SIZE);
  }
  if (chunks.length === 0) {
    minX = maxX = patch.center_x;
    minZ = maxZ = patch.center_z;
  }
  return {
    patch,
    total: totalPopulation(patch.populations ?? {}),
    bounds: { minX, minZ, maxX, maxZ },
    chunks,
    edges: Float64Array.from(edges),
  };
}

// The live creatures: traders apart, the others grouped by colour so that
// each colour is one fill.
export class CreatureLayer {
  readonly groups: CreatureGroup[] = [];
  readonly traders: EntitySnapshot[] = [];
  readonly countBySpecies = new Map<string, number>();
  readonly byUuid = new Map<string, EntitySnapshot>();
  private readonly creatureGrid = new SpatialGrid<Pick<EntitySnapshot>>(GRID_CELL);
  private readonly traderGrid = new SpatialGrid<Pick<EntitySnapshot>>(GRID_CELL);

  constructor(readonly entities: EntitySnapshot[]) {
    const bySpecies = new Map<string, number[]>();
    for (const entity of entities) {
      if (!Number.isFinite(entity.x) || !Number.isFinite(entity.z)) continue;
      this.byUuid.set(entity.uuid, entity);
      if (entity.species_id === TRADER_SPECIES) {
        this.traders.push(entity);
        this.traderGrid.insert({ x: entity.x, z: entity.z, item: entity });
        continue;
      }
      this.countBySpecies.set(entity.species_id, (this.countBySpecies.get(entity.species_id) ?? 0) + 1);
      let points = bySpecies.get(entity.species_id);
      if (!points) bySpecies.set(entity.species_id, (points = []));
      points.push(entity.x, entity.z);
      this.creatureGrid.insert({ x: entity.x, z: entity.z, item: entity });
    }
    for (const [species, points] of bySpecies) {
      this.groups.push({ speciesId: species, color: speciesColor(species), points: Float64Array.from(points) });
    }
  }

  // The nearest creature not of a hidden species.
  nearestCreature(x: number, z: number, radius: number, hidden?: ReadonlySet<string>): EntitySnapshot | null {
    const accept = hidden && hidden.size > 0 ? (p: Pick<EntitySnapshot>) => !hidden.has(p.item.species_id) : undefined;
    return this.creatureGrid.nearest(x, z, radius, accept)?.item ?? null;
  }

  nearestTrader(x: number, z: number, radius: number): EntitySnapshot | null {
    return this.traderGrid.nearest(x, z, radius)?.item ?? null;
  }
}

// A small set of markers (players, villages, homes) with a hover grid.
export class MarkerLayer<T> {
  private readonly grid = new SpatialGrid<Pick<T>>(GRID_CELL);

  constructor(
    readonly items: T[],
    position: (item: T) => { x: number; z: number },
  ) {
    for (const item of items) {
      const { x, z } = position(item);
      this.grid.insert({ x, z, item });
    }
  }

  nearest(x: number, z: number, radius: number): T | null {
    return this.grid.nearest(x, z, radius)?.item ?? null;
  }
}

export interface SceneLayers {
  creatures: boolean;
  traders: boolean;
  homes: boolean;
  habitat: boolean;
  heatmap: boolean;
  // Species whose creatures are hidden, chosen in the legend.
  hiddenSpecies?: ReadonlySet<string>;
}

export interface Scene {
  chunks: Chunk[];
  patches: PatchLayer;
  creatures: CreatureLayer;
  players: MarkerLayer<Player>;
  villages: MarkerLayer<Settlement>;
  homes: MarkerLayer<Home>;
}

export function emptyScene(): Scene {
  return {
    chunks: [],
    patches: new PatchLayer([]),
    creatures: new CreatureLayer([]),
    players: new MarkerLayer<Player>([], (p) => p),
    villages: new MarkerLayer<Settlement>([], villagePosition),
    homes: new MarkerLayer<Home>([], (h) => h),
  };
}

export const villagePosition = (v: Settlement) => ({ x: v.center_x, z: v.center_z });

// What lies under world point (x, z) within `radius` blocks, preferring a
// player, then a trader, a creature, a village, a home, and last the patch
// under the point. Hidden layers are not hit.
export function hitTest(scene: Scene, layers: SceneLayers, x: number, z: number, radius: number): Hit | null {
  const player = scene.players.nearest(x, z, radius);
  if (player) return { kind: "player", item: player };
  if (layers.traders) {
    const trader = scene.creatures.nearestTrader(x, z, radius);
    if (trader) return { kind: "trader", item: trader };
  }
  if (layers.creatures) {
    const creature = scene.creatures.nearestCreature(x, z, radius, layers.hiddenSpecies);
    if (creature) return { kind: "creature", item: creature };
  }
  const village = scene.villages.nearest(x, z, radius);
  if (village) return { kind: "village", item: village };
  if (layers.homes) {
    const home = scene.homes.nearest(x, z, radius);
    if (home) return { kind: "home", item: home };
  }
  if (layers.habitat || layers.heatmap) {
    const patch = scene.patches.at(x, z);
    if (patch) return { kind: "patch", item: patch };
  }
  return null;
}
