/*
 * Builds responses that mirror the request's HTTP version and keep-alive choice; the plain-text
 * error starts from the same base, so a client that asked to close gets a closing error too.
 */
#include "web/http_types.h"

namespace fernmarch::web {

HttpResponse MakeResponse(http::status status, const HttpRequest& request) {
  HttpResponse response(status, request.version());
  response.keep_alive(request.keep_alive());
  return response;
}

HttpResponse PlainError(http::status status, std::string_view message, const HttpRequest& request) {
  HttpResponse response = MakeResponse(status, request);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body().assign(message);
  response.body() += '\n';
  return response;
}

}  // namespace fernmarch::web
