/*
 * Turns a JSON object into RegistrationData without building a document tree.
 * ParseRegistrationData runs the parser, which calls RegistrationReader once per token; depth_ and
 * field_ together tell whether a value belongs to a known top-level key, is to be ignored, or is
 * an error. A callback that returns false stops the parse, and the reason stays in status_ for
 * ParseRegistrationData to return.
 */
#include "bridge/registration_data.h"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "util/ascii.h"

namespace fernmarch::bridge {
namespace {

using Json = nlohmann::json;

// Deeper documents are refused rather than walked.
constexpr int kMaxDepth = 10000;

// Reads the document as a stream of parse events, keeping only the values
// of the known top-level keys; nothing else is built, so neither size nor
// nesting of ignored values costs more than the parse itself.
class RegistrationReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override {
    if (depth_ == 0) return fail("cannot unmarshal null into registration data (an object)");
    // A null leaves the field as it is.
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t value) override {
    // A double holds integers exactly up to 2^53; beyond that the value is rounded, so
    // 9007199254740993 is stored as 9007199254740992.
    return number("number", static_cast<double>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return number("number", static_cast<double>(value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return number("number", value);
  }
  bool string(string_t& value) override {
    // A string inside a nested value or under an unknown key is left to scalar(), which ignores
    // it, or refuses it when it is the whole document.
    if (depth_ != 1 || field_ == Field::kNone) return scalar("string");
    std::string* target = stringField();
    if (target == nullptr) return typeError("string");
    *target = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Only keys of the outermost object select a field: in {"a": {"x": 1}} the inner x is skipped
    // and data_.x stays as it was.
    if (depth_ == 1) field_ = fieldNamed(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string_view message = error.what();
    if (!message.empty() && message.front() == '[') {
      if (size_t end = message.find("] "); end != std::string_view::npos) {
        message.remove_prefix(end + 2);
      }
    }
    return fail(std::string(message));
  }

  const util::Status& status() const { return status_; }
  RegistrationData& data() { return data_; }

 private:
  // kNone marks an unknown key, whose value is skipped whatever its type. A new field needs an
  // entry in kKnown, a name in fieldName and a case in stringField or numberField.
  enum class Field { kNone, kUUID, kSpeciesID, kVsEntityCode, kX, kY, kZ };

  static Field fieldNamed(std::string_view name) {
    struct Known {
      std::string_view name;
      Field field;
    };
    static constexpr Known kKnown[] = {
        {"uuid", Field::kUUID},
        {"species_id", Field::kSpeciesID},
        {"vs_entity_code", Field::kVsEntityCode},
        {"x", Field::kX},
        {"y", Field::kY},
        {"z", Field::kZ},
    };
    for (const Known& known : kKnown) {
      // Letter case is ignored, so "X" and "x" name one field; in {"X": 1, "x": 2} the later value
      // wins and x becomes 2.
      if (util::EqualFoldAscii(name, known.name)) return known.field;
    }
    return Field::kNone;
  }

  static std::string_view fieldName(Field field) {
    switch (field) {
      case Field::kUUID:
        return "uuid";
      case Field::kSpeciesID:
        return "species_id";
      case Field::kVsEntityCode:
        return "vs_entity_code";
      case Field::kX:
        return "x";
      case Field::kY:
        return "y";
      case Field::kZ:
        return "z";
      case Field::kNone:
        break;
    }
    return "";
  }

  // Null means that the current field does not take strings; callers use this both to find the
  // target and to test its type.
  std::string* stringField() {
    switch (field_) {
      case Field::kUUID:
        return &data_.uuid;
      case Field::kSpeciesID:
        return &data_.speciesID;
      case Field::kVsEntityCode:
        return &data_.vsEntityCode;
      default:
        return nullptr;
    }
  }

  double* numberField() {
    switch (field_) {
      case Field::kX:
        return &data_.x;
      case Field::kY:
        return &data_.y;
      case Field::kZ:
        return &data_.z;
      default:
        return nullptr;
    }
  }

  bool fail(std::string message) {
    // Keeps the first failure, so a later one cannot hide the original cause.
    if (status_.ok()) status_ = util::InvalidArgumentError(std::move(message));
    return false;
  }

  // Call only while field_ names a known field: a field that is not a string is reported as a
  // number, which would be wrong for kNone.
  bool typeError(std::string_view kind) {
    const bool wantsString = stringField() != nullptr;
    return fail(fmt::format("cannot unmarshal {} into field \"{}\" of type {}", kind,
                            fieldName(field_), wantsString ? "string" : "number"));
  }

  // A value that no known field of this kind takes.
  bool scalar(std::string_view kind) {
    if (depth_ == 0) {
      return fail(fmt::format("cannot unmarshal {} into registration data (an object)", kind));
    }
    if (depth_ == 1 && field_ != Field::kNone) return typeError(kind);
    return true;
  }

  // An integer and a float arrive here alike, so 5 and 5.0 give the same coordinate. A number
  // under a string key such as "uuid" is refused, not converted to text.
  bool number(std::string_view kind, double value) {
    if (depth_ != 1 || field_ == Field::kNone) return scalar(kind);
    double* target = numberField();
    if (target == nullptr) return typeError(kind);
    if (!std::isfinite(value)) {
      return fail(fmt::format("field \"{}\" is not a finite number", fieldName(field_)));
    }
    *target = value;
    return true;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "object") {
      return fail(fmt::format("cannot unmarshal {} into registration data (an object)", kind));
    }
    // Each known field takes a single string or number, so an object or array in its place is a
    // type error; under an unknown key it is entered and its contents are ignored.
    if (depth_ == 1 && field_ != Field::kNone) return typeError(kind);
    // The outermost object counts as level 1, so 10000 levels may be open at once and opening one
    // more fails.
    if (depth_ >= kMaxDepth) return fail("exceeded max depth");
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // Back in the top-level object, the next value needs a key of its own.
    if (depth_ == 1) field_ = Field::kNone;
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::kNone;  // Key whose value comes next, at depth 1.
  RegistrationData data_;
  util::Status status_;
};

}  // namespace

// Keys may be absent: their fields keep the values a new RegistrationData starts with, and no
// error is raised, so a caller that needs a field must check it.
util::StatusOr<RegistrationData> ParseRegistrationData(std::string_view json) {
  RegistrationReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json, &reader);
  } catch (const std::exception& error) {
    return util::InvalidArgumentError(error.what());
  }
  // Checked before the parser's own result because it carries the specific message; the general
  // text below serves only a parse that failed without one.
  if (!reader.status().ok()) return reader.status();
  if (!parsed) return util::InvalidArgumentError("invalid registration data");
  // data() returns a reference, so the move takes the strings out of the reader, which is not used
  // again.
  return std::move(reader.data());
}

}  // namespace fernmarch::bridge
