// The map's camera: which world point lies at the canvas centre and how many
// pixels one block takes. World x runs right, world z runs down.

export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 50;
export const HOME_ZOOM = 2;

export interface Bounds {
  minX: number;
  minZ: number;
  maxX: number;
  maxZ: number;
}

export function clampZoom(zoom: number): number {
  if (!Number.isFinite(zoom)) return HOME_ZOOM;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

export class View {
  centerX = 0;
  centerZ = 0;
  zoom = HOME_ZOOM;
  width = 1;
  height = 1;

  toScreenX(x: number): number {
    return (x - this.centerX) * this.zoom + this.width / 2;
  }

  toScreenY(z: number): number {
    return (z - this.centerZ) * this.zoom + this.height / 2;
  }

  toWorldX(sx: number): number {
    return (sx - this.width / 2) / this.zoom + this.centerX;
  }

  toWorldZ(sy: number): number {
    return (sy - this.height / 2) / this.zoom + this.centerZ;
  }

  // The world rectangle on screen, widened by `marginPx` pixels each side.
  visibleBounds(marginPx = 0): Bounds {
    return {
      minX: this.toWorldX(-marginPx),
      minZ: this.toWorldZ(-marginPx),
      maxX: this.toWorldX(this.width + marginPx),
      maxZ: this.toWorldZ(this.height + marginPx),
    };
  }

  centerOn(x: number, z: number, zoom = this.zoom): void {
    if (Number.isFinite(x)) this.centerX = x;
    if (Number.isFinite(z)) this.centerZ = z;
    this.zoom = clampZoom(zoom);
  }

  panPixels(dx: number, dy: number): void {
    this.centerX -= dx / this.zoom;
    this.centerZ -= dy / this.zoom;
  }

  // Zooms by `factor`, keeping the world point under (sx, sy) in place.
  zoomAt(factor: number, sx: number, sy: number): void {
    const worldX = this.toWorldX(sx);
    const worldZ = this.toWorldZ(sy);
    this.zoom = clampZoom(this.zoom * factor);
    this.centerX = worldX - (sx - this.width / 2) / this.zoom;
    this.centerZ = worldZ - (sy - this.height / 2) / this.zoom;
  }

  // Centres on `bounds` and zooms so that they fill the view with
  // `paddingPx` pixels to spare; a single point gets zoom `pointZoom`.
  fit(bounds: Bounds, paddingPx = 40, pointZoom = HOME_ZOOM * 4): void {
    const spanX = bounds.maxX - bounds.minX;
    const spanZ = bounds.maxZ - bounds.minZ;
    const usableW = Math.max(1, this.width - 2 * paddingPx);
    const usableH = Math.max(1, this.height - 2 * paddingPx);
    const zoom = spanX <= 0 && spanZ <= 0 ? pointZoom : Math.min(usableW / Math.max(spanX, 1e-9), usableH / Math.max(spanZ, 1e-9));
    this.centerOn((bounds.minX + bounds.maxX) / 2, (bounds.minZ + bounds.maxZ) / 2, zoom);
  }
}

// The bounds of a set of points; null for none.
export function boundsOf(points: Iterable<{ x: number; z: number }>): Bounds | null {
  let bounds: Bounds | null = null;
  for (const p of points) {
    if (!Number.isFinite(p.x) || !Number.isFinite(p.z)) continue;
    if (bounds === null) bounds = { minX: p.x, minZ: p.z, maxX: p.x, maxZ: p.z };
    else {
      bounds.minX = Math.min(bounds.minX, p.x);
      bounds.minZ = Math.min(bounds.minZ, p.z);
      bounds.maxX = Math.max(bounds.maxX, p.x);
      bounds.maxZ = Math.max(bounds.maxZ, p.z);
    }
  }
  return bounds;
}
