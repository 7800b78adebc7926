import { describe, expect, it } from "vitest";
import { formatUrlView, parseUrlView } from "./urlState";

const layers = { creatures: true, traders: false, homes: true, habitat: true, heatmap: false };

describe("URL view", () => {
  it("reads back what it writes", () => {
    const text = formatUrlView({ x: -120.4, z: 33.6, zoom: 2.34567, layers, follow: { kind: "creature", uuid: "c-1" } });
    expect(text).toBe("x=-120&z=34&zoom=2.35&layers=creatures%2Chomes%2Chabitat&follow=c-1");
    expect(parseUrlView("?" + text)).toEqual({ x: -120, z: 34, zoom: 2.35, layers, follow: { kind: "creature", uuid: "c-1" } });
    const player = formatUrlView({ x: 0, z: 0, zoom: 50, layers, follow: { kind: "player", uid: "u 1" } });
    expect(parseUrlView(player).follow).toEqual({ kind: "player", uid: "u 1" });
  });

  it.each([
    ["", {}],
    ["?x=5", {}],
    ["?x=abc&z=1", {}],
    ["?x=1&z=2&zoom=0", { x: 1, z: 2 }],
    ["?x=1&z=2&zoom=1e9", { x: 1, z: 2, zoom: 50 }],
    ["?zoom=0.001", { zoom: 0.05 }],
    ["?layers=", { layers: { creatures: false, traders: false, homes: false, habitat: false, heatmap: false } }],
    ["?layers=heatmap,bogus", { layers: { creatures: false, traders: false, homes: false, habitat: false, heatmap: true } }],
    ["?follow=player:", {}],
  ])("%s reads as %o", (search, expected) => {
    expect(parseUrlView(search)).toEqual(expected);
  });
});
