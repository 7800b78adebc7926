#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fernmarch::util {

// Builds compact JSON text in the server's one output format: keys in the
// order written, no blanks, numbers in their shortest round-trip form (a
// 32-bit value at 32-bit precision; exponent form only below 1e-6 or from
// 1e21 on, as "1e-7" / "1e+21"), strings with ", \, control characters and
// <, >, &, U+2028, U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
// Non-finite numbers, which JSON cannot carry, are written as null.
//
// Commas are inserted automatically. Not safe for concurrent use.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Inside an object: the next member's key.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Double(double value);
  JsonWriter& Float(float value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Already-encoded JSON text, inserted as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Single values, for callers that format by hand.
  static std::string Quote(std::string_view value);
  static std::string FormatDouble(double value);
  static std::string FormatFloat(float value);

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: true once it holds a value.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace fernmarch::util
