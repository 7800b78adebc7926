import { describe, expect, it } from "vitest";
import { SpatialGrid } from "./SpatialGrid";

// A seeded generator so that a failure can be replayed.
function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

describe("SpatialGrid", () => {
  it("finds the same nearest item as a scan of every item", () => {
    const next = random(7);
    const items = Array.from({ length: 3000 }, (_, id) => ({ id, x: next() * 4000 - 2000, z: next() * 4000 - 2000 }));
    const grid = new SpatialGrid<(typeof items)[number]>(32);
    items.forEach((item) => grid.insert(item));
    for (let i = 0; i < 500; i++) {
      const x = next() * 4400 - 2200;
      const z = next() * 4400 - 2200;
      const radius = next() * 150;
      let best: (typeof items)[number] | null = null;
      let bestDistance = radius * radius;
      for (const item of items) {
        const d = (item.x - x) ** 2 + (item.z - z) ** 2;
        if (d <= bestDistance) {
          bestDistance = d;
          best = item;
        }
      }
      const found = grid.nearest(x, z, radius);
      if (best === null) expect(found).toBeNull();
      else expect((found!.x - x) ** 2 + (found!.z - z) ** 2).toBeCloseTo(bestDistance);
    }
  });

  it("handles negative and far coordinates and refuses non-finite ones", () => {
    const grid = new SpatialGrid<{ x: number; z: number }>(32);
    grid.insert({ x: -0.5, z: -0.5 });
    grid.insert({ x: 1_000_000.25, z: -1_000_000.75 });
    grid.insert({ x: Number.NaN, z: 0 });
    grid.insert({ x: 0, z: Infinity });
    expect(grid.size).toBe(2);
    expect(grid.nearest(0.2, 0.2, 1)).toEqual({ x: -0.5, z: -0.5 });
    expect(grid.nearest(1_000_000, -1_000_000, 2)).toEqual({ x: 1_000_000.25, z: -1_000_000.75 });
    expect(grid.nearest(Number.NaN, 0, 10)).toBeNull();
    expect(grid.nearest(0, 0, Number.NaN)).toBeNull();
  });
});
