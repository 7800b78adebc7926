#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "web/embedded_files.h"
#include "web/http_types.h"

namespace fernmarch::web {

// Serves the embedded front-end files as a standard static file server does:
// "/" answers with index.html, "/index.html" is redirected (301) to "./", a
// folder named without its final slash is redirected to the name with it,
// each file's content type follows its extension, and range (single and
// multiple) and conditional requests (If-Match, If-None-Match, If-Range on
// the files' strong ETags) are answered as HTTP asks. The files carry no
// modification time, so date conditions are ignored.
//
// Read-only after construction; safe for concurrent use.
class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files);

  // True when `name` (a relative path without leading "/") is a valid path
  // naming a file or a folder of the tree.
  bool Opens(std::string_view name) const;

  // The answer for `path` (decoded, starting with "/"). A path naming
  // nothing answers 404 "404 page not found".
  HttpResponse Serve(const HttpRequest& request, std::string_view path) const;

  // The content type served for a file name.
  static std::string_view ContentType(std::string_view name);

 private:
  struct File {
    std::string_view data;
    std::string etag;
    std::string_view contentType;
  };
  HttpResponse serveFile(const HttpRequest& request, const File& file) const;

  // Constant after construction.
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;  // Every folder holding a file.
};

}  // namespace fernmarch::web
