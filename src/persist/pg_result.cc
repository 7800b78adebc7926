/*
 * Owns a libpq result and decodes its text cells into C++ values. A Row borrows the PGresult
 * pointer, so the PgResult must outlive the Row and the views its Text returns. The typed readers
 * go through Text and report a mismatch to fail, which keeps the first error; a caller can
 * therefore read a whole row and check status() once. PgError turns a failed request into a
 * util::Status.
 */
#include "persist/pg_result.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace fernmarch::persist {

PgResult::~PgResult() {
  if (result_ != nullptr) PQclear(result_);
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  // A self-move would otherwise clear the held result and leave the object empty.
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

int PgResult::Rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }

ExecStatusType PgResult::Status() const {
  return result_ == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result_);
}

bool PgResult::Row::IsNull(int col) const { return PQgetisnull(result_, row_, col) != 0; }

std::string_view PgResult::Row::Text(int col) const {
  // NULL and an empty text both give an empty view; a caller that must tell them apart asks
  // IsNull.
  if (IsNull(col)) return {};
  return std::string_view(PQgetvalue(result_, row_, col),
                          static_cast<size_t>(PQgetlength(result_, row_, col)));
}

void PgResult::Row::fail(int col, std::string_view kind) {
  if (!status_.ok()) return;
  const char* name = PQfname(result_, col);
  status_ = util::InternalError(fmt::format("cannot read column {} as {}: {:?}",
                                            name != nullptr ? name : "?", kind, Text(col)));
}

int32_t PgResult::Row::Int32(int col) {
  if (IsNull(col)) return 0;
  const std::string_view text = Text(col);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12.5" gives 12 without an error.
  // Comparing the end pointer with the end of the text turns that into a failure.
  if (error != std::errc() || end != text.data() + text.size()) fail(col, "int32");
  return value;
}

double PgResult::Row::Double(int col) {
  if (IsNull(col)) return 0;
  const std::string_view text = Text(col);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    // from_chars reads "inf" and "nan" but not the server's "Infinity".
    if (text == "Infinity") return HUGE_VAL;
    if (text == "-Infinity") return -HUGE_VAL;
    fail(col, "double");
  }
  return value;
}

float PgResult::Row::Float(int col) {
  if (IsNull(col)) return 0;
  const std::string_view text = Text(col);
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    if (text == "Infinity") return HUGE_VALF;
    if (text == "-Infinity") return -HUGE_VALF;
    fail(col, "float");
  }
  return value;
}

bool PgResult::Row::Bool(int col) {
  if (IsNull(col)) return false;
  const std::string_view text = Text(col);
  if (text == "t") return true;
  if (text != "f") fail(col, "boolean");
  return false;
}

std::string PgResult::Row::Bytes(int col) {
  if (IsNull(col)) return {};
  const std::string_view text = Text(col);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Hex output is \x followed by two digits per byte, so the length is even. An empty value is \x
  // alone, which passes this check and decodes to no bytes.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    fail(col, "bytea");
    return {};
  }
  std::string bytes;
  bytes.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      // One bad digit discards the bytes decoded so far, so no partial value is returned.
      fail(col, "bytea");
      return {};
    }
    // For the digits 4a, high is 4 and low is 10, which gives 4 * 16 + 10 = 74.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

util::Status PgError(const PGresult* result, PGconn* conn) {
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // A result with a primary message describes the error itself and becomes an internal error.
  // Without one, the text comes from the connection, or from the result if that is empty, and the
  // status is unavailable.
  if (primary != nullptr) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return util::InternalError(fmt::format("{}: {} (SQLSTATE {})",
                                           severity != nullptr ? severity : "ERROR", primary,
                                           state != nullptr ? state : "?????"));
  }
  std::string message = conn != nullptr ? PQerrorMessage(conn) : "";
  if (message.empty() && result != nullptr) message = PQresultErrorMessage(result);
  // libpq's messages run over several lines ("...failed: Connection refused\n\tIs
  // the server running..."); the log holds one line per message.
  std::string oneLine;
  for (const char c : message) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank) {
      // A run of blanks becomes one space and leading blanks are dropped: "failed\n\tIs" becomes
      // "failed Is".
      if (!oneLine.empty() && oneLine.back() != ' ') oneLine.push_back(' ');
    } else {
      oneLine.push_back(c);
    }
  }
  while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
  message = oneLine.empty() ? "database request failed" : oneLine;
  return util::UnavailableError(std::move(message));
}

}  // namespace fernmarch::persist
