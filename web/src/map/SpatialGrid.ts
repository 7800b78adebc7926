// A uniform grid over world x/z for finding the items near a point without
// looking at every item.

export interface Located {
  x: number;
  z: number;
}

export class SpatialGrid<T extends Located> {
  private readonly cells = new Map<number, T[]>();
  private count = 0;

  constructor(private readonly cellSize: number) {}

  get size(): number {
    return this.count;
  }

  private static key(cellX: number, cellZ: number): number {
    // Exact for cell indexes within ±2^21, far beyond any world.
    return cellX * 4194304 + cellZ;
  }

  // Items at non-finite positions are not stored.
  insert(item: T): void {
    if (!Number.isFinite(item.x) || !Number.isFinite(item.z)) return;
    const key = SpatialGrid.key(Math.floor(item.x / this.cellSize), Math.floor(item.z / this.cellSize));
    const cell = this.cells.get(key);
    if (cell) cell.push(item);
    else this.cells.set(key, [item]);
    this.count++;
  }

  clear(): void {
    this.cells.clear();
    this.count = 0;
  }

  // The item closest to (x, z) no farther than `radius`, or null; with
  // `accept`, only items it accepts count.
  nearest(x: number, z: number, radius: number, accept?: (item: T) => boolean): T | null {
    if (!Number.isFinite(x) || !Number.isFinite(z) || !(radius >= 0)) return null;
    // Never scan more than 41 × 41 cells: a wider radius is cut to that.
    const span = Math.min(20, Math.ceil(radius / this.cellSize));
    const centerX = Math.floor(x / this.cellSize);
    const centerZ = Math.floor(z / this.cellSize);
    let best: T | null = null;
    let bestDistance = radius * radius;
    for (let cx = centerX - span; cx <= centerX + span; cx++) {
      for (let cz = centerZ - span; cz <= centerZ + span; cz++) {
        const cell = this.cells.get(SpatialGrid.key(cx, cz));
        if (!cell) continue;
        for (const item of cell) {
          const dx = item.x - x;
          const dz = item.z - z;
          const distance = dx * dx + dz * dz;
          if (distance <= bestDistance && (!accept || accept(item))) {
            bestDistance = distance;
            best = item;
          }
        }
      }
    }
    return best;
  }
}
