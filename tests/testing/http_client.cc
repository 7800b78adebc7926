/*
 * Speaks HTTP/1.1 over a blocking loopback socket, so that tests can control the exact bytes and
 * see when the peer closes. Incoming bytes pass through readMore, which appends them to received_;
 * ReadUntil, WaitClosed and ReadResponse loop on it until their condition holds or one overall
 * deadline passes. consumed_ marks where the next response starts, and only ReadResponse moves it
 * forward. HttpFetch builds on this for a single exchange, and SetCookieValue picks a cookie out
 * of the parsed reply.
 */
#include "testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace fernmarch::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t start = 0;
  size_t end = s.size();
  while (start < end && (s[start] == ' ' || s[start] == '\t')) ++start;
  while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return s.substr(start, end - start);
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// A failure at any step leaves fd_ at -1, which connected() reports; nothing is thrown, so callers
// check before they use the connection.
RawConnection::RawConnection(int port, const char* sourceAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (sourceAddress != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
    // Binding must come before connect, which would otherwise choose the source address itself.
    // The port in source stays 0, so the kernel picks a free one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::ShrinkReceiveBuffer() {
  const int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for one batch of bytes. False means either that the deadline passed or that the connection
// ended; closed_ tells the two apart.
bool RawConnection::readMore(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  pollfd p{fd_, POLLIN, 0};
  // The cast drops fractions of a millisecond, so 1 is added: with 0.4 ms left, poll waits 1 ms
  // instead of returning at once with 0.
  const int wait = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
  if (::poll(&p, 1, wait) <= 0) return false;
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
  // Bytes received earlier stay in received_.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only the newly received bytes (and the text's length before them) are
  // searched again, so a long stream costs linear time.
  size_t from = consumed_;
  while (received_.find(text, from) == std::string::npos) {
    // With 100 bytes received and a text of 4, the next search starts at 97, so a match split
    // across two reads is still found. It never starts before consumed_.
    from = std::max(consumed_,
                    received_.size() >= text.size() ? received_.size() - text.size() + 1 : 0);
    if (!readMore(deadline)) break;
  }
  // Returned whether or not the text was found, so the caller has to check. consumed_ stays put,
  // and ReadResponse can still parse the same bytes.
  return received_.substr(consumed_);
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // readMore also returns false when it has just seen the close, so only a false with closed_
    // still unset is a timeout.
    if (!readMore(deadline) && !closed_) return false;
  }
  return true;
}

HttpReply RawConnection::ReadResponse(std::chrono::milliseconds timeout) {
  // Responses already read are dropped, so that a long kept-alive exchange
  // does not keep them all.
  received_.erase(0, consumed_);
  consumed_ = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpReply reply;
  size_t headerEnd;
  while ((headerEnd = received_.find("\r\n\r\n", consumed_)) == std::string::npos) {
    // No complete header arrived, so status is still 0. The partial bytes are kept, and a later
    // call can carry on from them.
    if (!readMore(deadline)) return reply;
  }
  const std::string head = received_.substr(consumed_, headerEnd - consumed_);
  size_t pos = head.find("\r\n");
  const std::string statusLine = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, so a line shorter than 12 characters
  // leaves status at 0.
  if (statusLine.size() >= 12) reply.status = std::atoi(statusLine.substr(9, 3).c_str());
  // pos is at the CRLF before the line to be read. For "HTTP/1.1 200 OK\r\nA: b" it is 15, the
  // line starts at 17, and since no CRLF follows, the line runs to the end and the loop stops.
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      reply.headers.emplace(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    pos = next;
  }
  size_t bodyStart = headerEnd + 4;
  // These statuses have no body whatever their headers say; reading on would wait for bytes that
  // never come or take the next response's.
  const bool noBody = reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (noBody) {
    consumed_ = bodyStart;
    return reply;
  }
  if (lower(reply.Header("transfer-encoding")) == "chunked") {
    while (true) {
      size_t lineEnd;
      while ((lineEnd = received_.find("\r\n", bodyStart)) == std::string::npos) {
        if (!readMore(deadline)) return reply;
      }
      const size_t size = std::stoul(received_.substr(bodyStart, lineEnd - bodyStart), nullptr, 16);
      // A chunk is its size line, the data and a closing CRLF. For "5\r\nhello\r\n" lineEnd is
      // bodyStart + 1, so bodyStart + 10 bytes are needed, and the next chunk starts there.
      while (received_.size() < lineEnd + 2 + size + 2) {
        if (!readMore(deadline)) return reply;
      }
      reply.body += received_.substr(lineEnd + 2, size);
      bodyStart = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
    consumed_ = bodyStart;
    return reply;
  }
  if (reply.HasHeader("content-length")) {
    const size_t length = std::stoul(reply.Header("content-length"));
    while (received_.size() < bodyStart + length) {
      // On a timeout or an early close the body is returned as far as it came; the min below then
      // keeps consumed_ within received_.
      if (!readMore(deadline)) break;
    }
    reply.body = received_.substr(bodyStart, length);
    consumed_ = std::min(received_.size(), bodyStart + length);
    return reply;
  }
  // With neither header the body ends where the connection does, so this reads until the peer
  // closes or the deadline passes.
  while (readMore(deadline)) {
  }
  reply.body = received_.substr(bodyStart);
  consumed_ = received_.size();
  return reply;
}

HttpReply HttpFetch(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body,
                    const char* sourceAddress) {
  RawConnection connection(port, sourceAddress);
  if (!connection.connected()) return {};
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  // A POST without a body still sends "Content-Length: 0", which tells the server not to expect
  // one.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  if (!connection.Send(request)) return {};
  return connection.ReadResponse();
}

std::string SetCookieValue(const HttpReply& reply, const std::string& name) {
  const auto [first, last] = reply.headers.equal_range("set-cookie");
  for (auto it = first; it != last; ++it) {
    const std::string& value = it->second;
    // The name must be followed directly by "=", so looking for "sid" passes over "sid2=x".
    if (value.rfind(name + "=", 0) != 0) continue;
    const size_t end = value.find(';');
    // For "sid=abc; Path=/" and the name "sid", end is 7, so 7 - 3 - 1 = 3 characters are taken
    // from position 4: "abc".
    return value.substr(name.size() + 1,
                        end == std::string::npos ? std::string::npos : end - name.size() - 1);
  }
  return "";
}

}  // namespace fernmarch::testing
