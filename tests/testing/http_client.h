#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fernmarch::testing {

// One HTTP response as a test sees it. Header names are in lower case; a
// header sent more than once keeps every value in order.
struct HttpReply {
  int status = 0;  // 0 when no response arrived.
  std::multimap<std::string, std::string> headers;
  std::string body;  // De-chunked.

  // The first value of `name` (lower case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// A plain TCP connection to 127.0.0.1:port for speaking HTTP by hand: raw
// bytes out, raw bytes in, with deadlines. Closes on destruction.
class RawConnection {
 public:
  // Connects from `sourceAddress` (an IPv4 loopback address such as
  // "127.0.0.2", so that the server sees another client) when given.
  explicit RawConnection(int port, const char* sourceAddress = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the peer is gone.
  bool Send(const std::string& bytes);
  // Reads what arrives until `text` has been received, the peer closes, or
  // the timeout passes; returns everything received so far (also kept).
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // True when the peer closes (or resets) the connection within `timeout`;
  // whatever arrives meanwhile is kept.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Everything received so far.
  const std::string& received() const { return received_; }
  // Forgets what was received so far (for long streams).
  void ClearReceived() {
    received_.clear();
    consumed_ = 0;
  }
  // Reads one complete response to a request already sent (Content-Length,
  // chunked, or until close).
  HttpReply ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sets the receive buffer small, so that a client that never reads fills
  // its window quickly (call before anything is received).
  void ShrinkReceiveBuffer();

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
  size_t consumed_ = 0;  // Bytes of received_ taken by ReadResponse.
};

// Sends one request on a fresh connection (with "Connection: close") and
// reads the response. `headers` are "Name: value" lines without CRLF.
HttpReply HttpFetch(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& body = "",
                    const char* sourceAddress = nullptr);

// The value of the cookie `name` in a response's Set-Cookie headers, or "".
std::string SetCookieValue(const HttpReply& reply, const std::string& name);

}  // namespace fernmarch::testing
