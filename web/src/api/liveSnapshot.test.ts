import { describe, expect, it } from "vitest";
import { LiveSnapshot, parseColumns } from "./liveSnapshot";

describe("live snapshot columns", () => {
  it("keep every creature's fields and share repeated texts", () => {
    const message = JSON.stringify([
      { uuid: "a", species_id: "deer", x: 1, y: 2, z: 3, vs_code: "game:deer", sim_state: "idle" },
      { uuid: "b", species_id: "wolf", x: -1.5, y: 0, z: 7, vs_code: "game:wolf", sim_state: "idle" },
      { uuid: "c", species_id: "deer", x: 4, y: 5, z: 6, vs_code: "game:deer", sim_state: "fleeing" },
    ]);
    const columns = parseColumns(message)!;
    expect(columns.count).toBe(3);
    expect(columns.speciesIds).toEqual(["deer", "wolf"]);
    expect(columns.states).toEqual(["idle", "fleeing"]);
    const snapshot = new LiveSnapshot(columns);
    expect(snapshot.entity(1)).toEqual({
      uuid: "b",
      species_id: "wolf",
      x: -1.5,
      y: 0,
      z: 7,
      vs_code: "game:wolf",
      sim_state: "idle",
    });
    expect(snapshot.speciesId(2)).toBe("deer");
  });

  it("skips records that are not objects and reads missing numbers as NaN", () => {
    const columns = parseColumns('[1, null, {"uuid":"a"}]')!;
    expect(columns.count).toBe(1);
    expect(Number.isNaN(columns.x[0])).toBe(true);
    expect(new LiveSnapshot(columns).entity(0).species_id).toBe("");
  });

  it("refuses messages that are not arrays", () => {
    expect(parseColumns("{}")).toBeNull();
    expect(parseColumns("nope")).toBeNull();
    expect(parseColumns("[]")!.count).toBe(0);
  });
});
