// The map's state outside the component tree: the camera, the scene built
// from the latest answers, the visible layers and the renderer. Draws at
// most once per animation frame, and only after something changed.

import type { LiveSnapshot } from "../api/liveSnapshot";
import type { Chunk, Home, Patch, Player, Settlement } from "../api/types";
import { DARK_PALETTE, LIGHT_PALETTE, MapRenderer, type MapPalette } from "./MapRenderer";
import {
  CreatureLayer,
  emptyScene,
  hitTest,
  MarkerLayer,
  PatchLayer,
  TRADER_SPECIES,
  villagePosition,
  type Hit,
  type Scene,
  type SceneLayers,
} from "./scene";
import type { FollowTarget, UrlView } from "./urlState";
import { boundsOf, HOME_ZOOM, View, type Bounds } from "./view";

// How far from the cursor, in pixels, hovering still finds a marker.
export const PICK_RADIUS_PX = 10;

export interface LayerCounts {
  creatures: number;
  traders: number;
  homes: number;
  habitat: number;
  heatmap: number;
  villages: number;
  players: number;
}

export const DEFAULT_LAYERS: SceneLayers = {
  creatures: true,
  traders: true,
  homes: true,
  habitat: true,
  heatmap: false,
};

export class MapController {
  readonly view = new View();
  readonly scene: Scene = emptyScene();
  layers: SceneLayers;
  spawnX = 0;
  spawnZ = 0;
  // What the view keeps centred across snapshots; null when nothing.
  following: FollowTarget | null;
  private spawnKnown = false;
  private readonly initial: UrlView;
  private renderer: MapRenderer | null = null;
  private palette: MapPalette = DARK_PALETTE;
  private canvas: HTMLCanvasElement | null = null;
  private frame = 0;
  private readonly viewListeners = new Set<() => void>();
  private readonly sceneListeners = new Set<() => void>();

  // `initial`: a view read from the page address, applied once the spawn
  // point is known (its x and z are relative to it).
  constructor(initial: UrlView = {}) {
    this.initial = initial;
    this.layers = { ...(initial.layers ?? DEFAULT_LAYERS) };
    this.following = initial.follow ?? null;
  }

  get ready(): boolean {
    return this.spawnKnown;
  }

  attach(canvas: HTMLCanvasElement): void {
    this.canvas = canvas;
    this.renderer = new MapRenderer(canvas);
    this.renderer.palette = this.palette;
    this.renderer.resize(this.view);
    this.requestDraw();
  }

  detach(): void {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.renderer = null;
    this.canvas = null;
  }

  // Called when the canvas element changed size.
  resized(): void {
    if (this.renderer) this.renderer.resize(this.view);
    this.requestDraw();
  }

  // Told after every camera change (for the coordinate readout).
  onViewChange(listener: () => void): () => void {
    this.viewListeners.add(listener);
    return () => this.viewListeners.delete(listener);
  }

  // Told after new data replaced a part of the scene.
  onSceneChange(listener: () => void): () => void {
    this.sceneListeners.add(listener);
    return () => this.sceneListeners.delete(listener);
  }

  private sceneChanged(): void {
    this.sceneListeners.forEach((listener) => listener());
    this.requestDraw();
  }

  viewChanged(): void {
    this.viewListeners.forEach((listener) => listener());
    this.requestDraw();
  }

  requestDraw(): void {
    if (this.frame || !this.renderer) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.drawNow();
    });
  }

  drawNow(): void {
    if (!this.renderer || !this.canvas) return;
    this.renderer.draw(this.scene, this.view, this.layers, this.spawnX, this.spawnZ);
    this.canvas.dataset.drawnCreatures = String(this.renderer.stats.drawnCreatures);
    this.canvas.dataset.drawMs = this.renderer.stats.drawMs.toFixed(2);
  }

  // The first spawn point known centres the view on it.
  setSpawn(x: number, z: number): void {
    if (!Number.isFinite(x) || !Number.isFinite(z)) return;
    const changed = x !== this.spawnX || z !== this.spawnZ;
    this.spawnX = x;
    this.spawnZ = z;
    if (!this.spawnKnown) {
      this.spawnKnown = true;
      const { x: dx, z: dz, zoom } = this.initial;
      if (dx !== undefined && dz !== undefined) this.view.centerOn(x + dx, z + dz, zoom ?? this.view.zoom);
      else this.view.centerOn(x, z, zoom ?? this.view.zoom);
      this.keepFollowing();
      this.viewChanged();
    } else if (changed) {
      this.requestDraw();
    }
  }

  setTheme(theme: "dark" | "light"): void {
    this.palette = theme === "light" ? LIGHT_PALETTE : DARK_PALETTE;
    if (this.renderer) this.renderer.palette = this.palette;
    this.requestDraw();
  }

  setLayers(layers: SceneLayers): void {
    this.layers = layers;
    this.requestDraw();
  }

  setEntities(snapshot: LiveSnapshot): void {
    this.scene.creatures = new CreatureLayer(snapshot);
    if (this.following?.kind === "creature" && this.keepFollowing()) this.viewChanged();
    this.sceneChanged();
  }

  // Starts or stops following; a target that is present is centred at once.
  setFollow(target: FollowTarget | null): void {
    this.following = target;
    this.keepFollowing();
    this.viewChanged();
  }

  // The followed creature or player's position, if it is present.
  followedPosition(): { x: number; z: number } | null {
    const target = this.following;
    if (!target) return null;
    if (target.kind === "creature") {
      const found = this.scene.creatures.byUuid(target.uuid);
      return found ? { x: found.x, z: found.z } : null;
    }
    const player = this.scene.players.items.find((p) => p.uid === target.uid);
    return player ? { x: player.x, z: player.z } : null;
  }

  // Centres on the followed target; false when there is none on the map.
  private keepFollowing(): boolean {
    const position = this.followedPosition();
    if (!position || !this.spawnKnown) return false;
    this.view.centerOn(position.x, position.z);
    return true;
  }

  setPatches(patches: Patch[]): void {
    this.scene.patches = new PatchLayer(patches);
    this.sceneChanged();
  }

  setChunks(chunks: Chunk[]): void {
    this.scene.chunks = chunks;
    this.requestDraw();
  }

  setPlayers(players: Player[]): void {
    this.scene.players = new MarkerLayer(players, (p) => p);
    if (this.following?.kind === "player" && this.keepFollowing()) this.viewChanged();
    this.sceneChanged();
  }

  setVillages(villages: Settlement[]): void {
    this.scene.villages = new MarkerLayer(villages, villagePosition);
    this.sceneChanged();
  }

  setHomes(homes: Home[]): void {
    this.scene.homes = new MarkerLayer(homes, (h) => h);
    this.sceneChanged();
  }

  // Back to the spawn point at zoom 2.
  home(): void {
    this.following = null;
    this.view.centerOn(this.spawnX, this.spawnZ, HOME_ZOOM);
    this.viewChanged();
  }

  centerOn(x: number, z: number): void {
    this.following = null;
    this.view.centerOn(x, z);
    this.viewChanged();
  }

  // Fits every live entity, or those of one species; nothing to fit leaves
  // the view as it is.
  fit(speciesId?: string): void {
    const bounds = boundsOf(this.scene.creatures.positions(speciesId));
    if (!bounds) return;
    this.following = null;
    this.view.fit(bounds);
    this.viewChanged();
  }

  // A pan by the user stops following.
  // Fits a world rectangle.
  fitBounds(bounds: Bounds): void {
    this.following = null;
    this.view.fit(bounds);
    this.viewChanged();
  }

  panPixels(dx: number, dy: number): void {
    this.view.panPixels(dx, dy);
    this.following = null;
    this.viewChanged();
  }

  // Zooms about (sx, sy), or about the centre while following.
  zoomAt(factor: number, sx: number, sy: number): void {
    if (this.following) this.view.zoomAt(factor, this.view.width / 2, this.view.height / 2);
    else this.view.zoomAt(factor, sx, sy);
    this.viewChanged();
  }

  // The same thing as `hit` in the current scene (a creature by its uuid, a
  // patch by its id, ...), with its current data; null when it is gone.
  refresh(hit: Hit): Hit | null {
    const scene = this.scene;
    switch (hit.kind) {
      case "creature":
      case "trader": {
        const item = scene.creatures.byUuid(hit.item.uuid);
        return item ? { kind: hit.kind, item } : null;
      }
      case "player": {
        const item = scene.players.items.find((p) => p.uid === hit.item.uid);
        return item ? { kind: "player", item } : null;
      }
      case "village": {
        const item = scene.villages.items.find((v) => v.village_id === hit.item.village_id);
        return item ? { kind: "village", item } : null;
      }
      case "home": {
        const item = scene.homes.items.find((h) => h.owner_uuid === hit.item.owner_uuid);
        return item ? { kind: "home", item } : null;
      }
      case "patch": {
        const item = scene.patches.shapes.find((p) => p.patch.id === hit.item.patch.id);
        return item ? { kind: "patch", item } : null;
      }
    }
  }

  // What lies under the canvas point (sx, sy).
  hitAt(sx: number, sy: number): Hit | null {
    const x = this.view.toWorldX(sx);
    const z = this.view.toWorldZ(sy);
    return hitTest(this.scene, this.layers, x, z, PICK_RADIUS_PX / this.view.zoom);
  }

  // What each layer holds now, for the legend.
  layerCounts(): LayerCounts {
    return {
      creatures: this.scene.creatures.placed - this.scene.creatures.traders.length,
      traders: this.scene.creatures.traders.length,
      homes: this.scene.homes.items.length,
      habitat: this.scene.patches.shapes.length,
      heatmap: this.scene.patches.shapes.length,
      villages: this.scene.villages.items.length,
      players: this.scene.players.items.length,
    };
  }

  // Live creature counts per species (traders apart), largest first.
  speciesCounts(): [string, number][] {
    return [...this.scene.creatures.countBySpecies.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
  }
}

export { TRADER_SPECIES };
