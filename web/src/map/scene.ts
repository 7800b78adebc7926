// What the map draws, built from the server's answers once per change rather
// than once per frame: patch outlines, neighbour links, creatures grouped by
// colour, and the hover grids.

import { LiveSnapshot } from "../api/liveSnapshot";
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

// The live creatures: traders apart, the others grouped by species so that
// each colour is one fill. The hover grid and the uuid index are built on
// first use, not with every snapshot.
export class CreatureLayer {
  readonly groups: CreatureGroup[] = [];
  readonly traders: EntitySnapshot[] = [];
  readonly countBySpecies = new Map<string, number>();
  // Creatures (traders included) with a finite position.
  readonly placed: number;
  private creatureGrid: SpatialGrid<Pick<number>> | null = null;
  private traderGrid: SpatialGrid<Pick<EntitySnapshot>> | null = null;
  private uuidIndex: Map<string, number> | null = null;

  constructor(readonly snapshot: LiveSnapshot) {
    const c = snapshot.columns;
    const traderSpecies = c.speciesIds.indexOf(TRADER_SPECIES);
    const perSpecies = new Uint32Array(c.speciesIds.length);
    let placed = 0;
    for (let i = 0; i < c.count; i++) {
      if (!Number.isFinite(c.x[i]) || !Number.isFinite(c.z[i])) continue;
      placed++;
      if (c.speciesOf[i] === traderSpecies) this.traders.push(snapshot.entity(i));
      else perSpecies[c.speciesOf[i]]++;
    }
    this.placed = placed;
    const points = Array.from(perSpecies, (n) => new Float64Array(n * 2));
    const filled = new Uint32Array(c.speciesIds.length);
    for (let i = 0; i < c.count; i++) {
      const species = c.speciesOf[i];
      if (species === traderSpecies || !Number.isFinite(c.x[i]) || !Number.isFinite(c.z[i])) continue;
      const at = filled[species]++ * 2;
      points[species][at] = c.x[i];
      points[species][at + 1] = c.z[i];
    }
    c.speciesIds.forEach((species, index) => {
      if (index === traderSpecies || perSpecies[index] === 0) return;
      this.countBySpecies.set(species, perSpecies[index]);
      this.groups.push({ speciesId: species, color: speciesColor(species), points: points[index] });
    });
  }

  // The creature with this uuid, or undefined.
  byUuid(uuid: string): EntitySnapshot | undefined {
    if (!this.uuidIndex) {
      this.uuidIndex = new Map();
      const c = this.snapshot.columns;
      for (let i = 0; i < c.count; i++) {
        if (Number.isFinite(c.x[i]) && Number.isFinite(c.z[i])) this.uuidIndex.set(c.uuids[i], i);
      }
    }
    const index = this.uuidIndex.get(uuid);
    return index === undefined ? undefined : this.snapshot.entity(index);
  }

  // The nearest creature not of a hidden species.
  nearestCreature(x: number, z: number, radius: number, hidden?: ReadonlySet<string>): EntitySnapshot | null {
    if (!this.creatureGrid) {
      this.creatureGrid = new SpatialGrid<Pick<number>>(GRID_CELL);
      const c = this.snapshot.columns;
      for (let i = 0; i < c.count; i++) {
        if (this.snapshot.speciesId(i) !== TRADER_SPECIES) this.creatureGrid.insert({ x: c.x[i], z: c.z[i], item: i });
      }
    }
    const accept =
      hidden && hidden.size > 0 ? (p: Pick<number>) => !hidden.has(this.snapshot.speciesId(p.item)) : undefined;
    const found = this.creatureGrid.nearest(x, z, radius, accept);
    return found ? this.snapshot.entity(found.item) : null;
  }

  nearestTrader(x: number, z: number, radius: number): EntitySnapshot | null {
    if (!this.traderGrid) {
      this.traderGrid = new SpatialGrid<Pick<EntitySnapshot>>(GRID_CELL);
      for (const t of this.traders) this.traderGrid.insert({ x: t.x, z: t.z, item: t });
    }
    return this.traderGrid.nearest(x, z, radius)?.item ?? null;
  }

  // The positions of every placed creature, or of one species.
  positions(speciesId?: string): { x: number; z: number }[] {
    const c = this.snapshot.columns;
    const out: { x: number; z: number }[] = [];
    for (let i = 0; i < c.count; i++) {
      if (speciesId !== undefined && this.snapshot.speciesId(i) !== speciesId) continue;
      out.push({ x: c.x[i], z: c.z[i] });
    }
    return out;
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
    creatures: new CreatureLayer(LiveSnapshot.fromEntities([])),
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
