// The map's view as query parameters of the page address, so that a reload
// or a shared link shows the same view: x and z relative to the spawn point,
// zoom, the visible layers, and what the view follows.

import type { SceneLayers } from "./scene";
import { clampZoom } from "./view";

export type FollowTarget = { kind: "creature"; uuid: string } | { kind: "player"; uid: string };

export interface UrlView {
  x?: number;
  z?: number;
  zoom?: number;
  layers?: SceneLayers;
  follow?: FollowTarget;
}

const LAYER_NAMES: (keyof SceneLayers)[] = ["creatures", "traders", "homes", "habitat", "heatmap"];

function finite(text: string | null): number | undefined {
  if (text === null || text.trim() === "") return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

// Reads the view from a query string; absent or malformed values are left
// out, and unknown layer names are ignored.
export function parseUrlView(search: string): UrlView {
  const params = new URLSearchParams(search);
  const view: UrlView = {};
  const x = finite(params.get("x"));
  const z = finite(params.get("z"));
  if (x !== undefined && z !== undefined) {
    view.x = x;
    view.z = z;
  }
  const zoom = finite(params.get("zoom"));
  if (zoom !== undefined && zoom > 0) view.zoom = clampZoom(zoom);
  const layers = params.get("layers");
  if (layers !== null) {
    const on = new Set(layers.split(",").filter(Boolean));
    view.layers = Object.fromEntries(LAYER_NAMES.map((name) => [name, on.has(name)])) as unknown as SceneLayers;
  }
  const follow = params.get("follow");
  if (follow) {
    if (follow.startsWith("player:") && follow.length > 7) view.follow = { kind: "player", uid: follow.slice(7) };
    else if (!follow.startsWith("player:")) view.follow = { kind: "creature", uuid: follow };
  }
  return view;
}

// Writes the view as a query string (without "?"); coordinates are rounded
// to whole blocks and zoom to three significant digits.
export function formatUrlView(view: Required<Pick<UrlView, "x" | "z" | "zoom" | "layers">> & { follow?: FollowTarget }): string {
  const params = new URLSearchParams();
  params.set("x", String(Math.round(view.x)));
  params.set("z", String(Math.round(view.z)));
  params.set("zoom", String(Number(view.zoom.toPrecision(3))));
  params.set("layers", LAYER_NAMES.filter((name) => view.layers[name]).join(","));
  if (view.follow) params.set("follow", view.follow.kind === "player" ? `player:${view.follow.uid}` : view.follow.uuid);
  return params.toString();
}
