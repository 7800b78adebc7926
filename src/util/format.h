#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace fernmarch::util {

// Text helpers for the log formats used across the server.
//
// In the quoted formats, %q is `Quote`, %v of a boolean is `Bool`, %v of a
// 64-bit float is `FormatFloat`, %v of a list is `List`.

// `s` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t
// \v, other control and non-printable characters as \xNN (ASCII), \uNNNN or
// \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN. Printable UTF-8 is kept.
std::string Quote(std::string_view s);

// `Quote(s)` as a JSON string: the same text wherever %q is already valid
// JSON (all ordinary text), with only the escapes JSON lacks rewritten: \a
// and \v, \xNN (an ASCII control as \u00NN, a byte that is not UTF-8 as
// \ufffd) and \UNNNNNNNN (as a surrogate pair). For the event data that
// the formats build with %q and that must parse as JSON.
std::string QuoteJson(std::string_view s);

inline std::string_view Bool(bool b) { return b ? "true" : "false"; }

// %v of a float: the shortest digits that read back as `value`, in exponent
// form ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at
// least 6, else plain ("123456", "0.0001"); "NaN", "+Inf", "-Inf".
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

// "[a b c]": each element in its %v form, separated by single blanks.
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
