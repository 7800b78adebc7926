import { describe, expect, it } from "vitest";
import type { Patch, Settlement } from "../api/types";
import { searchMap } from "./search";

const patch = (id: string, habitat_type: string) => ({ id, habitat_type }) as Patch;
const village = (village_id: string, village_name: string) => ({ village_id, village_name }) as Settlement;
const data = {
  players: [{ uid: "u-1", name: "Ann", x: 0, y: 0, z: 0, game_mode: "survival" }],
  species: ["fern:deer", "fern:wolf", "annelid:worm"],
  patches: [patch("patch-0001", "temperate-moderate-forest"), patch("patch-0012", "cold-dry-grassland")],
  villages: [village("v-oak", "Oakby"), village("v-ann", "Annaford")],
};

describe("searchMap", () => {
  it("reads two numbers as coordinates", () => {
    for (const query of ["120 -40", "120,-40", " 120 , -40 ", "120.5 -40"]) {
      const [first] = searchMap(query, data);
      expect(first.kind).toBe("coordinates");
    }
    expect(searchMap("120 -40", data)[0]).toMatchObject({ x: 120, z: -40 });
    expect(searchMap("120", data).some((r) => r.kind === "coordinates")).toBe(false);
    expect(searchMap("1 2 3", data).some((r) => r.kind === "coordinates")).toBe(false);
  });

  it("puts exact and prefix matches before other matches", () => {
    expect(searchMap("ann", data).map((r) => r.label)).toEqual(["Ann", "annelid:worm", "Annaford"]);
    expect(searchMap("deer", data).map((r) => r.kind)).toEqual(["species"]);
    expect(searchMap("patch-0012", data).map((r) => r.label)).toEqual(["patch-0012 (cold-dry-grassland)"]);
    expect(searchMap("forest", data).map((r) => r.kind)).toEqual(["patch"]);
    expect(searchMap("v-oak", data).map((r) => r.label)).toEqual(["Oakby"]);
  });

  it("finds nothing for an empty query and honours the limit", () => {
    expect(searchMap("   ", data)).toEqual([]);
    expect(searchMap("a", data, 2)).toHaveLength(2);
  });
});
