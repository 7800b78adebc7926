#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "web/http_types.h"
#include "web/router.h"
#include "web/sse_broadcaster.h"

namespace fernmarch::web {

// Limits every connection is held to, so that a slow or huge request can
// hold neither a connection nor memory for long.
struct HttpLimits {
  // Request line and headers together; more answers 431.
  size_t headerBytes = 16 * 1024;
  // Request body; more answers 413.
  size_t bodyBytes = 64 * 1024;
  // From the first byte of a request (from the accept, for the first one)
  // to its last header; slower answers 408 (a connection that sent nothing
  // at all is closed without an answer).
  std::chrono::milliseconds headerTime{5000};
  // To receive the body once the headers are in; slower answers 408.
  std::chrono::milliseconds bodyTime{10000};
  // Waiting on a kept-alive connection for the next request's first byte.
  std::chrono::milliseconds idleTime{60000};
  // To write one ordinary response (not the live feed).
  std::chrono::milliseconds writeTime{30000};
};

// One client connection: reads requests one after another under the limits,
// answers each through the router, and turns a live-feed reply into a stream
// that writes each queued message as soon as it arrives and ends when the
// client goes away (noticed by a read that completes with an error or end
// of stream).
//
// All work runs on the connection's strand; the feed's wake function only
// posts to it. Lives as long as an operation or a posted wake holds it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, Router& router, SSEBroadcaster& feed,
              const HttpLimits& limits);
  ~HttpSession();

  // Starts reading the first request.
  void Start();

 private:
  using ErrorCode = boost::beast::error_code;

  void readRequest();
  void readHeader();
  void onHeader(ErrorCode ec);
  void readBody();
  void onBody(ErrorCode ec);
  void onRequest();
  void writeReply(Reply reply);
  void onWritten(ErrorCode ec, bool close);
  // Answers a request that broke a limit or could not be parsed, then closes.
  void refuse(http::status status, std::string_view message);

  void startStream(const HttpRequest& request, HttpResponse head);
  void watchForClose();
  void pump();
  void close();
  // Sends nothing more, drains what the client still sends for a moment
  // (so that the last answer is not lost to a reset), then closes.
  void lingerClose();
  // Runs the header or body clock: when it expires before cancelDeadline,
  // the pending read is cancelled and answered with 408.
  void startDeadline(std::chrono::milliseconds duration);
  void cancelDeadline();

  // Constant after construction.
  Router& router_;
  SSEBroadcaster& feed_;
  const HttpLimits limits_;
  std::string clientAddress_;

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  std::shared_ptr<HttpResponse> response_;  // Being written.
  boost::asio::steady_timer delay_;
  boost::asio::steady_timer deadline_;
  uint64_t deadlineRound_ = 0;
  bool timedOut_ = false;
  bool firstRequest_ = true;
  bool closed_ = false;

  // The live feed, once streaming.
  std::unique_ptr<SSEBroadcaster::Subscription> subscription_;
  SSEBroadcaster::Message writing_;  // Being written; null when idle.
  bool headerSent_ = false;
  bool chunked_ = false;
  std::array<char, 512> discard_{};
};

}  // namespace fernmarch::web
