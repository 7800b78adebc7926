#pragma once

#include <cstddef>
#include <string_view>

namespace fernmarch::util {

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case; every other byte must match exactly. This is how JSON
// object keys are matched to the fields they fill.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

}  // namespace fernmarch::util
