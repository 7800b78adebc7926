// One live-feed snapshot in columns: positions in typed arrays, texts that
// repeat (species, entity codes, states) as tables with an index per
// creature. Built off the main thread when the browser can, so that a
// snapshot of 20,000 creatures does not stall the map.

import type { EntitySnapshot } from "./types";

export interface SnapshotColumns {
  count: number;
  uuids: string[];
  speciesIds: string[];
  speciesOf: Uint32Array;
  codes: string[];
  codeOf: Uint32Array;
  states: string[];
  stateOf: Uint32Array;
  x: Float64Array;
  y: Float64Array;
  z: Float64Array;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function number(value: unknown): number {
  return typeof value === "number" ? value : Number.NaN;
}

// Lays out a parsed snapshot (the JSON array of the feed) in columns;
// records that are not objects are skipped.
export function toColumns(records: unknown[]): SnapshotColumns {
  const n = records.length;
  const columns: SnapshotColumns = {
    count: 0,
    uuids: [],
    speciesIds: [],
    speciesOf: new Uint32Array(n),
    codes: [],
    codeOf: new Uint32Array(n),
    states: [],
    stateOf: new Uint32Array(n),
    x: new Float64Array(n),
    y: new Float64Array(n),
    z: new Float64Array(n),
  };
  const tables = [new Map<string, number>(), new Map<string, number>(), new Map<string, number>()];
  const lists = [columns.speciesIds, columns.codes, columns.states];
  const intern = (which: number, value: string) => {
    let index = tables[which].get(value);
    if (index === undefined) {
      index = lists[which].length;
      tables[which].set(value, index);
      lists[which].push(value);
    }
    return index;
  };
  let i = 0;
  for (const record of records) {
    if (record === null || typeof record !== "object") continue;
    const r = record as Record<string, unknown>;
    columns.uuids.push(text(r.uuid));
    columns.speciesOf[i] = intern(0, text(r.species_id));
    columns.codeOf[i] = intern(1, text(r.vs_code));
    columns.stateOf[i] = intern(2, text(r.sim_state));
    columns.x[i] = number(r.x);
    columns.y[i] = number(r.y);
    columns.z[i] = number(r.z);
    i++;
  }
  columns.count = i;
  return columns;
}

// Parses one feed message into columns; null when it is not a JSON array.
export function parseColumns(message: string): SnapshotColumns | null {
  try {
    const value: unknown = JSON.parse(message);
    return Array.isArray(value) ? toColumns(value) : null;
  } catch {
    return null;
  }
}

// A snapshot's creatures, read by index.
export class LiveSnapshot {
  constructor(readonly columns: SnapshotColumns) {}

  static fromEntities(entities: EntitySnapshot[]): LiveSnapshot {
    return new LiveSnapshot(toColumns(entities));
  }

  get count(): number {
    return this.columns.count;
  }

  speciesId(i: number): string {
    return this.columns.speciesIds[this.columns.speciesOf[i]];
  }

  // The creature at index i as the feed sent it.
  entity(i: number): EntitySnapshot {
    const c = this.columns;
    return {
      uuid: c.uuids[i],
      species_id: c.speciesIds[c.speciesOf[i]],
      x: c.x[i],
      y: c.y[i],
      z: c.z[i],
      vs_code: c.codes[c.codeOf[i]],
      sim_state: c.states[c.stateOf[i]],
    };
  }
}
