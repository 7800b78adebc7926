#pragma once

#include <functional>
#include <string>

namespace fernmarch::web {

// What the dashboard's `/metrics` path answers: the metrics text, written
// anew for each request, behind the login when a password is set unless
// `open` says otherwise. Without `text` the path is not served (the
// single-page fallback answers it like any other path).
struct MetricsEndpoint {
  // Must be safe to call from any request's thread.
  std::function<std::string()> text;
  std::string contentType = "text/plain; version=0.0.4; charset=utf-8";
  bool open = false;
};

}  // namespace fernmarch::web
