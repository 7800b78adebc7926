import { describe, expect, it } from "vitest";
import { boundsOf, clampZoom, MAX_ZOOM, MIN_ZOOM, View } from "./view";

function view(width = 800, height = 600): View {
  const v = new View();
  v.width = width;
  v.height = height;
  return v;
}

describe("View", () => {
  it("maps world to screen and back", () => {
    const v = view();
    v.centerOn(100, -50, 2);
    expect(v.toScreenX(100)).toBe(400);
    expect(v.toScreenY(-50)).toBe(300);
    expect(v.toScreenX(110)).toBe(420);
    expect(v.toWorldX(v.toScreenX(123.25))).toBeCloseTo(123.25);
    expect(v.toWorldZ(v.toScreenY(-7.5))).toBeCloseTo(-7.5);
  });

  it("keeps zoom between its limits, however often it zooms", () => {
    const v = view();
    for (let i = 0; i < 100; i++) v.zoomAt(2, 10, 10);
    expect(v.zoom).toBe(MAX_ZOOM);
    for (let i = 0; i < 100; i++) v.zoomAt(0.5, 10, 10);
    expect(v.zoom).toBe(MIN_ZOOM);
    expect(clampZoom(Number.NaN)).toBe(2);
    expect(clampZoom(Infinity)).toBe(2);
  });

  it("zooms about the point under the cursor", () => {
    const v = view();
    v.centerOn(0, 0, 1);
    const before = [v.toWorldX(100), v.toWorldZ(50)];
    v.zoomAt(3, 100, 50);
    expect(v.toWorldX(100)).toBeCloseTo(before[0]);
    expect(v.toWorldZ(50)).toBeCloseTo(before[1]);
  });

  it("fits bounds inside the padded view and clamps a tiny span", () => {
    const v = view(840, 640);
    v.fit({ minX: 0, minZ: 0, maxX: 380, maxZ: 100 }, 40);
    expect(v.zoom).toBeCloseTo(2);
    expect(v.centerX).toBe(190);
    v.fit({ minX: 5, minZ: 5, maxX: 5.0001, maxZ: 5 }, 40);
    expect(v.zoom).toBe(MAX_ZOOM);
  });

  it("bounds skip non-finite points", () => {
    expect(boundsOf([])).toBeNull();
    expect(boundsOf([{ x: Number.NaN, z: 0 }, { x: 1, z: 2 }, { x: -3, z: 5 }])).toEqual({
      minX: -3,
      minZ: 2,
      maxX: 1,
      maxZ: 5,
    });
  });
});
