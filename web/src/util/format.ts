// Text forms shown to the user.

import type { Status } from "../api/types";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function twoDigits(value: number): string {
  return String(value).padStart(2, "0");
}

// The game calendar of a status answer, such as "Mar 4, 12 — 07:30"
// (months counted from 1); "--" without data or with a month outside 1-12.
export function formatWorldTime(status: Status | undefined): string {
  if (!status) return "--";
  const month = MONTHS[status.cal_month - 1];
  const hour = status.cal_hour;
  if (month === undefined || !Number.isFinite(hour) || hour < 0) return "--";
  let hours = Math.floor(hour);
  let minutes = Math.floor((hour - hours) * 60 + 1e-6);
  if (minutes >= 60) {
    hours += 1;
    minutes -= 60;
  }
  return `${month} ${status.cal_day}, ${status.cal_year} — ${twoDigits(hours)}:${twoDigits(minutes)}`;
}

// A number with `digits` decimals.
export function fixed(value: number, digits: number): string {
  return Number.isFinite(value) ? value.toFixed(digits) : String(value);
}

// A position relative to the spawn point, rounded to whole blocks.
export function relative(value: number, spawn: number): number {
  const result = Math.round(value - spawn);
  return Object.is(result, -0) ? 0 : result;
}

// The teleport command for a position: "/tp x y z" with x and z relative to
// the spawn point.
export function teleportCommand(x: number, y: number, z: number, spawnX: number, spawnZ: number): string {
  return `/tp ${relative(x, spawnX)} ${Math.round(y)} ${relative(z, spawnZ)}`;
}

const TRADER_PREFIX = "game:humanoid-trader-";

// A trader's label: its entity code without the trader prefix.
export function traderLabel(vsCode: string): string {
  return vsCode.startsWith(TRADER_PREFIX) ? vsCode.slice(TRADER_PREFIX.length) : vsCode;
}

// The short form of a habitat type such as "temperate-moderate-forest":
// the first three letters of each word, "tem-mod-for".
export function abbreviateHabitat(habitat: string): string {
  return habitat
    .split("-")
    .map((word) => word.slice(0, 3))
    .join("-");
}

// The sum of a patch's populations.
export function totalPopulation(populations: Record<string, number>): number {
  let total = 0;
  for (const value of Object.values(populations)) if (Number.isFinite(value)) total += value;
  return total;
}
