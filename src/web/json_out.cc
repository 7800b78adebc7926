/*
 * Passes numbers on to the writer and remembers the first that is not finite, so a chain of calls
 * needs no checks until Finish reports it.
 */
#include "web/json_out.h"

#include <cmath>

namespace fernmarch::web {
namespace {

std::string unsupported(double value) {
  if (std::isnan(value)) return "json: unsupported value: NaN";
  return value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

JsonOut& JsonOut::Double(double value) {
  // The value is still written, but Finish then returns the error and not the text.
  if (!std::isfinite(value) && error_.empty()) error_ = unsupported(value);
  writer_.Double(value);
  return *this;
}

JsonOut& JsonOut::Float(float value) {
  if (!std::isfinite(value) && error_.empty()) error_ = unsupported(value);
  writer_.Float(value);
  return *this;
}

util::StatusOr<std::string> JsonOut::Finish() {
  if (!error_.empty()) return util::Status(util::StatusCode::kInvalidArgument, error_);
  return writer_.Take();
}

}  // namespace fernmarch::web
