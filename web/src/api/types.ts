// The JSON shapes the dashboard server answers with, key for key. Keys that
// the server leaves out when empty are optional here.

export interface HomeJSON {
  x: number;
  y: number;
  z: number;
  type: string;
  state: string;
}

// GET /api/entities
export interface Entity {
  uuid: string;
  species_id: string;
  x: number;
  y: number;
  z: number;
  vs_code: string;
  sim_state: string;
  birth_time: number;
  age_stage: string;
  home?: HomeJSON;
}

// One record of the live feed on /api/events.
export interface EntitySnapshot {
  uuid: string;
  species_id: string;
  x: number;
  y: number;
  z: number;
  vs_code: string;
  sim_state: string;
}

// GET /api/regions
export interface Region {
  x: number;
  z: number;
  sim_tier: number;
}

// GET /api/chunks
export interface Chunk {
  x: number;
  z: number;
}

// GET /api/players
export interface Player {
  uid: string;
  name: string;
  x: number;
  y: number;
  z: number;
  game_mode: string;
}

// GET /api/status: exactly these fifteen keys.
export interface Status {
  cal_day: number;
  cal_hour: number;
  cal_month: number;
  cal_year: number;
  chunk_count: number;
  entity_count: number;
  event_count: number;
  home_count: number;
  patch_count: number;
  player_count: number;
  region_count: number;
  settlement_count: number;
  spawn_x: number;
  spawn_z: number;
  world_time: number;
}

export interface PatchNeighbor {
  patch_id: string;
  border_length: number;
  permeability: number;
}

// GET /api/patches
export interface Patch {
  id: string;
  habitat_type: string;
  chunk_count: number;
  chunks: [number, number][];
  populations: Record<string, number>;
  carrying_caps: Record<string, number>;
  hunting_pressure?: Record<string, number>;
  neighbors: PatchNeighbor[];
  center_x: number;
  center_z: number;
}

// GET /api/species
export interface Species {
  species_id: string;
  owner_mod_id: string;
  growth_rate: number;
  carrying_cap: number;
  min_pop: number;
  max_pop: number;
  vs_entity_codes: string[];
  is_predator: boolean;
  prey_species?: string[];
  has_lifecycle: boolean;
  has_home: boolean;
}

// GET /api/settlements
export interface Settlement {
  village_id: string;
  village_name: string;
  village_type: string;
  biome: string;
  center_x: number;
  center_y: number;
  center_z: number;
  village_radius: number;
  created_game_time: number;
  villager_count: number;
}

// GET /api/homes
export interface Home {
  owner_uuid: string;
  species_id?: string;
  x: number;
  y: number;
  z: number;
  home_type: string;
  state: string;
  mate_uuid?: string;
}

// GET /api/events/log, newest first. "region_x"/"region_z" are left out
// when 0; "data" is the event's JSON data as a string.
export interface EventRecord {
  type: string;
  world_time: number;
  uuid?: string;
  species_id?: string;
  region_x?: number;
  region_z?: number;
  data?: string;
}

// GET /api/history?species=ID[&patch=ID]: the recent population of one
// species in one patch, or its world total ("patch" null), oldest first;
// "times" are Unix seconds and pair with "populations".
export interface PopulationHistory {
  patch: string | null;
  species: string;
  capacity: number;
  times: number[];
  populations: number[];
}
