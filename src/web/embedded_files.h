#pragma once

#include <span>
#include <string_view>

namespace fernmarch::web {

// One file of the dashboard's front end, compiled into the program.
struct EmbeddedFile {
  std::string_view name;  // Relative path with "/" separators, e.g. "assets/app.js".
  std::string_view data;
};

// Every embedded file, sorted by name. Generated at build time from the
// front end's output folder; the bytes live for the whole process.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace fernmarch::web
