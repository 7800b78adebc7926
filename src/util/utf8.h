#pragma once

#include <cstddef>
#include <string_view>

namespace fernmarch::util {

// One character decoded from UTF-8 text.
struct Utf8Char {
  char32_t codePoint = 0;
  // Bytes the character takes; 0 when the bytes at that place are not valid
  // UTF-8 (a stray continuation byte, a truncated or overlong sequence, a
  // surrogate half, or a value past U+10FFFF).
  size_t length = 0;
};

// Decodes the character that starts at s[i]. Precondition: i < s.size().
Utf8Char DecodeUtf8(std::string_view s, size_t i);

// Whether quoted text shows the code point as it is: true for printable
// ASCII and for every other character except the C1 controls, the unusual
// spaces and invisible format characters, the private use areas and the
// non-characters.
bool IsPrintable(char32_t cp);

}  // namespace fernmarch::util
