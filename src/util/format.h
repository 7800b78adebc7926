#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace fernmarch::util {

// Text helpers for the log lines and the event data built alongside them:
// quoted text (`Quote`), booleans as true/false (`Bool`), floats in their
// shortest form (`FormatFloat`) and lists in square brackets (`List`).

// `s` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t
// \v, other control and non-printable characters as \xNN (ASCII), \uNNNN or
// \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN. Printable UTF-8 is kept.
std::string Quote(std::string_view s);

// `s` as a JSON string that reads as `Quote(s)`: the same text wherever
// Quote's output is already valid JSON (all ordinary text), with the escapes
// JSON lacks written as JSON ones (see JsonEscaping::kLogText): \a and \v
// and ASCII controls as \u00NN, a byte that is not UTF-8 as \ufffd, a
// character past U+FFFF as a surrogate pair. For the event data that must
// parse as JSON.
std::string QuoteJson(std::string_view s);

inline std::string_view Bool(bool b) { return b ? "true" : "false"; }

// The shortest digits that read back as `value`, in exponent form ("1e+06", "1.5e-05") when the
// decimal exponent is below -4 or at least 6, else plain ("123456", "0.0001"); "NaN", "+Inf",
// "-Inf".
std::string FormatFloat(double value);

// Same for a 32-bit value, at 32-bit precision.
std::string FormatFloat32(float value);

namespace internal {
template <typename T>
std::string ListElement(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(Bool(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return FormatFloat(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return FormatFloat32(v);
  } else {
    return fmt::format("{}", v);
  }
}
}  // namespace internal

// "[a b c]": each element as Bool, FormatFloat or FormatFloat32 writes it
// (other types as fmt writes them), separated by single blanks.
template <typename Range>
std::string List(const Range& range) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : range) {
    if (!first) out.push_back(' ');
    first = false;
    out += internal::ListElement(element);
  }
  out.push_back(']');
  return out;
}

}  // namespace fernmarch::util
