/*
 * Turns one parsed HTTP request into a reply. Handle reduces the target to a decoded path and a
 * raw query, and route then tries its cases in a fixed order: token check, redirect to the clean
 * path, metrics, live feed, API routes, embedded files. Data routes read the stores and providers,
 * encode the result and hand it to writeJSON. Login ties the password check to the throttle and
 * only notes in the reply when it may be sent, so no thread waits here. The token travels in one
 * cookie, which login sets, logout clears and authorized reads.
 */
#include "web/router.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "util/ascii.h"
#include "web/api_json.h"

namespace fernmarch::web {
namespace {

constexpr std::string_view kCookieName = "fernmarch_token";
constexpr std::string_view kOkBody = R"({"ok":true})";
constexpr int kDefaultEventCount = 50;
constexpr int kMaxEventCount = 200;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `plusIsSpace` (query form) "+" stands for a blank.
// nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: in "%4", i + 2 equals the size and decoding
      // fails, while "%41" yields 4 * 16 + 1 = 65, an "A". Decoding is a single pass, so "%2541"
      // becomes the text "%41".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The path with "." and ".." elements and repeated slashes resolved, rooted
// at "/", keeping a final slash.
std::string cleanPath(std::string_view path) {
  // For "/a//b/../c/" the elements left are a and c, which gives "/a/c/". A ".." with nothing
  // before it is dropped, so the result cannot climb above "/".
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view element : elements) {
    out += '/';
    out += element;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

// The first value of `key` in a query string; pairs with a malformed escape
// or a semicolon are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A semicolon discards only its own pair: "a=1;b=2&c=3" still yields c. The query was already
    // advanced, so continue cannot loop forever.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::optional<std::string> name = unescape(pair.substr(0, eq), true);
    // Decoding comes after the split, so an escaped "&" or "=" stays inside its name or value. A
    // key without "=" counts as present with an empty value, unlike the nullopt of an absent key.
    const std::optional<std::string> value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

// The value of the first cookie named `name` in the request's Cookie headers.
std::optional<std::string> cookieValue(const HttpRequest& request, std::string_view name) {
  const auto [first, last] = request.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view line = field->value();
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      // Only the first "=" separates name from value, so a value that itself contains "=" survives
      // whole.
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The password of a login body: the first JSON value must be an object;
// its "password" member (matched without regard to case, the last one
// winning, null leaving it unset) must be a string. Anything after the
// first value is not read. nullopt for a body that is not such JSON.
std::optional<std::string> loginPassword(const std::string& body) {
  try {
    std::istringstream in(body);
    // The ordered type keeps members as they were written, which the last-one-wins rule needs:
    // {"password":"a","PASSWORD":"b"} gives "b", whereas a type sorted by key would visit
    // "PASSWORD" first and give "a".
    nlohmann::ordered_json value;
    in >> value;
    // A body of null counts as an empty password, as does an object without the member; login
    // checks and throttles both instead of refusing them as malformed.
    if (value.is_null()) return std::string();
    if (!value.is_object()) return std::nullopt;
    std::string password;
    for (const auto& [key, member] : value.items()) {
      if (!util::EqualFoldAscii(key, "password") || member.is_null()) continue;
      if (!member.is_string()) return std::nullopt;
      password = member.get<std::string>();
    }
    return password;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Wall-clock seconds, given to both CreateToken and VerifyToken so that the two work on the same
// scale; the throttle uses a steady clock instead.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setCors(HttpResponse& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "GET, OPTIONS");
  response.set(http::field::access_control_allow_headers, "Content-Type");
}

HttpResponse okBody(const HttpRequest& request) {
  HttpResponse response = MakeResponse(http::status::ok, request);
  // What the standard server infers for this body when no type is set.
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body().assign(kOkBody);
  return response;
}

Reply reply(HttpResponse response) {
  Reply r;
  r.response = std::move(response);
  return r;
}

}  // namespace

// The referenced objects, and those behind the provider pointers, must outlive the router; only
// the Providers struct itself is copied.
Router::Router(store::EntityStore& entityStore, world::RegionStore& regionStore,
               store::EventLog& eventLog, world::Clock& clock, Providers providers,
               const AuthConfig& auth, util::Logger& logger, MetricsEndpoint metrics)
    : entityStore_(entityStore),
      regionStore_(regionStore),
      eventLog_(eventLog),
      clock_(clock),
      providers_(providers),
      auth_(auth),
      logger_(logger),
      files_(EmbeddedFiles()),
      metrics_(std::move(metrics)) {}

Reply Router::Handle(const HttpRequest& request, const std::string& clientAddress) {
  std::string_view target = request.target();
  // The absolute form ("http://host/path") names the same resource.
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  // Splitting before decoding keeps an escaped question mark in the path: "/a%3Fb?c=1" gives the
  // path "/a?b" and the query "c=1". The query stays encoded because queryValue has to split it
  // first.
  const size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::optional<std::string> path = unescape(rawPath, false);
  // Refuses targets that are not rooted paths, such as the "*" of an OPTIONS request, and closes
  // the connection. The code after this relies on the leading slash, as path.substr(1) in route
  // does.
  if (!path || path->empty() || path->front() != '/') {
    HttpResponse bad = PlainError(http::status::bad_request, "400 Bad Request", request);
    bad.keep_alive(false);
    return reply(std::move(bad));
  }
  return route(request, *path, query, clientAddress);
}

// A HEAD request also runs the text callback and gets its body built as for GET. The length is
// computed last because it depends on the finished body.
HttpResponse Router::metrics(const HttpRequest& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    HttpResponse refused =
        PlainError(http::status::method_not_allowed, "method not allowed", request);
    refused.set(http::field::allow, "GET, HEAD");
    return refused;
  }
  HttpResponse response = MakeResponse(http::status::ok, request);
  response.set(http::field::content_type, metrics_.contentType);
  response.set(http::field::cache_control, "no-store");
  response.body() = metrics_.text();
  response.prepare_payload();
  return response;
}

bool Router::authorized(const HttpRequest& request) const {
  const std::optional<std::string> token = cookieValue(request, kCookieName);
  return token && auth_.VerifyToken(*token, unixNow());
}

// The order of the cases matters. The token check exempts "/api/auth/" so that login can be
// reached without a token. It compares the path before cleaning, so "//api/entities" is not held
// up there but redirected, and the request for the clean path is then checked in turn. The API
// routes match exact text, so an unclean CONNECT path, which skips the redirect, matches none of
// them.
Reply Router::route(const HttpRequest& request, std::string_view path, std::string_view query,
                    const std::string& clientAddress) {
  // The access check, in front of everything when a password is set.
  if (auth_.Enabled() && path.substr(0, 5) == "/api/" && path.substr(0, 10) != "/api/auth/" &&
      !authorized(request)) {
    return reply(PlainError(http::status::unauthorized, "unauthorized", request));
  }

  // Unclean paths are redirected to their clean form.
  if (request.method() != http::verb::connect) {
    const std::string clean = cleanPath(path);
    if (clean != path) {
      HttpResponse moved = MakeResponse(http::status::moved_permanently, request);
      std::string location = clean;
      if (!query.empty()) location += "?" + std::string(query);
      moved.set(http::field::location, location);
      return reply(std::move(moved));
    }
  }

  // This path lies outside "/api/", so the check at the top does not cover it and it needs its
  // own.
  if (path == "/metrics" && metrics_.text) {
    if (auth_.Enabled() && !metrics_.open && !authorized(request)) {
      return reply(PlainError(http::status::unauthorized, "unauthorized", request));
    }
    return reply(metrics(request));
  }

  if (path == "/api/events") {
    Reply stream;
    stream.stream = true;
    stream.response = MakeResponse(http::status::ok, request);
    stream.response.set(http::field::content_type, "text/event-stream");
    stream.response.set(http::field::cache_control, "no-cache");
    stream.response.set(http::field::connection, "keep-alive");
    stream.response.set(http::field::access_control_allow_origin, "*");
    return stream;
  }

  // Without a password, login and logout are no routes and fall through to the embedded files,
  // while the check route still exists and answers ok.
  const bool authRoute = path == "/api/auth/login" || path == "/api/auth/logout";
  const bool corsRoute = (authRoute && auth_.Enabled()) || path == "/api/auth/check" ||
                         path == "/api/entities" || path == "/api/regions" ||
                         path == "/api/chunks" || path == "/api/players" || path == "/api/status" ||
                         path == "/api/patches" || path == "/api/species" ||
                         path == "/api/settlements" || path == "/api/homes" ||
                         path == "/api/events/log" || path == "/api/history";
  if (corsRoute) {
    Reply answer;
    // A preflight is answered before any handler runs, so OPTIONS on the login path does not count
    // as an attempt.
    if (request.method() == http::verb::options) {
      answer.response = MakeResponse(http::status::no_content, request);
    } else if (path == "/api/auth/login") {
      answer = login(request, clientAddress);
    } else if (path == "/api/auth/logout") {
      answer.response = MakeResponse(http::status::ok, request);
      // Browsers match cookies by name and path, so Path=/ must equal the one login sets;
      // Max-Age=0 then expires the cookie.
      answer.response.set(http::field::set_cookie,
                          std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly");
    } else if (path == "/api/auth/check") {
      answer.response = !auth_.Enabled() || authorized(request)
                            ? okBody(request)
                            : PlainError(http::status::unauthorized, "unauthorized", request);
    } else {
      answer.response = api(request, path, query);
    }
    setCors(answer.response);
    return answer;
  }

  // The single-page fallback: a path naming no embedded file or folder gets
  // the application's page.
  if (path == "/" || files_.Opens(path.substr(1))) return reply(files_.Serve(request, path));
  return reply(files_.Serve(request, "/"));
}

// Wrong methods and unreadable bodies return before the throttle is asked, so they do not count as
// attempts. A correct password can also be answered late, because of delays that earlier failures
// from the same address have earned.
Reply Router::login(const HttpRequest& request, const std::string& clientAddress) {
  if (request.method() != http::verb::post) {
    return reply(PlainError(http::status::method_not_allowed, "method not allowed", request));
  }
  const std::optional<std::string> password = loginPassword(request.body());
  if (!password) return reply(PlainError(http::status::bad_request, "bad request", request));
  const bool matches = auth_.PasswordMatches(*password);
  Reply answer;
  answer.notBefore = throttle_.Attempt(clientAddress, matches, LoginThrottle::Clock::now());
  if (!matches) {
    answer.response = PlainError(http::status::unauthorized, "unauthorized", request);
    return answer;
  }
  answer.response = okBody(request);
  // The browser keeps the cookie for 86400 seconds, which is 24 hours. HttpOnly hides it from
  // scripts, and SameSite=Strict leaves it out of cross-site requests.
  answer.response.set(http::field::set_cookie,
                      std::string(kCookieName) + "=" + auth_.CreateToken(unixNow()) +
                          "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
  return answer;
}

HttpResponse Router::writeJSON(const HttpRequest& request, util::StatusOr<std::string> encoded) {
  HttpResponse response = MakeResponse(http::status::ok, request);
  response.set(http::field::content_type, "application/json");
  // On failure the encoder's message goes to the log, and the client gets status 200 with an empty
  // body.
  if (!encoded.ok()) {
    logger_.Logf("Web: JSON encode error: {}", encoded.status().message());
    return response;
  }
  response.body() = std::move(encoded).value();
  response.body() += '\n';
  return response;
}

// Serves the paths that route lists but does not answer itself. A path added to that list without
// a branch here would get the status summary at the end. Apart from history, the providers are
// dereferenced without a null test, so they must be set.
HttpResponse Router::api(const HttpRequest& request, std::string_view path,
                         std::string_view query) {
  if (path == "/api/entities") return writeJSON(request, EncodeEntities(entityStore_.All()));
  if (path == "/api/regions") return writeJSON(request, EncodeRegions(regionStore_.All()));
  if (path == "/api/chunks") {
    return writeJSON(request, EncodeChunks(providers_.chunks->LoadedChunks()));
  }
  if (path == "/api/players")
    return writeJSON(request, EncodePlayers(providers_.players->Players()));
  if (path == "/api/patches")
    return writeJSON(request, EncodePatches(providers_.patches->Patches()));
  if (path == "/api/species")
    return writeJSON(request, EncodeSpecies(providers_.species->Species()));
  if (path == "/api/homes") return writeJSON(request, EncodeHomes(providers_.homes->Homes()));
  if (path == "/api/settlements") {
    std::vector<SettlementInfo> settlements = providers_.settlements->Settlements();
    for (SettlementInfo& settlement : settlements) {
      // Counts the entities tagged with the village's id, at the cost of one store lookup per
      // village.
      settlement.VillagerCount =
          static_cast<int>(entityStore_.GetByTag(settlement.VillageID).size());
    }
    return writeJSON(request, EncodeSettlements(settlements));
  }
  if (path == "/api/history") {
    const std::optional<std::string> species = queryValue(query, "species");
    if (!species || species->empty()) {
      return PlainError(http::status::bad_request, "bad request", request);
    }
    const std::optional<std::string> patch = queryValue(query, "patch");
    PopulationSeriesInfo series;
    // Without a history provider the series stays empty and is still encoded. A patch parameter
    // that is present but empty selects the patch series, not the world total.
    if (providers_.history != nullptr) {
      series = patch ? providers_.history->PatchHistory(*patch, *species)
                     : providers_.history->WorldHistory(*species);
    }
    return writeJSON(request, EncodeHistory(patch ? &*patch : nullptr, *species, series));
  }
  if (path == "/api/events/log") {
    int n = kDefaultEventCount;
    if (const std::optional<std::string> text = queryValue(query, "n"); text && !text->empty()) {
      std::string_view digits = *text;
      // A literal "+" in the query has already become a blank, so "n=%2B20" gives 20 here, while
      // "n=+20" arrives as " 20", which from_chars rejects. Trailing text, overflow and values
      // outside 1 to 200 also leave the default of 50.
      if (digits.front() == '+') digits.remove_prefix(1);
      int value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && ptr == digits.data() + digits.size() && value >= 1 &&
          value <= kMaxEventCount) {
        n = value;
      }
    }
    return writeJSON(request, EncodeEvents(eventLog_.Recent(static_cast<size_t>(n))));
  }
  // /api/status
  StatusSummary status;
  // The figures come from separate calls with no common lock, so they may belong to slightly
  // different moments.
  status.calendar = providers_.calendar->CalendarDate();
  status.chunkCount = static_cast<int64_t>(providers_.chunks->LoadedChunks().size());
  status.entityCount = static_cast<int64_t>(entityStore_.Count());
  status.eventCount = static_cast<int64_t>(eventLog_.Count());
  status.homeCount = providers_.homes->HomeCount();
  status.patchCount = providers_.patches->PatchCount();
  status.playerCount = static_cast<int64_t>(providers_.players->Players().size());
  status.regionCount = regionStore_.Count();
  status.settlementCount = providers_.settlements->SettlementCount();
  const auto [spawnX, spawnZ] = providers_.spawn->SpawnOffset();
  status.spawnX = spawnX;
  status.spawnZ = spawnZ;
  status.worldTime = clock_.WorldTime();
  return writeJSON(request, EncodeStatus(status));
}

}  // namespace fernmarch::web
