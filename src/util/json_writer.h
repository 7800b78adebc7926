#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace fernmarch::util {

// How a JSON string treats the characters that JSON allows unescaped. Both
// escape ", \ and the control characters below U+0020, and replace each byte
// that is not valid UTF-8 by \ufffd.
enum class JsonEscaping {
  // The writer's form, safe inside HTML and script text: <, >, & as \u003c,
  // \u003e, \u0026, U+2028 and U+2029 as \u2028, \u2029; \b and \f as \u0008
  // and \u000c; all other valid text kept as it is.
  kHtmlSafe,
  // The log's quoted text (util::Quote) wherever that is already valid JSON:
  // <, >, & kept; \b and \f by name; every character that Quote shows as an
  // escape written as \uNNNN (past U+FFFF as a surrogate pair).
  kLogText,
};

// Appends `s` as a JSON string, in double quotes, to `out`.
void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping);

// Builds compact JSON text in the server's one output format, the form the
// web API sends: keys in the order written, no blanks, numbers in their
// shortest round-trip form (a 32-bit value at 32-bit precision, so 0.1f is
// "0.1"; exponent form only below 1e-6 or from 1e21 on, as "1e-7" /
// "1e+21"), strings escaped as JsonEscaping::kHtmlSafe.
//
// JSON cannot carry NaN or infinities: writing one records an
// InvalidArgument error, and Finish then fails. Commas are inserted
// automatically. Not safe for concurrent use.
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

  // The first error recorded, or ok.
  const Status& status() const { return status_; }
  // The text written, or the first error recorded. Leaves the writer empty.
  StatusOr<std::string> Finish();

  // Single values, for callers that format by hand.
  static std::string Quote(std::string_view value);
  // InvalidArgument for NaN and infinities.
  static StatusOr<std::string> FormatDouble(double value);
  static StatusOr<std::string> FormatFloat(float value);

 private:
  void BeforeValue();

  std::string out_;
  Status status_;
  // One entry per open container: true once it holds a value.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace fernmarch::util
