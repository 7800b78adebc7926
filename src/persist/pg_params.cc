/*
 * Collects statement parameters and lays them out as the parallel arrays libpq expects. Each adder
 * appends one entry to values_, null_ and binary_, so the three vectors keep equal length and
 * index 0 describes $1. Numbers and booleans become text and go through Text, while Bytes marks
 * its entry as binary.
 */
#include "persist/pg_params.h"

#include <fmt/format.h>

#include <cmath>

namespace fernmarch::persist {

std::string PgDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", value);
}

std::string PgFloat(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", value);
}

PgParams& PgParams::Text(std::string value) {
  values_.push_back(std::move(value));
  null_.push_back(false);
  binary_.push_back(false);
  return *this;
}

PgParams& PgParams::Null() {
  // The empty string holds the slot so that later parameters keep their numbers; Values gives a
  // null pointer for it.
  values_.emplace_back();
  null_.push_back(true);
  binary_.push_back(false);
  return *this;
}

PgParams& PgParams::Int(int64_t value) { return Text(fmt::format("{}", value)); }
PgParams& PgParams::Double(double value) { return Text(PgDouble(value)); }
PgParams& PgParams::Float(float value) { return Text(PgFloat(value)); }
PgParams& PgParams::Bool(bool value) { return Text(value ? "true" : "false"); }

PgParams& PgParams::Bytes(std::string value) {
  values_.push_back(std::move(value));
  null_.push_back(false);
  binary_.push_back(true);
  return *this;
}

std::vector<const char*> PgParams::Values() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    out.push_back(null_[i] ? nullptr : values_[i].c_str());
  }
  return out;
}

std::vector<int> PgParams::Lengths() const {
  std::vector<int> out;
  out.reserve(values_.size());
  // Binary entries depend on the length, since they may contain zero bytes; libpq ignores it for
  // text and null entries.
  for (const std::string& value : values_) out.push_back(static_cast<int>(value.size()));
  return out;
}

std::vector<int> PgParams::Formats() const {
  std::vector<int> out;
  out.reserve(values_.size());
  for (const bool binary : binary_) out.push_back(binary ? 1 : 0);
  return out;
}

}  // namespace fernmarch::persist
