/*
 * Lends out libpq connections up to a fixed limit and runs statements on them. Acquire hands out
 * an idle connection or opens a new one, the PgConnection lease runs its work on it, and the
 * lease's destructor passes it back through release, which wakes the waiters. open_ counts idle,
 * leased and still connecting connections, while idle_ holds only those ready to lend; mu_ guards
 * both, together with closed_. Connecting, rolling back and disconnecting are done without the
 * lock, so a slow server does not block other threads' bookkeeping.
 */
#include "persist/connection_pool.h"

#include <algorithm>
#include <utility>

namespace fernmarch::persist {
namespace {

// Buffered COPY data is sent once it grows past this size.
constexpr size_t kCopyChunk = 256 * 1024;

// Statements sent before their answers are read. Small enough that the
// answers of one batch always fit in the socket buffers, so neither side
// waits on the other while the batch is written.
constexpr size_t kPipelineBatch = 256;

// The server's notices ("column ... already exists, skipping") are not
// failures and would break the log's one-line format; they are dropped.
void DropNotice(void* /*arg*/, const char* /*message*/) {}

// PQstatus does no network traffic; it reports only what libpq has already noticed, so a
// connection that died while idle may look fine until a statement fails on it.
bool Broken(PGconn* conn) { return conn == nullptr || PQstatus(conn) != CONNECTION_OK; }

}  // namespace

// ---- PgConnection -----------------------------------------------------------

PgConnection::PgConnection(PgConnection&& other) noexcept
    : pool_(other.pool_), conn_(other.conn_), used_(other.used_) {
  // The moved-from lease must not give the connection back too; its destructor skips a null conn_.
  other.conn_ = nullptr;
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) pool_->release(conn_);
}

// Replaces a dead connection while the lease keeps its place, so open_ does not change on success.
// On failure conn_ stays null, which makes later calls return an error and keeps the destructor
// from giving up the place twice.
bool PgConnection::reconnect() {
  PQfinish(conn_);
  conn_ = nullptr;
  util::StatusOr<PGconn*> fresh = pool_->connect();
  if (!fresh.ok()) {
    pool_->release(nullptr);  // The lease's place in the pool is given up.
    return false;
  }
  conn_ = *fresh;
  return true;
}

// Retries once on a new connection, but only if the lease has run nothing yet and the connection
// turns out to be broken, as can happen after a long idle spell. Once used_ is set, a silent
// reconnect could lose an open transaction or other session state, so the error is returned
// instead.
util::StatusOr<PgResult> PgConnection::Query(std::string_view sql, const PgParams& params) {
  // libpq needs a null-terminated string, which a string_view does not promise.
  const std::string text(sql);
  const std::vector<const char*> values = params.Values();
  const std::vector<int> lengths = params.Lengths();
  const std::vector<int> formats = params.Formats();
  for (int attempt = 0;; ++attempt) {
    if (conn_ == nullptr) return util::UnavailableError("no database connection");
    PgResult result(PQexecParams(conn_, text.c_str(), params.Count(), nullptr, values.data(),
                                 lengths.data(), formats.data(), 0));
    const ExecStatusType status = result.Status();
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      used_ = true;
      return result;
    }
    if (!used_ && attempt == 0 && Broken(conn_) && reconnect()) continue;
    used_ = true;
    return PgError(result.get(), conn_);
  }
}

util::Status PgConnection::Exec(std::string_view sql, const PgParams& params) {
  util::StatusOr<PgResult> result = Query(sql, params);
  return result.ok() ? util::Status::Ok() : result.status();
}

// Takes several statements at once and no parameters. Without explicit transaction commands in the
// text, the server runs them as one transaction. The reconnect rule is the same as in Query.
util::Status PgConnection::ExecScript(std::string_view sql) {
  const std::string text(sql);
  for (int attempt = 0;; ++attempt) {
    if (conn_ == nullptr) return util::UnavailableError("no database connection");
    // PQexec sends the whole text as one simple-query message and hands back
    // the last statement's result, or the first failure.
    PgResult result(PQexec(conn_, text.c_str()));
    const ExecStatusType status = result.Status();
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      used_ = true;
      return util::Status::Ok();
    }
    if (!used_ && attempt == 0 && Broken(conn_) && reconnect()) continue;
    used_ = true;
    return PgError(result.get(), conn_);
  }
}

// Runs one statement with `count` parameter sets in pipeline mode, saving a round trip per row.
// With 600 sets the batches are 0-255, 256-511 and 512-599. Each batch ends in a sync point, so
// outside an explicit transaction the earlier batches stay committed when a later one fails. The
// first error is returned and no further batch is started.
util::Status PgConnection::ExecEach(std::string_view sql, size_t count,
                                    const std::function<PgParams(size_t)>& paramsAt) {
  if (count == 0) return util::Status::Ok();
  if (conn_ == nullptr) return util::UnavailableError("no database connection");
  used_ = true;
  const std::string text(sql);
  if (PQenterPipelineMode(conn_) != 1) return PgError(nullptr, conn_);
  util::Status first = util::Status::Ok();
  for (size_t begin = 0; begin < count && first.ok(); begin += kPipelineBatch) {
    const size_t end = std::min(count, begin + kPipelineBatch);
    size_t sent = 0;
    for (size_t i = begin; i < end; ++i, ++sent) {
      const PgParams params = paramsAt(i);
      const std::vector<const char*> values = params.Values();
      const std::vector<int> lengths = params.Lengths();
      const std::vector<int> formats = params.Formats();
      if (PQsendQueryParams(conn_, text.c_str(), params.Count(), nullptr, values.data(),
                            lengths.data(), formats.data(), 0) != 1) {
        first = PgError(nullptr, conn_);
        break;
      }
    }
    // Sent even after a failed send, because the loop below reads until this sync point is
    // answered.
    if (PQpipelineSync(conn_) != 1) {
      if (first.ok()) first = PgError(nullptr, conn_);
      break;
    }
    // Each statement's result and the end of it (null), then the sync point.
    // Two nulls in a row mean the stream ended early (a broken connection).
    bool synced = false;
    int nulls = 0;
    while (!synced) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) {
        if (++nulls > 1 || Broken(conn_)) {
          if (first.ok()) first = PgError(nullptr, conn_);
          break;
        }
        continue;
      }
      // A result shows that the last null only ended a statement, so the count starts again.
      nulls = 0;
      // After one statement fails, the server skips the rest up to the sync point and they come
      // back as PGRES_PIPELINE_ABORTED; these are passed over so that the real cause is the one
      // kept.
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                 status != PGRES_PIPELINE_ABORTED && first.ok()) {
        first = PgError(result, conn_);
      }
      PQclear(result);
    }
    if (!synced) break;
  }
  // Leaving pipeline mode requires that all results have been read; a failure here does not
  // replace an earlier error.
  if (PQexitPipelineMode(conn_) != 1 && first.ok()) first = PgError(nullptr, conn_);
  return first;
}

// Streams rows to a COPY ... FROM STDIN statement. `rows` must append to the buffer, not overwrite
// it, since it may still hold unsent data from earlier calls; it returns false when there is no
// more, and what it added in that last call is still sent.
util::Status PgConnection::CopyIn(std::string_view copySql,
                                  const std::function<bool(std::string&)>& rows) {
  if (conn_ == nullptr) return util::UnavailableError("no database connection");
  used_ = true;
  const std::string text(copySql);
  {
    PGresult* start = PQexec(conn_, text.c_str());
    // PQexec can return null, for instance when out of memory; that counts as a failure.
    const ExecStatusType code = start != nullptr ? PQresultStatus(start) : PGRES_FATAL_ERROR;
    if (code != PGRES_COPY_IN) {
      util::Status error = PgError(start, conn_);
      if (start != nullptr) PQclear(start);
      return error;
    }
    PQclear(start);
  }
  std::string buffer;
  buffer.reserve(kCopyChunk + 64 * 1024);
  bool more = true;
  bool sendFailed = false;
  while (more && !sendFailed) {
    more = rows(buffer);
    if (buffer.size() >= kCopyChunk || (!more && !buffer.empty())) {
      if (PQputCopyData(conn_, buffer.data(), static_cast<int>(buffer.size())) != 1) {
        sendFailed = true;
      }
      buffer.clear();
    }
  }
  // A null message ends the data normally; a text makes the server fail the COPY, so no partial
  // rows are kept.
  if (PQputCopyEnd(conn_, sendFailed ? "sending the rows failed" : nullptr) != 1) {
    return PgError(nullptr, conn_);
  }
  util::Status status = util::Status::Ok();
  // Results must be read until null before the connection accepts another command; the COPY's own
  // errors, such as a malformed row, show up here.
  while (PGresult* result = PQgetResult(conn_)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK && status.ok()) {
      status = PgError(result, conn_);
    }
    PQclear(result);
  }
  return status;
}

// ---- ConnectionPool ---------------------------------------------------------

util::StatusOr<std::unique_ptr<ConnectionPool>> ConnectionPool::Open(std::string connString,
                                                                     size_t maxSize) {
  // A limit of 0 becomes 1; otherwise Acquire could not open a replacement after the first
  // connection was lost.
  std::unique_ptr<ConnectionPool> pool(
      new ConnectionPool(std::move(connString), maxSize == 0 ? 1 : maxSize));
  // Connecting once up front makes a bad connection string or unreachable server fail here and not
  // at the first Acquire.
  util::StatusOr<PGconn*> first = pool->connect();
  if (!first.ok()) return first.status();
  pool->idle_.push_back(*first);
  pool->open_ = 1;
  return pool;
}

ConnectionPool::~ConnectionPool() { Close(); }

util::StatusOr<PGconn*> ConnectionPool::connect() const {
  PGconn* conn = PQconnectdb(connString_.c_str());
  if (conn == nullptr) return util::UnavailableError("out of memory opening a connection");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The error is built before PQfinish, which frees the message held by the connection.
    util::Status error = PgError(nullptr, conn);
    PQfinish(conn);
    return error;
  }
  PQsetNoticeProcessor(conn, DropNotice, nullptr);
  return conn;
}

// Blocks until a connection is idle, there is room for a new one, or the pool is closed.
util::StatusOr<PgConnection> ConnectionPool::Acquire() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < maxSize_; });
  if (closed_) return util::FailedPreconditionError("the connection pool is closed");
  if (!idle_.empty()) {
    PGconn* conn = idle_.back();
    idle_.pop_back();
    return PgConnection(this, conn);
  }
  // The place is taken before the lock is dropped, so concurrent callers cannot exceed maxSize_,
  // and Close waits for this connection too.
  ++open_;
  lock.unlock();
  util::StatusOr<PGconn*> conn = connect();
  if (!conn.ok()) {
    lock.lock();
    --open_;
    changed_.notify_one();
    return conn.status();
  }
  return PgConnection(this, *conn);
}

// Takes back a connection, or null to give up a lease's place. An unfinished transaction is rolled
// back so the next lease does not inherit it; a connection that is still not idle afterwards is
// closed and its place freed.
void ConnectionPool::release(PGconn* conn) {
  if (!Broken(conn) && PQtransactionStatus(conn) != PQTRANS_IDLE) {
    PGresult* rollback = PQexec(conn, "ROLLBACK");
    if (rollback != nullptr) PQclear(rollback);
  }
  const bool keep = !Broken(conn) && PQtransactionStatus(conn) == PQTRANS_IDLE;
  if (!keep && conn != nullptr) PQfinish(conn);
  std::lock_guard lock(mu_);
  if (keep) {
    idle_.push_back(conn);
  } else {
    --open_;
  }
  // Acquire and Close wait on the same condition variable for different things, so waking just one
  // could pick the wrong waiter.
  changed_.notify_all();
}

// Turns waiting and later Acquire calls away, then blocks until every lease is returned, so a
// thread that still holds a lease must not call it. A repeated call finds both counts at zero and
// returns at once, which lets the destructor follow an explicit Close.
void ConnectionPool::Close() {
  std::vector<PGconn*> idle;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return idle_.size() == open_; });
    idle.swap(idle_);
    open_ = 0;
  }
  for (PGconn* conn : idle) PQfinish(conn);
}

}  // namespace fernmarch::persist
