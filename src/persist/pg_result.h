#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace fernmarch::persist {

// The owned result of one statement, in text form (libpq's result format 0).
// Private to the persistence library: no libpq type leaves src/persist.
//
// Not safe for concurrent use; a result is read by the task that ran it.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int Rows() const;
  // The command's outcome; PGRES_FATAL_ERROR for no result at all.
  ExecStatusType Status() const;
  const PGresult* get() const { return result_; }

  // One row of the result, read column by column. A value that does not read
  // as the asked kind records the first such failure in status() and reads
  // as zero; NULL reads as zero, empty text or false.
  class Row {
   public:
    Row(const PgResult& result, int row) : result_(result.result_), row_(row) {}
    bool IsNull(int col) const;
    std::string_view Text(int col) const;
    int32_t Int32(int col);
    double Double(int col);
    float Float(int col);
    bool Bool(int col);
    // A BYTEA value (the server's hex output) as raw bytes.
    std::string Bytes(int col);
    // Ok, or the first column that could not be read.
    const util::Status& status() const { return status_; }

   private:
    void fail(int col, std::string_view kind);

    const PGresult* result_;
    int row_;
    util::Status status_;
  };
  Row RowAt(int row) const { return Row(*this, row); }

 private:
  PGresult* result_ = nullptr;
};

// A failure of libpq or of the server as a status: the server's severity,
// message and SQLSTATE when the result carries them ("ERROR: relation
// \"x\" does not exist (SQLSTATE 42P01)"), else the connection's message.
util::Status PgError(const PGresult* result, PGconn* conn);

}  // namespace fernmarch::persist
