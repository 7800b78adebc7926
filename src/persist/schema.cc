/*
 * Holds the database schema as one SQL text and hands it out through a single accessor. The load
 * and save code names these tables and columns in its own SQL strings, so renaming one here means
 * changing those statements as well. Primary keys carry rules that code relies on: the upserts for
 * regions and species_config name them as conflict targets. In the work tables, deleting an order
 * removes its zones, and deleting a zone removes its blocks, through the cascading foreign keys.
 */
#include "persist/schema.h"

namespace fernmarch::persist {
namespace {

// CREATE TABLE IF NOT EXISTS skips an existing table without comparing columns, so a new column
// reaches older databases only through an ALTER TABLE here. For example, forest_density stands in
// both places: a new database gets it from CREATE and the ALTER does nothing, while an older one
// gets it from the ALTER. A column given only as an ALTER, such as birth_time, works for both,
// because the ALTER runs after the CREATE. An added NOT NULL column needs a DEFAULT to fill the
// rows already there; home_data and herd_data allow NULL and do without.
constexpr std::string_view kSchema = R"sql(
-- Tables of the first schema.
CREATE TABLE IF NOT EXISTS entities (
    uuid TEXT PRIMARY KEY,
    species_id TEXT NOT NULL,
    owner_mod_id TEXT NOT NULL DEFAULT '',
    x DOUBLE PRECISION NOT NULL,
    y DOUBLE PRECISION NOT NULL,
    z DOUBLE PRECISION NOT NULL,
    sim_state TEXT NOT NULL DEFAULT 'idle',
    health REAL NOT NULL DEFAULT 20,
    saturation REAL NOT NULL DEFAULT 10,
    addon_data JSONB NOT NULL DEFAULT '{}',
    tags JSONB NOT NULL DEFAULT '[]',
    vs_code TEXT NOT NULL DEFAULT '',
    updated_at DOUBLE PRECISION NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS regions (
    region_x INTEGER NOT NULL,
    region_z INTEGER NOT NULL,
    populations JSONB NOT NULL DEFAULT '{}',
    carrying_caps JSONB NOT NULL DEFAULT '{}',
    habitat_quality DOUBLE PRECISION NOT NULL DEFAULT 1.0,
    last_tick_time DOUBLE PRECISION NOT NULL DEFAULT 0,
    PRIMARY KEY (region_x, region_z)
);

CREATE TABLE IF NOT EXISTS terrain (
    chunk_x INTEGER NOT NULL,
    chunk_z INTEGER NOT NULL,
    rain_height_map BYTEA,
    temperature REAL NOT NULL DEFAULT 0,
    rainfall REAL NOT NULL DEFAULT 0,
    has_water BOOLEAN NOT NULL DEFAULT FALSE,
    biome_hint TEXT NOT NULL DEFAULT '',
    avg_height REAL NOT NULL DEFAULT 0,
    height_variance REAL NOT NULL DEFAULT 0,
    forest_density REAL NOT NULL DEFAULT 0,
    shrub_density REAL NOT NULL DEFAULT 0,
    annotations JSONB NOT NULL DEFAULT '{}',
    updated_at DOUBLE PRECISION NOT NULL DEFAULT 0,
    PRIMARY KEY (chunk_x, chunk_z)
);

CREATE TABLE IF NOT EXISTS events (
    id BIGSERIAL PRIMARY KEY,
    event_type TEXT NOT NULL,
    world_time DOUBLE PRECISION NOT NULL,
    data_json JSONB NOT NULL DEFAULT '{}',
    entity_uuid TEXT NOT NULL DEFAULT '',
    species_id TEXT NOT NULL DEFAULT '',
    region_x INTEGER NOT NULL DEFAULT 0,
    region_z INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS species_config (
    species_id TEXT PRIMARY KEY,
    owner_mod_id TEXT NOT NULL DEFAULT '',
    vs_entity_code TEXT NOT NULL DEFAULT '',
    growth_rate DOUBLE PRECISION NOT NULL DEFAULT 0,
    carrying_cap DOUBLE PRECISION NOT NULL DEFAULT 0,
    min_pop DOUBLE PRECISION NOT NULL DEFAULT 0,
    max_pop DOUBLE PRECISION NOT NULL DEFAULT 0,
    config_json JSONB NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS server_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS patches (
    id TEXT PRIMARY KEY,
    habitat_type TEXT NOT NULL,
    chunks JSONB NOT NULL DEFAULT '[]',
    avg_temperature REAL NOT NULL DEFAULT 0,
    avg_rainfall REAL NOT NULL DEFAULT 0,
    avg_forest REAL NOT NULL DEFAULT 0,
    populations JSONB NOT NULL DEFAULT '{}',
    carrying_caps JSONB NOT NULL DEFAULT '{}',
    neighbors JSONB NOT NULL DEFAULT '[]',
    explored_fraction REAL NOT NULL DEFAULT 1.0,
    last_tick_time REAL NOT NULL DEFAULT 0,
    hunting_pressure JSONB NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS climate_regions (
    region_x INTEGER NOT NULL,
    region_z INTEGER NOT NULL,
    climate_data BYTEA NOT NULL,
    forest_data BYTEA,
    shrub_data BYTEA,
    animal_density JSONB,
    PRIMARY KEY (region_x, region_z)
);

CREATE TABLE IF NOT EXISTS settlements (
    village_id TEXT PRIMARY KEY,
    village_name TEXT NOT NULL DEFAULT '',
    village_type TEXT NOT NULL DEFAULT '',
    biome TEXT NOT NULL DEFAULT '',
    center_x INTEGER NOT NULL DEFAULT 0,
    center_y INTEGER NOT NULL DEFAULT 0,
    center_z INTEGER NOT NULL DEFAULT 0,
    village_radius INTEGER NOT NULL DEFAULT 0,
    created_game_time DOUBLE PRECISION NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_events_time ON events (world_time DESC);

-- Columns added after the first schema.
ALTER TABLE terrain ADD COLUMN IF NOT EXISTS forest_density REAL NOT NULL DEFAULT 0;
ALTER TABLE terrain ADD COLUMN IF NOT EXISTS shrub_density REAL NOT NULL DEFAULT 0;
ALTER TABLE patches ADD COLUMN IF NOT EXISTS hunting_pressure JSONB NOT NULL DEFAULT '{}';
ALTER TABLE entities ADD COLUMN IF NOT EXISTS birth_time DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE entities ADD COLUMN IF NOT EXISTS age_stage TEXT NOT NULL DEFAULT 'adult';
ALTER TABLE entities ADD COLUMN IF NOT EXISTS parent_uuid TEXT NOT NULL DEFAULT '';
ALTER TABLE entities ADD COLUMN IF NOT EXISTS home_data JSONB;
ALTER TABLE entities ADD COLUMN IF NOT EXISTS herd_data JSONB;
ALTER TABLE settlements ADD COLUMN IF NOT EXISTS village_radius INTEGER NOT NULL DEFAULT 0;

-- Construction work: orders, their zones, the zones' blocks.
CREATE TABLE IF NOT EXISTS work_orders (
    order_id TEXT PRIMARY KEY,
    village_id TEXT NOT NULL,
    schematic_code TEXT NOT NULL,
    pos_x INT NOT NULL,
    pos_y INT NOT NULL,
    pos_z INT NOT NULL,
    rotation INT NOT NULL DEFAULT 0,
    status INT NOT NULL DEFAULT 1,
    total_blocks INT NOT NULL DEFAULT 0,
    placed_blocks INT NOT NULL DEFAULT 0,
    created_at REAL NOT NULL DEFAULT 0,
    completed_at REAL NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS work_zones (
    order_id TEXT NOT NULL REFERENCES work_orders(order_id) ON DELETE CASCADE,
    zone_index INT NOT NULL,
    offset_x INT NOT NULL,
    offset_y INT NOT NULL,
    offset_z INT NOT NULL,
    width INT NOT NULL,
    height INT NOT NULL,
    depth INT NOT NULL,
    status INT NOT NULL DEFAULT 1,
    assigned_builder TEXT NOT NULL DEFAULT '',
    total_blocks INT NOT NULL DEFAULT 0,
    placed_blocks INT NOT NULL DEFAULT 0,
    PRIMARY KEY (order_id, zone_index)
);

CREATE TABLE IF NOT EXISTS zone_blocks (
    order_id TEXT NOT NULL,
    zone_index INT NOT NULL,
    block_index INT NOT NULL,
    offset_x INT NOT NULL,
    offset_y INT NOT NULL,
    offset_z INT NOT NULL,
    block_code TEXT NOT NULL,
    placed BOOLEAN NOT NULL DEFAULT FALSE,
    PRIMARY KEY (order_id, zone_index, block_index),
    FOREIGN KEY (order_id, zone_index) REFERENCES work_zones(order_id, zone_index) ON DELETE CASCADE
);
)sql";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying. The text holds many statements separated by semicolons, and PostgreSQL accepts
// that only through the simple query protocol, as with PQexec; PQexecParams takes one command per
// call. Sent as one simple query outside an open transaction, the statements run as a single
// transaction, so an error in one undoes those before it. The SQL comments inside the literal are
// part of what is sent.
std::string_view SchemaSql() { return kSchema; }

}  // namespace fernmarch::persist
