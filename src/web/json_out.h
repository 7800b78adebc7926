#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_writer.h"
#include "util/status.h"

namespace fernmarch::web {

// The dashboard's JSON encoder: the house JsonWriter, plus the rule that a
// number JSON cannot carry (NaN, infinities) fails the whole encoding instead
// of being written. Finish returns the text or that failure. Not safe for
// concurrent use.
class JsonOut {
 public:
  JsonOut& BeginObject() {
    writer_.BeginObject();
    return *this;
  }
  JsonOut& EndObject() {
    writer_.EndObject();
    return *this;
  }
  JsonOut& BeginArray() {
    writer_.BeginArray();
    return *this;
  }
  JsonOut& EndArray() {
    writer_.EndArray();
    return *this;
  }
  JsonOut& Key(std::string_view key) {
    writer_.Key(key);
    return *this;
  }
  JsonOut& String(std::string_view value) {
    writer_.String(value);
    return *this;
  }
  JsonOut& Double(double value);
  JsonOut& Float(float value);
  JsonOut& Int(int64_t value) {
    writer_.Int(value);
    return *this;
  }
  JsonOut& Bool(bool value) {
    writer_.Bool(value);
    return *this;
  }

  // The encoded text, or "json: unsupported value: V" for the first number
  // that could not be encoded.
  util::StatusOr<std::string> Finish();

 private:
  util::JsonWriter writer_;
  std::string error_;  // Empty while the encoding is sound.
};

}  // namespace fernmarch::web
