// Events: table `events`, appended to as events happen.

#include <string>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"

namespace fernmarch::persist {

util::Status DB::AppendEvent(const store::Event& event) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // The id column is not listed, so the database assigns it; the load and the prune below both
  // rank events by that id. Empty event data is stored as an empty JSON object.
  return conn->Exec(
      "INSERT INTO events (event_type, world_time, data_json, entity_uuid, species_id, region_x, "
      "region_z) VALUES ($1,$2,$3,$4,$5,$6,$7)",
      PgParams()
          .Text(event.Type)
          .Double(event.WorldTime)
          .Text(event.DataJSON.empty() ? "{}" : event.DataJSON)
          .Text(event.UUID)
          .Text(event.SpeciesID)
          .Int(event.RegionX)
          .Int(event.RegionZ));
}

util::StatusOr<std::vector<store::Event>> DB::LoadRecentEvents(int64_t n) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // Newest means the highest id, not the latest world_time. PostgreSQL rejects a negative limit.
  util::StatusOr<PgResult> result = conn->Query(
      "SELECT event_type, world_time, data_json, entity_uuid, species_id, region_x, region_z "
      "FROM events ORDER BY id DESC LIMIT $1",
      PgParams().Int(n));
  if (!result.ok()) return result.status();
  std::vector<store::Event> events;
  for (int r = 0; r < result->Rows(); ++r) {
    PgResult::Row row = result->RowAt(r);
    store::Event& event = events.emplace_back();
    event.Type = row.Text(0);
    event.WorldTime = row.Double(1);
    event.DataJSON = row.Text(2);
    event.UUID = row.Text(3);
    event.SpeciesID = row.Text(4);
    event.RegionX = row.Int32(5);
    event.RegionZ = row.Int32(6);
    // An unreadable row fails the load and drops the events already read. Events have no Kind bit,
    // since they are never rewritten as a whole table.
    if (!row.status().ok()) return row.status();
  }
  return events;
}

util::Status DB::PruneEvents(int64_t keep) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // With ids 1 to 5 and keep 3, the subquery yields 5, 4 and 3, so 1 and 2 are deleted. A keep of
  // 0 deletes all events.
  return conn->Exec(
      "DELETE FROM events WHERE id NOT IN (SELECT id FROM events ORDER BY id DESC LIMIT $1)",
      PgParams().Int(keep));
}

}  // namespace fernmarch::persist
