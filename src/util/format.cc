/*
 * Turns floating-point numbers and text into the form used in log lines. A float goes through
 * std::to_chars for its shortest round-trip digits, is split into sign, digits and exponent, and
 * is then laid out again in %g style. Text is walked one UTF-8 character at a time and escaped
 * where needed, while the JSON variant leaves the work to AppendJsonString. No state is kept
 * between calls.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/json_writer.h"
#include "util/utf8.h"

namespace fernmarch::util {
namespace {

// Formats `digits` (shortest round-trip digits) with decimal exponent `exp`
// (the value is d.ddd × 10^exp) in %g style with the given exponent limit.
std::string GStyle(bool negative, std::string_view digits, int exp, int exponentLimit) {
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= exponentLimit) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    // The exponent has a sign and at least two digits: digits "15" with exp -5 give "1.5e-05".
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // With digits "15" and exp -4 this adds three zeros, giving "0.00015".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  // Too few digits to reach the decimal point, so zeros fill the gap: "12" with exp 3 becomes
  // "1200".
  if (digits.size() <= intDigits) {
    out.append(digits);
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits.substr(0, intDigits));
    out.push_back('.');
    out.append(digits.substr(intDigits));
  }
  return out;
}

// A template so that a float is never widened: 0.1f yields "0.1", not the longer digits of its
// double value.
template <typename F>
std::string FormatShortest(F value) {
  // NaN and infinities must leave here, because their to_chars text has no exponent for the
  // parsing below to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Negative zero compares equal to zero, so only signbit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(text.data() + e + 1, text.data() + text.size(), exp);
  // std::from_chars accepts a minus sign but no plus, so "+06" left exp at 0 above and is parsed
  // again past its sign.
  if (text[e + 1] == '+') std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
  // The shortest digits, switching to exponent form when
  // the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05).
  return GStyle(negative, digits, exp, 6);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = DecodeUtf8(s, i);
    // A length of 0 marks a byte that does not decode. Only that byte is consumed, so decoding
    // resumes at the very next one.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double value) { return FormatShortest(value); }

std::string FormatFloat32(float value) { return FormatShortest(value); }

std::string QuoteJson(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s, JsonEscaping::kLogText);
  return out;
}

}  // namespace fernmarch::util
