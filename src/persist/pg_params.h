#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fernmarch::persist {

// The positional parameters ($1, $2, ...) of one statement, in order. Every
// value reaches the server as a parameter, never as SQL text. Texts and
// numbers travel in text form, bytes in binary form (for BYTEA columns).
//
// Not safe for concurrent use.
class PgParams {
 public:
  PgParams& Text(std::string value);
  PgParams& Null();
  PgParams& Int(int64_t value);
  // The shortest text that reads back as the same value; non-finite values
  // as the server spells them (NaN, Infinity, -Infinity).
  PgParams& Double(double value);
  PgParams& Float(float value);
  PgParams& Bool(bool value);
  PgParams& Bytes(std::string value);

  int Count() const { return static_cast<int>(values_.size()); }
  // Arrays for PQexecParams; valid until the next change.
  std::vector<const char*> Values() const;
  std::vector<int> Lengths() const;
  std::vector<int> Formats() const;

 private:
  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<bool> binary_;
};

// Number text for the server: shortest round-trip digits, non-finite values
// spelled NaN, Infinity, -Infinity. Shared by parameters and COPY rows.
std::string PgDouble(double value);
std::string PgFloat(float value);

}  // namespace fernmarch::persist
