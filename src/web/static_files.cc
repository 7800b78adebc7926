/*
 * Answers HTTP requests from files held in memory. The constructor derives an ETag from each
 * file's contents and records every folder above it. Serve maps a path to a redirect, a 404 or a
 * file, and serveFile then applies the conditional headers before the range, since a failed
 * condition ends the request without a body. File contents are kept as views, so the embedded data
 * must outlive the StaticFiles object.
 */
#include "web/static_files.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <optional>
#include <vector>

namespace fernmarch::web {
namespace {

constexpr std::string_view kIndex = "index.html";

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be one number: empty text, trailing characters and overflow all give none.
// from_chars does not take a leading plus sign, so it is removed first. A minus sign is accepted,
// which leaves the check for negative values to the caller.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t value = 0;
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// kNoOverlap is kept apart from kInvalid because its answer also tells the client the file size.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// The ranges of a "bytes=" header for a file of `size` bytes.
RangeError parseRange(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view part = trim(header.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,4-5" gives two ranges. A header with nothing
    // but empty elements gives no range and no error, and the whole file is served.
    if (!part.empty()) {
      const size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view first = trim(part.substr(0, dash));
      const std::string_view last = trim(part.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (last.empty() || last.front() == '-') return RangeError::kInvalid;
        std::optional<int64_t> n = parseInt(last);
        if (!n || *n < 0) return RangeError::kInvalid;
        // A suffix longer than the file means the whole file: for 100 bytes, "-500" becomes start
        // 0, length 100, while "-30" becomes start 70, length 30.
        if (*n > size) n = size;
        range.start = size - *n;
        range.length = size - range.start;
      } else {
        const std::optional<int64_t> start = parseInt(first);
        if (!start || *start < 0) return RangeError::kInvalid;
        // A range starting past the end is dropped but remembered, so the other ranges in the list
        // can still be served.
        if (*start >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        range.start = *start;
        if (last.empty()) {
          range.length = size - range.start;
        } else {
          std::optional<int64_t> end = parseInt(last);
          if (!end || *start > *end) return RangeError::kInvalid;
          // The end is inclusive and is cut to the last byte: for 100 bytes, "90-200" ends at 99
          // and has length 99 - 90 + 1 = 10.
          if (*end >= size) end = size - 1;
          range.length = *end - range.start + 1;
        }
      }
      out->push_back(range);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Reported only when no usable range is left; one good range is enough to answer the request.
  if (noOverlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Calls `fn` with each entity tag of an If-Match / If-None-Match list; "*"
// is passed as is. Stops at the first malformed element.
template <typename Fn>
void forEachETag(std::string_view list, Fn fn) {
  // fn returns true to end the walk early. Each round removes at least one character from the list
  // or returns, so the loop ends.
  while (true) {
    list = trim(list);
    if (list.empty()) return;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') {
      if (fn(std::string_view("*"))) return;
      list.remove_prefix(1);
      continue;
    }
    size_t start = 0;
    // The weak prefix is stepped over only to find the opening quote; fn still receives it. The
    // list W/"a", "b" yields W/"a" and then "b", quotes included. Searching for the closing quote
    // also keeps a comma inside a tag from splitting it.
    if (list.substr(0, 2) == "W/") start = 2;
    if (list.size() <= start || list[start] != '"') return;
    const size_t close = list.find('"', start + 1);
    if (close == std::string_view::npos) return;
    if (fn(list.substr(0, close + 1))) return;
    list.remove_prefix(close + 1);
  }
}

std::string_view opaque(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// Two identical weak tags do not match here, because a weak tag begins with W and not with a
// quote.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

// Ignores the weak prefix on either side, so W/"a" matches "a".
bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

// A redirect to `location` (relative to the request's own path), keeping the
// request's query.
HttpResponse localRedirect(const HttpRequest& request, std::string location) {
  const std::string_view target = request.target();
  // The query is copied with its question mark: a request for "/docs?x=1" redirected to "docs/" is
  // sent to "docs/?x=1".
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    location += target.substr(q);
  }
  HttpResponse response = MakeResponse(http::status::moved_permanently, request);
  response.set(http::field::location, location);
  return response;
}

// The 30 bytes become 60 hex characters, which stays within the 70 that a multipart boundary may
// have.
std::string newBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

StaticFiles::StaticFiles(std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& file : files) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(file.data.data()), file.data.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string etag = "\"";
    // 12 digest bytes give 24 hex characters. The quotes are stored as part of the tag because
    // strongMatch and the header both need them. The tag depends on the contents alone, so it
    // stays the same across restarts until the file changes.
    for (int i = 0; i < 12; ++i) {
      etag += kHex[digest[i] >> 4];
      etag += kHex[digest[i] & 15];
    }
    etag += '"';
    // emplace keeps the first entry when two files share a name.
    files_.emplace(std::string(file.name),
                   File{file.data, std::move(etag), ContentType(file.name)});
    // Adds each prefix that ends before a slash: "a/b/c.js" records "a" and "a/b". The set drops
    // repeats from files in the same folder.
    for (size_t slash = file.name.find('/'); slash != std::string_view::npos;
         slash = file.name.find('/', slash + 1)) {
      folders_.emplace(file.name.substr(0, slash));
    }
  }
}

bool StaticFiles::Opens(std::string_view name) const {
  // The root has no entry in folders_, so it is accepted by name.
  if (name == ".") return true;
  // A valid name: non-empty elements, none "." or "..", no leading or
  // trailing slash.
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    // For the last element slash is npos; the count is then larger than what is left, and substr
    // cuts it to the end of the name.
    const std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return files_.find(name) != files_.end() || folders_.find(name) != folders_.end();
}

std::string_view StaticFiles::ContentType(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder name, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Built on the first call and shared afterwards. The values view string literals, so the
  // returned view stays valid for the life of the program.
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const auto it = kTypes.find(extension);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Expects a path that starts with a slash; the substr(1) below throws on an empty one. Redirects
// are relative to the request's path, so they carry just the last element of the name.
HttpResponse StaticFiles::Serve(const HttpRequest& request, std::string_view path) const {
  constexpr std::string_view kIndexSuffix = "/index.html";
  // Tested before any lookup, so this redirect is sent whether or not the folder exists.
  if (path.size() >= kIndexSuffix.size() &&
      path.substr(path.size() - kIndexSuffix.size()) == kIndexSuffix) {
    return localRedirect(request, "./");
  }
  std::string name(path.substr(1));
  const bool slashEnded = !path.empty() && path.back() == '/';
  // Removes one slash only: "/docs/" becomes "docs", but "/docs//" becomes "docs/", which matches
  // no entry and ends in a 404. The path "/" leaves an empty name, which stands for the root.
  if (slashEnded && !name.empty()) name.pop_back();
  if (name.empty()) name = ".";
  const bool isFolder = name == "." || folders_.count(name) > 0;
  if (isFolder) {
    // Without the final slash, a browser would resolve the page's relative links against the
    // parent folder. "/a/docs" is sent to "docs/", which resolves to "/a/docs/".
    if (!slashEnded) {
      const size_t slash = name.rfind('/');
      return localRedirect(request,
                           (slash == std::string::npos ? name : name.substr(slash + 1)) + "/");
    }
    const auto index =
        files_.find(name == "." ? std::string(kIndex) : name + "/" + std::string(kIndex));
    if (index != files_.end()) return serveFile(request, index->second);
    // A folder without an index page is a 404; its contents are never listed.
    return PlainError(http::status::not_found, "404 page not found", request);
  }
  const auto it = files_.find(name);
  if (it == files_.end()) return PlainError(http::status::not_found, "404 page not found", request);
  // A file asked for with a final slash is sent back to its plain name: "/a/app.js/" gets
  // "../app.js", which resolves to "/a/app.js".
  if (slashEnded) {
    const size_t slash = name.rfind('/');
    return localRedirect(request,
                         "../" + (slash == std::string::npos ? name : name.substr(slash + 1)));
  }
  return serveFile(request, it->second);
}

HttpResponse StaticFiles::serveFile(const HttpRequest& request, const File& file) const {
  const bool getOrHead =
      request.method() == http::verb::get || request.method() == http::verb::head;
  HttpResponse response = MakeResponse(http::status::ok, request);
  response.set(http::field::etag, file.etag);

  // If-Match: a list none of whose tags matches strongly fails the request.
  if (const auto ifMatch = request.find(http::field::if_match); ifMatch != request.end()) {
    bool matched = false;
    forEachETag(ifMatch->value(), [&](std::string_view tag) {
      // The walk stops at the first match, so matched keeps the result of the last tag tested. It
      // stays false for an empty or malformed list.
      matched = tag == "*" || strongMatch(tag, file.etag);
      return matched;
    });
    if (!matched) {
      HttpResponse failed = MakeResponse(http::status::precondition_failed, request);
      return failed;
    }
  }
  // If-None-Match: a tag that matches weakly means "not modified".
  if (const auto ifNone = request.find(http::field::if_none_match); ifNone != request.end()) {
    bool matched = false;
    forEachETag(ifNone->value(), [&](std::string_view tag) {
      matched = tag == "*" || weakMatch(tag, file.etag);
      return matched;
    });
    if (matched) {
      // GET and HEAD can reuse the client's copy, so they get 304; for other methods a match means
      // the condition failed, hence 412.
      HttpResponse answer = MakeResponse(
          getOrHead ? http::status::not_modified : http::status::precondition_failed, request);
      if (getOrHead) answer.set(http::field::etag, file.etag);
      return answer;
    }
  }
  std::string_view rangeHeader;
  if (const auto range = request.find(http::field::range); range != request.end()) {
    rangeHeader = range->value();
  }
  // If-Range: the range applies only while the named tag still matches
  // strongly; a date never matches, as the files carry no time.
  if (!rangeHeader.empty() && getOrHead) {
    if (const auto ifRange = request.find(http::field::if_range); ifRange != request.end()) {
      const std::string_view value = ifRange->value();
      // Dropping the range sends the whole file, so a client holding part of an older version does
      // not join it to bytes of the new one.
      if (!strongMatch(value, file.etag)) rangeHeader = {};
    }
  }

  response.set(http::field::content_type, file.contentType);
  response.set(http::field::accept_ranges, "bytes");
  const int64_t size = static_cast<int64_t>(file.data.size());
  std::string_view body = file.data;
  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    const RangeError error = parseRange(rangeHeader, size, &ranges);
    if (error != RangeError::kNone) {
      HttpResponse refused = PlainError(
          http::status::range_not_satisfiable,
          error == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range",
          request);
      if (error == RangeError::kNoOverlap) {
        refused.set(http::field::content_range, "bytes */" + std::to_string(size));
      }
      return refused;
    }
    // Overlapping ranges count twice: for 100 bytes, "0-79,40-99" adds up to 80 + 60 = 140, so the
    // plain file is sent with status 200.
    int64_t total = 0;
    for (const ByteRange& r : ranges) total += r.length;
    // Ranges asking for more than the whole file are answered with the file.
    if (total > size) ranges.clear();
  }
  // With no ranges, either because none were asked for or because they were cleared above, both
  // branches are skipped and the full body goes out.
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    response.result(http::status::partial_content);
    // The last position is inclusive: start 10 with length 5 is written as 10-14.
    response.set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                 std::to_string(r.start + r.length - 1) + "/" +
                                                 std::to_string(size));
    body = file.data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
  } else if (ranges.size() > 1) {
    const std::string boundary = newBoundary();
    std::string parts;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& r = ranges[i];
      // The line break before a later delimiter belongs to the delimiter and not to the data of
      // the part before it, so the first one goes without.
      parts += i == 0 ? "--" : "\r\n--";
      parts += boundary + "\r\n";
      parts += "Content-Range: bytes " + std::to_string(r.start) + "-" +
               std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) + "\r\n";
      parts += "Content-Type: " + std::string(file.contentType) + "\r\n\r\n";
      parts += file.data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
    }
    parts += "\r\n--" + boundary + "--\r\n";
    response.result(http::status::partial_content);
    // Replaces the file's own content type, which each part now carries in its own header.
    response.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    response.body() = std::move(parts);
    // Sets the length header from the body, so the body must be in place first.
    response.prepare_payload();
    return response;
  }
  response.body().assign(body);
  response.prepare_payload();
  return response;
}

}  // namespace fernmarch::web
