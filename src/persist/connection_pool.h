#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "persist/pg_params.h"
#include "persist/pg_result.h"
#include "util/status.h"

namespace fernmarch::persist {

class ConnectionPool;

// One pooled connection, lent for one statement or one transaction and
// handed back when destroyed. A connection left inside a transaction is
// rolled back before it goes back; a broken one is closed and the pool opens
// a fresh one on a later request.
//
// Used by one task at a time.
class PgConnection {
 public:
  PgConnection(ConnectionPool* pool, PGconn* conn) : pool_(pool), conn_(conn) {}
  ~PgConnection();
  PgConnection(PgConnection&& other) noexcept;
  PgConnection& operator=(PgConnection&&) = delete;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with positional parameters and returns its rows (or
  // none). A first statement on a connection that turns out broken (the
  // server restarted since it was last used) is retried once on a fresh
  // connection: nothing had run on it.
  util::StatusOr<PgResult> Query(std::string_view sql, const PgParams& params = {});
  util::Status Exec(std::string_view sql, const PgParams& params = {});
  // Runs a text of several statements without parameters as one request (one
  // implicit transaction).
  util::Status ExecScript(std::string_view sql);

  // Runs `sql` once for each of `count` parameter lists (`paramsAt(i)`), in
  // order, sending them in batches without waiting for each answer. Meant for
  // the inserts of a flush inside a transaction: the first failing statement
  // is returned, and the server skips every later one.
  util::Status ExecEach(std::string_view sql, size_t count,
                        const std::function<PgParams(size_t)>& paramsAt);

  // COPY ... FROM STDIN in the server's text format. `rows` is called until
  // it returns false, each time filling the buffer with whole rows; the
  // buffer is sent whenever it grows past a few hundred kilobytes.
  util::Status CopyIn(std::string_view copySql, const std::function<bool(std::string&)>& rows);

 private:
  friend class ConnectionPool;
  // Replaces a broken connection by a fresh one; false when none opens.
  bool reconnect();

  ConnectionPool* pool_;
  PGconn* conn_;
  bool used_ = false;  // A statement has run on this lease.
};

// At most `maxSize` connections to one database, opened as they are needed
// and kept for reuse.
//
// Safe for concurrent use: mu_ guards the idle list and the counts; no
// statement runs while it is held. Acquire waits while every connection is
// lent out. Close waits until every lent connection is back.
class ConnectionPool {
 public:
  // Opens the first connection (which is the ping); fails with the client's
  // message when the connection string is malformed or the server cannot be
  // reached.
  static util::StatusOr<std::unique_ptr<ConnectionPool>> Open(std::string connString,
                                                              size_t maxSize);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  util::StatusOr<PgConnection> Acquire();
  // Waits for every lent connection, then closes all; later Acquire calls
  // fail.
  void Close();

 private:
  friend class PgConnection;
  ConnectionPool(std::string connString, size_t maxSize)
      : connString_(std::move(connString)), maxSize_(maxSize) {}
  // A new connection, or the client's message.
  util::StatusOr<PGconn*> connect() const;
  void release(PGconn* conn);

  // Constant after construction.
  const std::string connString_;
  const size_t maxSize_;

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::vector<PGconn*> idle_;
  size_t open_ = 0;  // Idle and lent connections.
  bool closed_ = false;
};

}  // namespace fernmarch::persist
