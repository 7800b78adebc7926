/*
 * Writes JSON text piece by piece into one string. Each value or key first passes through
 * BeforeValue, which places commas using a stack with one flag per open container, and then
 * appends its own text. A number that JSON cannot carry leaves an error in the writer instead of
 * stopping it, and Finish hands out either the text or that error. The string and number helpers
 * are also reachable on their own, without a writer's state.
 */
#include "util/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/format.h"
#include "util/utf8.h"

namespace fernmarch::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so `unit` must be below 0x10000; higher bits would be dropped.
void AppendEscape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// Appends the number's JSON form to `out`; false (appending nothing) for
// NaN and infinities.
template <typename F>
bool AppendNumber(std::string& out, F value, F low, F high) {
  if (!std::isfinite(value)) return false;
  char buffer[64];
  const F magnitude = std::fabs(value);
  // Zero is below `low` too, but is kept out of exponent form so that it prints as "0".
  if (magnitude != 0 && (magnitude < low || magnitude >= high)) {
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    char* end = result.ptr;
    // "1e-07" -> "1e-7": the exponent carries no leading zero.
    char* e = std::find(buffer, end, 'e');
    // std::to_chars writes at least two exponent digits, so at most one leading zero needs
    // removing; "1e+21" and "1e+100" pass unchanged.
    if (e != end && e + 2 < end && e[2] == '0') {
      std::copy(e + 3, end, e + 2);
      --end;
    }
    out.append(buffer, end);
    return true;
  }
  // Magnitudes here are zero or within [low, high), which keeps the fixed form short enough for
  // the buffer.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
  return true;
}

template <typename F>
StatusOr<std::string> FormatNumber(F value, F low, F high) {
  std::string text;
  if (!AppendNumber(text, value, low, high)) {
    return InvalidArgumentError("json: unsupported value: " + util::FormatFloat(value));
  }
  return text;
}

// True for the bytes a JSON string keeps as they are in both escapings:
// printable ASCII other than ", \, <, >, & and DEL.
constexpr bool IsPlainByte(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  const bool htmlSafe = escaping == JsonEscaping::kHtmlSafe;
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of bytes that need no escape are copied at once.
    size_t run = i;
    while (run < s.size() && IsPlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += htmlSafe ? "\\u0008" : "\\b";
          break;
        case '\f':
          out += htmlSafe ? "\\u000c" : "\\f";
          break;
        default: {
          // DEL is escaped only in the log form and <, >, & only in the HTML-safe one; whichever
          // the mode keeps is copied as it is.
          const bool escape =
              b < 0x20 || (htmlSafe ? (b == '<' || b == '>' || b == '&') : b == 0x7F);
          if (escape) {
            AppendEscape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
        }
      }
      ++i;
      continue;
    }
    const auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid in JSON but count as line terminators in JavaScript source.
    const bool keep = htmlSafe ? (cp != 0x2028 && cp != 0x2029) : IsPrintable(cp);
    if (keep) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      AppendEscape(out, cp);
    } else {
      const char32_t offset = cp - 0x10000;
      AppendEscape(out, 0xD800 + (offset >> 10));
      AppendEscape(out, 0xDC00 + (offset & 0x3FF));
    }
    i += len;
  }
  out.push_back('"');
}

// Must run before anything is appended for a value or key. A value right after a key takes no
// comma, since the key has already placed it; otherwise a comma goes in unless this is the
// container's first entry. At top level, with the stack empty, no comma is written.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_.push_back(',');
    hasValue_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed only after BeforeValue, which has to mark the parent container, not the new one.
  hasValue_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The parent's flag was set when this container began, so a following sibling gets its comma.
  // The stack does not record the kind of container, so callers must pair Begin and End calls
  // themselves.
  if (!hasValue_.empty()) hasValue_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  hasValue_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  if (!hasValue_.empty()) hasValue_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key, JsonEscaping::kHtmlSafe);
  out_.push_back(':');
  // Makes the next BeforeValue skip the comma, so that the value follows the colon directly.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value, JsonEscaping::kHtmlSafe);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  // On failure nothing is appended for the number and only the first error is kept. Writing may go
  // on, but Finish will then discard the text.
  if (!AppendNumber(out_, value, 1e-6, 1e21) && status_.ok())
    status_ = FormatDouble(value).status();
  return *this;
}

JsonWriter& JsonWriter::Float(float value) {
  BeforeValue();
  if (!AppendNumber(out_, value, 1e-6f, 1e21f) && status_.ok())
    status_ = FormatFloat(value).status();
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // Enough for any 64-bit integer, which takes at most 20 characters including the sign.
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped, so it must be exactly one complete JSON value for the
// output to stay valid.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

StatusOr<std::string> JsonWriter::Finish() {
  Status status = std::move(status_);
  std::string out = std::move(out_);
  // A moved-from string has an unspecified value, so it is cleared explicitly. All state is reset
  // before the status is looked at, which lets the writer be used again after a failure as well.
  out_.clear();
  status_ = Status();
  hasValue_.clear();
  afterKey_ = false;
  if (!status.ok()) return status;
  return out;
}

// The limits match those in Double, so a value formatted alone reads the same as one written
// inside a document.
StatusOr<std::string> JsonWriter::FormatDouble(double value) {
  return FormatNumber(value, 1e-6, 1e21);
}

StatusOr<std::string> JsonWriter::FormatFloat(float value) {
  return FormatNumber(value, 1e-6f, 1e21f);
}

std::string JsonWriter::Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  AppendJsonString(out, value, JsonEscaping::kHtmlSafe);
  return out;
}

}  // namespace fernmarch::util
