import { describe, expect, it } from "vitest";
import type { Status } from "../api/types";
import { abbreviateHabitat, formatWorldTime, teleportCommand, totalPopulation, traderLabel } from "./format";

const status = (cal_month: number, cal_day: number, cal_year: number, cal_hour: number): Status => ({
  cal_day,
  cal_hour,
  cal_month,
  cal_year,
  chunk_count: 0,
  entity_count: 0,
  event_count: 0,
  home_count: 0,
  patch_count: 0,
  player_count: 0,
  region_count: 0,
  settlement_count: 0,
  spawn_x: 0,
  spawn_z: 0,
  world_time: 0,
});

describe("formatWorldTime", () => {
  it.each([
    [status(3, 4, 12, 7.5), "Mar 4, 12 — 07:30"],
    [status(1, 1, 0, 0), "Jan 1, 0 — 00:00"],
    [status(12, 30, 7, 23.99), "Dec 30, 7 — 23:59"],
    // A 32-bit hour just below the next minute stays in its minute.
    [status(4, 5, 3, Math.fround(6.5)), "Apr 5, 3 — 06:30"],
    // Minutes are cut, not rounded: a clock shows 06:59 until 07:00.
    [status(4, 5, 3, 6.9999999), "Apr 5, 3 — 06:59"],
    [status(0, 1, 1, 1), "--"],
    [status(13, 1, 1, 1), "--"],
    [status(5, 1, 1, Number.NaN), "--"],
  ])("%o gives %s", (value, expected) => {
    expect(formatWorldTime(value)).toBe(expected);
  });

  it("shows -- without data", () => {
    expect(formatWorldTime(undefined)).toBe("--");
  });
});

describe("teleportCommand", () => {
  it.each([
    [[100, 64, -50, 10, -20], "/tp 90 64 -30"],
    [[512000, 110, 512000, 512000, 512000], "/tp 0 110 0"],
    [[10.4, 70.6, -19.6, 10, -20], "/tp 0 71 0"],
  ] as [[number, number, number, number, number], string][])("%o gives %s", (args, expected) => {
    expect(teleportCommand(...args)).toBe(expected);
  });
});

describe("labels", () => {
  it("drops the trader prefix only at the start", () => {
    expect(traderLabel("game:humanoid-trader-commoner")).toBe("commoner");
    expect(traderLabel("game:wolf")).toBe("game:wolf");
  });

  it("abbreviates each word of a habitat type", () => {
    expect(abbreviateHabitat("temperate-moderate-forest")).toBe("tem-mod-for");
  });

  it("sums finite populations", () => {
    expect(totalPopulation({ a: 1.5, b: 2, c: Number.NaN })).toBe(3.5);
    expect(totalPopulation({})).toBe(0);
  });
});
