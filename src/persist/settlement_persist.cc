// Settlements: table `settlements`, written as a whole per flush and after
// every village sync.

#include <string>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"

namespace fernmarch::persist {

util::StatusOr<std::vector<store::Settlement>> DB::LoadAllSettlements() {
  // Failures of the pool, the query or a row all leave through this lambda, so loaded() receives
  // the outcome in one place whether or not the load worked.
  auto load = [&]() -> util::StatusOr<std::vector<store::Settlement>> {
    util::StatusOr<PgConnection> conn = pool_->Acquire();
    if (!conn.ok()) return conn.status();
    util::StatusOr<PgResult> result = conn->Query(
        "SELECT village_id, village_name, village_type, biome, center_x, center_y, center_z, "
        "village_radius, created_game_time FROM settlements");
    if (!result.ok()) return result.status();
    std::vector<store::Settlement> settlements;
    settlements.reserve(static_cast<size_t>(result->Rows()));
    for (int r = 0; r < result->Rows(); ++r) {
      PgResult::Row row = result->RowAt(r);
      store::Settlement& s = settlements.emplace_back();
      // The column numbers follow the SELECT list above, so a column inserted there shifts the
      // ones after it here.
      s.VillageID = row.Text(0);
      s.VillageName = row.Text(1);
      s.VillageType = row.Text(2);
      s.Biome = row.Text(3);
      s.CenterX = row.Int32(4);
      s.CenterY = row.Int32(5);
      s.CenterZ = row.Int32(6);
      s.VillageRadius = row.Int32(7);
      s.CreatedGameTime = row.Double(8);
      // One check covers all nine columns, because the row remembers its first failure; a bad row
      // ends the whole load.
      if (!row.status().ok()) return row.status();
    }
    return settlements;
  };
  return loaded(kSettlements, load());
}

util::Status DB::FlushSettlements(const std::vector<store::Settlement>& settlements) {
  // Asked first, so that a refusal leaves both the pool and the stored rows untouched.
  if (util::Status guard = mayFlush(kSettlements, "settlements"); !guard.ok()) return guard;
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // The old rows are replaced inside one transaction, so a reader elsewhere sees either the
  // previous set or the new one.
  if (util::Status status = conn->Exec("BEGIN"); !status.ok()) return status;
  if (util::Status status = conn->Exec("DELETE FROM settlements"); !status.ok()) return status;
  // The parameters must be added in the order $1 to $9. A village_id that occurs twice breaks the
  // primary key, and the function returns before COMMIT.
  if (util::Status status = conn->ExecEach(
          "INSERT INTO settlements (village_id, village_name, village_type, biome, center_x, "
          "center_y, center_z, village_radius, created_game_time) VALUES "
          "($1,$2,$3,$4,$5,$6,$7,$8,$9)",
          settlements.size(),
          [&](size_t i) {
            const store::Settlement& s = settlements[i];
            return PgParams()
                .Text(s.VillageID)
                .Text(s.VillageName)
                .Text(s.VillageType)
                .Text(s.Biome)
                .Int(s.CenterX)
                .Int(s.CenterY)
                .Int(s.CenterZ)
                .Int(s.VillageRadius)
                .Double(s.CreatedGameTime);
          });
      !status.ok()) {
    return status;
  }
  if (util::Status status = conn->Exec("COMMIT"); !status.ok()) return status;
  logger_.Logf("Persist: flushed {} settlements", settlements.size());
  return util::Status::Ok();
}

}  // namespace fernmarch::persist
