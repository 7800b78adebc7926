#include "bridge/settler_data.h"

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "util/ascii.h"

namespace fernmarch::bridge {
namespace {

using Json = nlohmann::json;

// Deeper documents are refused rather than walked.
constexpr int kMaxDepth = 10000;

// Reads the document as a stream of parse events, keeping only the strings
// of the four known top-level keys; nothing else is built.
class SettlerDataReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override {
    if (depth_ == 0) return fail("cannot unmarshal null into settler data (an object)");
    return true;  // A null leaves the field as it is.
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool string(string_t& value) override {
    if (depth_ != 1 || field_ == nullptr) return scalar("string");
    *field_ = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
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
  simulation::SettlerAddonData& data() { return data_; }

 private:
  std::string* fieldNamed(std::string_view name) {
    if (util::EqualFoldAscii(name, "name")) return &data_.Name;
    if (util::EqualFoldAscii(name, "role")) return &data_.Role;
    if (util::EqualFoldAscii(name, "villageId")) return &data_.VillageID;
    if (util::EqualFoldAscii(name, "gender")) return &data_.Gender;
    return nullptr;
  }

  bool fail(std::string message) {
    if (status_.ok()) status_ = util::InvalidArgumentError(std::move(message));
    return false;
  }

  // A value that no known field takes.
  bool scalar(std::string_view kind) {
    if (depth_ == 0) {
      return fail(fmt::format("cannot unmarshal {} into settler data (an object)", kind));
    }
    if (depth_ == 1 && field_ != nullptr) {
      return fail(fmt::format("cannot unmarshal {} into a string field", kind));
    }
    return true;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "object") {
      return fail(fmt::format("cannot unmarshal {} into settler data (an object)", kind));
    }
    if (depth_ == 1 && field_ != nullptr) {
      return fail(fmt::format("cannot unmarshal {} into a string field", kind));
    }
    if (depth_ >= kMaxDepth) return fail("exceeded max depth");
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // Back in the top-level object, the next value needs a key of its own.
    if (depth_ == 1) field_ = nullptr;
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;  // Field whose value comes next, at depth 1.
  simulation::SettlerAddonData data_;
  util::Status status_;
};

}  // namespace

util::StatusOr<simulation::SettlerAddonData> ParseSettlerAddonData(std::string_view json) {
  SettlerDataReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json, &reader);
  } catch (const std::exception& error) {
    return util::InvalidArgumentError(error.what());
  }
  if (!reader.status().ok()) return reader.status();
  if (!parsed) return util::InvalidArgumentError("invalid settler data");
  return std::move(reader.data());
}

}  // namespace fernmarch::bridge
