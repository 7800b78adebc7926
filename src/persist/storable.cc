/*
 * Tests text and JSON against the database's limits and turns values into the text forms that rows
 * carry. The functions keep no state between calls and can be called in any order; the encoder's
 * alphabet and the decoder's character mapping must agree. The checks only answer yes or no and
 * leave it to the caller to drop or replace a refused value, as the annotation encoding does by
 * skipping the entry.
 */
#include "persist/storable.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace fernmarch::persist {
namespace {

constexpr int kMaxJsonDepth = 1000;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool StorableText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return false;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const util::Utf8Char c = util::DecodeUtf8(text, i);
    // A zero length marks a malformed sequence; returning here also keeps the loop from standing
    // still.
    if (c.length == 0) return false;
    i += c.length;
  }
  return true;
}

bool StorableInJson(std::string_view text) { return text.find('\0') == std::string_view::npos; }

bool StorableJson(std::string_view json) {
  // Depth and \u0000 escapes, outside and inside strings respectively.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        // The escape spans six characters, i to i + 5, so the bound keeps the look-ahead inside
        // the text.
        if (i + 5 < json.size() && json[i + 1] == 'u' && json.substr(i + 2, 4) == "0000") {
          return false;
        }
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Valid UTF-8, one value, no trailing text: the parser's own check.
  return nlohmann::json::accept(json.begin(), json.end());
}

std::string FinishOr(util::JsonWriter& json, std::string_view fallback) {
  util::StatusOr<std::string> text = json.Finish();
  return text.ok() ? std::move(*text) : std::string(fallback);
}

void AppendCopyText(std::string& row, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      // Doubling the backslash also keeps a value of \N as text, since COPY reads a bare \N as
      // NULL.
      case '\\':
        row += "\\\\";
        break;
      case '\n':
        row += "\\n";
        break;
      case '\r':
        row += "\\r";
        break;
      case '\t':
        row += "\\t";
        break;
      default:
        row.push_back(c);
    }
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  if (i < bytes.size()) {
    // One or two bytes remain. The missing ones count as zero bits: "M" (0x4D) gives indexes 19
    // and 16, hence "TQ==", and "Ma" gives "TWE=".
    uint32_t n = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    const bool two = i + 1 < bytes.size();
    if (two) n |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(two ? kBase64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The output is cleared before the input is read, so `text` must not view `bytes`. After a
  // failure `bytes` may hold the groups decoded so far.
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; an equals sign elsewhere reaches value() and fails.
    // "TQ==" has pad 2 and yields one byte.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v < 0) return false;
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    bytes.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) bytes.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) bytes.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

}  // namespace fernmarch::persist
