/*
 * Opens and closes the database handle, applies the schema, keeps the world identity row and
 * empties the data tables. Each operation that runs SQL leases its own connection from pool_ and
 * returns the lease's error when it gets none. Two atomics carry state between calls: closed_
 * makes Close and the destructor shut the pool once between them, and unloaded_ ties failed full
 * loads to later flushes, which ask mayFlush first.
 */
#include "persist/db.h"

#include <utility>

#include "persist/connection_pool.h"
#include "persist/schema.h"

namespace fernmarch::persist {
namespace {

// Enough for the flush task, a few bridge calls writing at once and the
// handshake; each takes a connection only for its statement or transaction.
constexpr size_t kPoolSize = 4;

}  // namespace

util::StatusOr<std::unique_ptr<DB>> DB::Connect(const std::string& connString,
                                                util::Logger& logger) {
  util::StatusOr<std::unique_ptr<ConnectionPool>> pool =
      ConnectionPool::Open(connString, kPoolSize);
  if (!pool.ok()) return pool.status();
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<DB> db(new DB(std::move(*pool), logger));
  logger.Log("Persist: connected to PostgreSQL");
  return db;
}

DB::DB(std::unique_ptr<ConnectionPool> pool, util::Logger& logger)
    : pool_(std::move(pool)), logger_(logger) {}

DB::~DB() {
  if (!closed_.exchange(true)) pool_->Close();
}

void DB::Close() {
  if (closed_.exchange(true)) return;
  pool_->Close();
  logger_.Log("Persist: connection closed");
}

util::Status DB::mayFlush(Kind kind, const char* what) const {
  // Each kind owns one bit. With entities (1) and patches (8) unloaded the mask is 9: 9 & 8
  // refuses patches, while 9 & 2 is 0 and lets regions through.
  if ((unloaded_.load() & kind) == 0) return util::Status::Ok();
  return util::FailedPreconditionError(
      fmt::format("not flushed: the stored {} could not be loaded, so the table keeps them until "
                  "a load succeeds",
                  what));
}

util::Status DB::Migrate() {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  if (util::Status status = conn->ExecScript(SchemaSql()); !status.ok()) return status;
  logger_.Log("Persist: schema migration complete");
  return util::Status::Ok();
}

util::StatusOr<std::string> DB::LoadServerId() {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  util::StatusOr<PgResult> result =
      conn->Query("SELECT value FROM server_meta WHERE key='server_id'");
  if (!result.ok()) return result.status();
  if (result->Rows() == 0) return std::string();
  return std::string(result->RowAt(0).Text(0));
}

util::Status DB::SaveServerId(const std::string& id) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  return conn->Exec(
      "INSERT INTO server_meta (key, value) VALUES ('server_id', $1) "
      "ON CONFLICT (key) DO UPDATE SET value=$1",
      PgParams().Text(id));
}

util::Status DB::PurgeAll() {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  if (util::Status status =
          conn->Exec("TRUNCATE entities, regions, terrain, events, species_config, patches, "
                     "climate_regions, settlements, work_orders CASCADE");
      !status.ok()) {
    // The guard bits stay set here, because a failed TRUNCATE leaves the rows that no store has
    // loaded.
    return status;
  }
  // The tables now hold what the emptied stores hold.
  unloaded_.store(0);
  logger_.Log("Persist: purged all data tables");
  return util::Status::Ok();
}

}  // namespace fernmarch::persist
