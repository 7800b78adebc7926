import { describe, expect, it } from "vitest";
import { LiveSnapshot } from "../api/liveSnapshot";
import type { EntitySnapshot, Patch } from "../api/types";
import {
  CreatureLayer as ColumnLayer, emptyScene, hitTest, MarkerLayer, PatchLayer, TRADER_SPECIES, villagePosition } from "./scene";

const entity = (uuid: string, species_id: string, x: number, z: number, vs_code = "game:" + species_id): EntitySnapshot => ({
  uuid,
  species_id,
  x,
  y: 64,
  z,
  vs_code,
  sim_state: "idle",
});

const patch = (id: string, chunks: [number, number][], populations: Record<string, number>, neighbors: Patch["neighbors"] = []): Patch => ({
  id,
  habitat_type: "temperate-moderate-forest",
  chunk_count: chunks.length,
  chunks,
  populations,
  carrying_caps: {},
  neighbors,
  center_x: 0,
  center_z: 0,
});

// Creature layers built from entity lists, as the feed sends them.
class CreatureLayer extends ColumnLayer {
  constructor(entities: EntitySnapshot[]) {
    super(LiveSnapshot.fromEntities(entities));
  }
}

const allLayers = { creatures: true, traders: true, homes: true, habitat: true, heatmap: false };

describe("PatchLayer", () => {
  it("outlines only the outer edges of a patch", () => {
    // An L of three chunks has 8 outer edges.
    const layer = new PatchLayer([patch("patch-0001", [[0, 0], [1, 0], [0, 1]], { deer: 3 })]);
    expect(layer.shapes[0].edges.length / 4).toBe(8);
    expect(layer.shapes[0].bounds).toEqual({ minX: 0, minZ: 0, maxX: 64, maxZ: 64 });
    expect(layer.at(40, 10)?.patch.id).toBe("patch-0001");
    expect(layer.at(40, 40)).toBeNull();
    expect(layer.at(-1, 0)).toBeNull();
  });

  it("links each pair of populated neighbours once", () => {
    const link = (patch_id: string) => ({ patch_id, border_length: 1, permeability: 0.5 });
    const layer = new PatchLayer([
      patch("patch-0001", [[0, 0]], { deer: 1 }, [link("patch-0002"), link("patch-0003")]),
      patch("patch-0002", [[1, 0]], { deer: 2 }, [link("patch-0001")]),
      patch("patch-0003", [[2, 0]], {}, [link("patch-0001")]),
      patch("patch-0004", [[3, 0]], { deer: 9 }, [link("patch-0099")]),
    ]);
    expect(layer.links).toHaveLength(1);
    expect(layer.maxTotal).toBe(9);
  });
});

describe("hitTest", () => {
  it("prefers player, trader, creature, village, home, then patch", () => {
    const scene = emptyScene();
    scene.patches = new PatchLayer([patch("patch-0001", [[0, 0]], { deer: 1 })]);
    const expectKind = (kind: string) => expect(hitTest(scene, allLayers, 10, 10, 5)?.kind).toBe(kind);
    expectKind("patch");
    scene.homes = new MarkerLayer([{ owner_uuid: "o", x: 11, y: 0, z: 10, home_type: "nest", state: "active" }], (h) => h);
    expectKind("home");
    scene.villages = new MarkerLayer(
      [
        {
          village_id: "v1",
          village_name: "Oakby",
          village_type: "",
          biome: "",
          center_x: 12,
          center_y: 0,
          center_z: 10,
          village_radius: 20,
          created_game_time: 0,
          villager_count: 0,
        },
      ],
      villagePosition,
    );
    expectKind("village");
    scene.creatures = new CreatureLayer([entity("c1", "deer", 9, 10)]);
    expectKind("creature");
    scene.creatures = new CreatureLayer([entity("c1", "deer", 9, 10), entity("t1", TRADER_SPECIES, 13, 10)]);
    expectKind("trader");
    scene.players = new MarkerLayer([{ uid: "p", name: "Ann", x: 14, y: 0, z: 10, game_mode: "survival" }], (p) => p);
    expectKind("player");
  });

  it("does not hit hidden layers and picks the nearest of a kind", () => {
    const scene = emptyScene();
    scene.creatures = new CreatureLayer([entity("far", "deer", 14, 10), entity("near", "deer", 11, 10)]);
    const hit = hitTest(scene, allLayers, 10, 10, 5);
    expect(hit?.kind === "creature" && hit.item.uuid).toBe("near");
    expect(hitTest(scene, { ...allLayers, creatures: false }, 10, 10, 5)).toBeNull();
  });
});

describe("CreatureLayer", () => {
  it("counts species apart from traders and skips creatures without a position", () => {
    const layer = new CreatureLayer([
      entity("a", "deer", 0, 0),
      entity("b", "deer", 1, 1),
      entity("c", "wolf", 2, 2),
      entity("d", TRADER_SPECIES, 3, 3),
      entity("e", "wolf", Number.NaN, 3),
    ]);
    expect([...layer.countBySpecies]).toEqual([
      ["deer", 2],
      ["wolf", 1],
    ]);
    expect(layer.traders).toHaveLength(1);
    expect(layer.groups.map((g) => g.points.length / 2)).toEqual([2, 1]);
  });
});

describe("hidden species", () => {
  it("are not hit, and a visible creature behind them still is", () => {
    const scene = emptyScene();
    scene.creatures = new CreatureLayer([entity("d", "deer", 10, 10), entity("w", "wolf", 13, 10)]);
    const hit = hitTest(scene, { ...allLayers, hiddenSpecies: new Set(["deer"]) }, 10, 10, 5);
    expect(hit?.kind === "creature" && hit.item.uuid).toBe("w");
  });
});
