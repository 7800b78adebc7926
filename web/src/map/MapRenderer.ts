// Draws the world map onto one canvas. Everything is culled against the
// visible rectangle first, so the cost follows what is on screen; creatures
// of one colour are drawn as one path.

import { abbreviateHabitat, traderLabel } from "../util/format";
import { habitatColor, heatColor } from "./colors";
import { CHUNK_SIZE, REGION_SIZE, villagePosition, type PatchShape, type Scene, type SceneLayers } from "./scene";
import type { Bounds, View } from "./view";

// Patch labels appear once a chunk is this many pixels wide.
const LABEL_CHUNK_PIXELS = 12;
// Grid lines are left out when they would lie closer than this.
const MIN_GRID_PIXELS = 8;

const intersects = (a: Bounds, b: Bounds) =>
  a.minX <= b.maxX && b.minX <= a.maxX && a.minZ <= b.maxZ && b.minZ <= a.maxZ;

const inside = (b: Bounds, x: number, z: number) => x >= b.minX && x <= b.maxX && z >= b.minZ && z <= b.maxZ;

// The colours of the map's ground, grid and labels for one theme.
export interface MapPalette {
  background: string;
  chunk: string;
  grid: string;
  spawn: string;
  labelHalo: string;
}

export const DARK_PALETTE: MapPalette = {
  background: "#10151c",
  chunk: "rgba(120, 170, 255, 0.08)",
  grid: "rgba(255, 255, 255, 0.07)",
  spawn: "rgba(255, 255, 255, 0.5)",
  labelHalo: "rgba(0, 0, 0, 0.75)",
};

export const LIGHT_PALETTE: MapPalette = {
  background: "#eef1ea",
  chunk: "rgba(40, 90, 200, 0.10)",
  grid: "rgba(0, 0, 0, 0.10)",
  spawn: "rgba(0, 0, 0, 0.55)",
  labelHalo: "rgba(0, 0, 0, 0.6)",
};

export interface FrameStats {
  // Milliseconds spent drawing the last frame.
  drawMs: number;
  // Creatures and traders drawn in the last frame (after culling).
  drawnCreatures: number;
}

// How far beyond the view, in pixels, the creature layer is painted ahead.
const DOT_CACHE_MARGIN_PX = 384;

interface DotCache {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
  layer: Scene["creatures"];
  hidden: ReadonlySet<string> | undefined;
  zoom: number;
  ratio: number;
  // The world point at the cache's top left corner, and its size in CSS
  // pixels.
  originX: number;
  originZ: number;
  width: number;
  height: number;
}

export class MapRenderer {
  private readonly ctx: CanvasRenderingContext2D;
  private dotCache: DotCache | null = null;
  readonly stats: FrameStats = { drawMs: 0, drawnCreatures: 0 };
  palette: MapPalette = DARK_PALETTE;

  constructor(private readonly canvas: HTMLCanvasElement) {
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("canvas 2d context unavailable");
    this.ctx = ctx;
  }

  // Matches the canvas's pixel size to its element size; true when changed.
  resize(view: View): boolean {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, this.canvas.clientWidth);
    const height = Math.max(1, this.canvas.clientHeight);
    view.width = width;
    view.height = height;
    const pixelW = Math.round(width * ratio);
    const pixelH = Math.round(height * ratio);
    if (this.canvas.width === pixelW && this.canvas.height === pixelH) return false;
    this.canvas.width = pixelW;
    this.canvas.height = pixelH;
    return true;
  }

  draw(scene: Scene, view: View, layers: SceneLayers, spawnX: number, spawnZ: number): void {
    const started = performance.now();
    const ctx = this.ctx;
    const ratio = this.canvas.width / Math.max(1, view.width);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.fillStyle = this.palette.background;
    ctx.fillRect(0, 0, view.width, view.height);

    const visible = view.visibleBounds(16);
    this.drawChunks(scene, view, visible);
    this.drawRegionGrid(view, visible);
    if (layers.habitat || layers.heatmap) this.drawPatches(scene, view, visible, layers);
    this.drawSpawn(view, spawnX, spawnZ);
    this.drawVillages(scene, view, visible);
    if (layers.homes) this.drawHomes(scene, view, visible);
    let drawn = 0;
    if (layers.creatures) drawn += this.drawCreatures(scene, view, visible, layers.hiddenSpecies);
    if (layers.traders) drawn += this.drawTraders(scene, view, visible);
    this.drawPlayers(scene, view, visible);
    this.stats.drawnCreatures = drawn;
    this.stats.drawMs = performance.now() - started;
  }

  private drawChunks(scene: Scene, view: View, visible: Bounds): void {
    const ctx = this.ctx;
    const size = CHUNK_SIZE * view.zoom;
    ctx.fillStyle = this.palette.chunk;
    ctx.beginPath();
    for (const chunk of scene.chunks) {
      const x = chunk.x * CHUNK_SIZE;
      const z = chunk.z * CHUNK_SIZE;
      if (x > visible.maxX || x + CHUNK_SIZE < visible.minX || z > visible.maxZ || z + CHUNK_SIZE < visible.minZ) continue;
      ctx.rect(view.toScreenX(x), view.toScreenY(z), size, size);
    }
    ctx.fill();
  }

  private drawRegionGrid(view: View, visible: Bounds): void {
    const pixels = REGION_SIZE * view.zoom;
    if (pixels < MIN_GRID_PIXELS) return;
    const ctx = this.ctx;
    ctx.strokeStyle = this.palette.grid;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let x = Math.floor(visible.minX / REGION_SIZE) * REGION_SIZE; x <= visible.maxX; x += REGION_SIZE) {
      const sx = Math.round(view.toScreenX(x)) + 0.5;
      ctx.moveTo(sx, 0);
      ctx.lineTo(sx, view.height);
    }
    for (let z = Math.floor(visible.minZ / REGION_SIZE) * REGION_SIZE; z <= visible.maxZ; z += REGION_SIZE) {
      const sy = Math.round(view.toScreenY(z)) + 0.5;
      ctx.moveTo(0, sy);
      ctx.lineTo(view.width, sy);
    }
    ctx.stroke();
  }

  private drawPatches(scene: Scene, view: View, visible: Bounds, layers: SceneLayers): void {
    const ctx = this.ctx;
    const size = CHUNK_SIZE * view.zoom;
    const onScreen: PatchShape[] = scene.patches.shapes.filter((shape) => intersects(shape.bounds, visible));
    const maxTotal = scene.patches.maxTotal;
    for (const shape of onScreen) {
      ctx.fillStyle = layers.heatmap
        ? heatColor(maxTotal > 0 ? shape.total / maxTotal : 0, 0.45)
        : habitatColor(shape.patch.habitat_type, 0.28);
      ctx.beginPath();
      for (const [cx, cz] of shape.chunks) {
        ctx.rect(view.toScreenX(cx * CHUNK_SIZE), view.toScreenY(cz * CHUNK_SIZE), size, size);
      }
      ctx.fill();
      if (layers.habitat) {
        ctx.strokeStyle = habitatColor(shape.patch.habitat_type, 0.9);
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        const e = shape.edges;
        for (let i = 0; i < e.length; i += 4) {
          ctx.moveTo(view.toScreenX(e[i]), view.toScreenY(e[i + 1]));
          ctx.lineTo(view.toScreenX(e[i + 2]), view.toScreenY(e[i + 3]));
        }
        ctx.stroke();
      }
    }
    if (layers.habitat) {
      ctx.lineWidth = 1.5;
      for (const link of scene.patches.links) {
        const linkBounds = {
          minX: Math.min(link.x1, link.x2),
          maxX: Math.max(link.x1, link.x2),
          minZ: Math.min(link.z1, link.z2),
          maxZ: Math.max(link.z1, link.z2),
        };
        if (!intersects(linkBounds, visible)) continue;
        const opacity = 0.15 + 0.75 * Math.min(1, Math.max(0, link.permeability || 0));
        ctx.strokeStyle = `rgba(255, 255, 255, ${opacity.toFixed(3)})`;
        ctx.beginPath();
        ctx.moveTo(view.toScreenX(link.x1), view.toScreenY(link.z1));
        ctx.lineTo(view.toScreenX(link.x2), view.toScreenY(link.z2));
        ctx.stroke();
      }
      if (size >= LABEL_CHUNK_PIXELS) {
        ctx.font = "11px system-ui, sans-serif";
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        for (const shape of onScreen) {
          const sx = view.toScreenX(shape.patch.center_x);
          const sy = view.toScreenY(shape.patch.center_z);
          this.label(abbreviateHabitat(shape.patch.habitat_type), sx, sy - 7, "#e8eef5");
          this.label(`pop ${Math.round(shape.total)}`, sx, sy + 7, "#c9d4e0");
        }
      }
    }
  }

  private drawSpawn(view: View, spawnX: number, spawnZ: number): void {
    const ctx = this.ctx;
    const sx = view.toScreenX(spawnX);
    const sy = view.toScreenY(spawnZ);
    ctx.strokeStyle = this.palette.spawn;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(sx - 6, sy);
    ctx.lineTo(sx + 6, sy);
    ctx.moveTo(sx, sy - 6);
    ctx.lineTo(sx, sy + 6);
    ctx.stroke();
  }

  private drawVillages(scene: Scene, view: View, visible: Bounds): void {
    const ctx = this.ctx;
    ctx.font = "12px system-ui, sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    for (const village of scene.villages.items) {
      const { x, z } = villagePosition(village);
      if (!inside(visible, x, z)) continue;
      const sx = view.toScreenX(x);
      const sy = view.toScreenY(z);
      ctx.fillStyle = "#e0a93b";
      ctx.strokeStyle = "#1a1206";
      ctx.lineWidth = 1.5;
      ctx.fillRect(sx - 6, sy - 6, 12, 12);
      ctx.strokeRect(sx - 6, sy - 6, 12, 12);
      this.label(village.village_name || village.village_id, sx, sy + 9, "#f3d9a4");
    }
  }

  private drawHomes(scene: Scene, view: View, visible: Bounds): void {
    const ctx = this.ctx;
    for (const home of scene.homes.items) {
      if (!inside(visible, home.x, home.z)) continue;
      const sx = view.toScreenX(home.x);
      const sy = view.toScreenY(home.z);
      ctx.globalAlpha = home.state === "abandoned" ? 0.35 : 1;
      ctx.fillStyle = "#b48cff";
      ctx.strokeStyle = "#1b1030";
      ctx.lineWidth = 1;
      ctx.beginPath();
      if (home.home_type === "nest" || home.home_type === "roost") {
        ctx.moveTo(sx, sy - 5);
        ctx.lineTo(sx + 5, sy + 4);
        ctx.lineTo(sx - 5, sy + 4);
        ctx.closePath();
      } else if (home.home_type === "burrow") {
        ctx.arc(sx, sy, 4.5, 0, Math.PI * 2);
      } else {
        ctx.rect(sx - 4, sy - 4, 8, 8);
      }
      ctx.fill();
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
  }

  // Creatures are painted into an off-screen canvas a margin larger than the
  // view and only copied while the view pans; the dots are painted again
  // when the snapshot, the zoom, the hidden species or the pixel ratio
  // change, or when a pan leaves the margin.
  private drawCreatures(scene: Scene, view: View, visible: Bounds, hidden?: ReadonlySet<string>): number {
    const layer = scene.creatures;
    const ratio = this.canvas.width / Math.max(1, view.width);
    let cache = this.dotCache;
    const stale =
      !cache ||
      cache.layer !== layer ||
      cache.hidden !== hidden ||
      cache.zoom !== view.zoom ||
      cache.ratio !== ratio ||
      view.toScreenX(cache.originX) > 0 ||
      view.toScreenY(cache.originZ) > 0 ||
      view.toScreenX(cache.originX) + cache.width < view.width ||
      view.toScreenY(cache.originZ) + cache.height < view.height;
    if (stale) cache = this.paintDots(layer, view, ratio, hidden);
    if (!cache) return 0;
    const ctx = this.ctx;
    const previousSmoothing = ctx.imageSmoothingEnabled;
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(
      cache.canvas,
      Math.round(view.toScreenX(cache.originX)),
      Math.round(view.toScreenY(cache.originZ)),
      cache.width,
      cache.height,
    );
    ctx.imageSmoothingEnabled = previousSmoothing;

    let drawn = 0;
    for (const group of layer.groups) {
      if (hidden?.has(group.speciesId)) continue;
      const p = group.points;
      for (let i = 0; i < p.length; i += 2) {
        const x = p[i];
        const z = p[i + 1];
        if (x >= visible.minX && x <= visible.maxX && z >= visible.minZ && z <= visible.maxZ) drawn++;
      }
    }
    return drawn;
  }

  private paintDots(layer: Scene["creatures"], view: View, ratio: number, hidden?: ReadonlySet<string>): DotCache | null {
    const margin = DOT_CACHE_MARGIN_PX;
    const width = Math.ceil(view.width + 2 * margin);
    const height = Math.ceil(view.height + 2 * margin);
    let cache = this.dotCache;
    if (!cache) {
      const canvas = document.createElement("canvas");
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      cache = { canvas, ctx, layer, hidden, zoom: 0, ratio: 0, originX: 0, originZ: 0, width: 0, height: 0 };
      this.dotCache = cache;
    }
    if (cache.canvas.width !== Math.round(width * ratio) || cache.canvas.height !== Math.round(height * ratio)) {
      cache.canvas.width = Math.round(width * ratio);
      cache.canvas.height = Math.round(height * ratio);
    }
    Object.assign(cache, {
      layer,
      hidden,
      zoom: view.zoom,
      ratio,
      originX: view.toWorldX(-margin),
      originZ: view.toWorldZ(-margin),
      width,
      height,
    });
    const ctx = cache.ctx;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const size = view.zoom >= 4 ? 6 : view.zoom >= 1 ? 5 : 4;
    const radius = size / 2;
    const zoom = view.zoom;
    const maxX = cache.originX + width / zoom;
    const maxZ = cache.originZ + height / zoom;
    for (const group of layer.groups) {
      if (hidden?.has(group.speciesId)) continue;
      const p = group.points;
      ctx.fillStyle = group.color;
      ctx.beginPath();
      for (let i = 0; i < p.length; i += 2) {
        const x = p[i];
        const z = p[i + 1];
        if (x < cache.originX || x > maxX || z < cache.originZ || z > maxZ) continue;
        // Whole pixels: aligned squares fill without anti-aliasing, which is
        // most of the cost with thousands of dots.
        ctx.rect(
          Math.round((x - cache.originX) * zoom - radius),
          Math.round((z - cache.originZ) * zoom - radius),
          size,
          size,
        );
      }
      ctx.fill();
    }
    return cache;
  }

  private drawTraders(scene: Scene, view: View, visible: Bounds): number {
    const ctx = this.ctx;
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    let drawn = 0;
    for (const trader of scene.creatures.traders) {
      if (!inside(visible, trader.x, trader.z)) continue;
      const sx = view.toScreenX(trader.x);
      const sy = view.toScreenY(trader.z);
      this.diamond(sx, sy, 6, "#3fd1c2", "#062622");
      this.label(traderLabel(trader.vs_code), sx, sy + 8, "#aef3ea");
      drawn++;
    }
    return drawn;
  }

  private drawPlayers(scene: Scene, view: View, visible: Bounds): void {
    const ctx = this.ctx;
    ctx.font = "bold 12px system-ui, sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    for (const player of scene.players.items) {
      if (!inside(visible, player.x, player.z)) continue;
      const sx = view.toScreenX(player.x);
      const sy = view.toScreenY(player.z);
      this.diamond(sx, sy, 8, "#ffffff", "#d9363e");
      this.label(player.name, sx, sy + 10, "#ffffff");
    }
  }

  private diamond(sx: number, sy: number, r: number, fill: string, stroke: string): void {
    const ctx = this.ctx;
    ctx.fillStyle = fill;
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(sx, sy - r);
    ctx.lineTo(sx + r, sy);
    ctx.lineTo(sx, sy + r);
    ctx.lineTo(sx - r, sy);
    ctx.closePath();
    ctx.fill();
    ctx.stroke();
  }

  private label(text: string, sx: number, sy: number, color: string): void {
    const ctx = this.ctx;
    ctx.lineWidth = 3;
    ctx.strokeStyle = this.palette.labelHalo;
    ctx.strokeText(text, sx, sy);
    ctx.fillStyle = color;
    ctx.fillText(text, sx, sy);
  }
}
