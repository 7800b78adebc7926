#pragma once

// The HTTP message types used inside the dashboard server. Nothing outside
// src/web includes this header.

#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace fernmarch::web {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// What a route answers. The session writes `response` (after `notBefore`,
// when set); with `stream`, `response` carries only the status and headers of
// the live feed and the session then streams the feed's messages itself.
struct Reply {
  HttpResponse response;
  std::chrono::steady_clock::time_point notBefore{};
  bool stream = false;
};

// A reply with `status`, no body and the request's HTTP version.
HttpResponse MakeResponse(http::status status, const HttpRequest& request);
// A plain-text error reply: "message\n", "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
HttpResponse PlainError(http::status status, std::string_view message, const HttpRequest& request);

}  // namespace fernmarch::web
