/*
 * Drives one connection as a chain of asynchronous steps: read the header, read the body, ask the
 * router, write the reply, then wait for the next request or drain and close. A reply marked as a
 * stream leaves that loop for good: the session subscribes to the feed, sends the headers and then
 * writes messages until either end stops. Completion handlers hold a shared pointer to the
 * session, which keeps it alive while an operation is pending. close() cancels what is pending, so
 * that those handlers finish and release it.
 */
#include "web/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace fernmarch::web {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDataSuffix = "\n\n";

// Errors after which nobody is left to read an answer. Beast reports a request cut off midway as a
// partial message instead, which is not listed here and so gets a 400.
bool isClientGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::broken_pipe;
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket socket, Router& router, SSEBroadcaster& feed,
                         const HttpLimits& limits)
    : router_(router),
      feed_(feed),
      limits_(limits),
      stream_(std::move(socket)),
      buffer_(limits.headerBytes + limits.bodyBytes + 4096),
      delay_(stream_.get_executor()),
      deadline_(stream_.get_executor()) {
  beast::error_code ec;
  const auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    net::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    clientAddress_ = address.to_string();
  }
}

HttpSession::~HttpSession() {
  // Reached after close() too, so Unsubscribe has to accept a second call.
  if (subscription_) subscription_->Unsubscribe();
}

void HttpSession::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(limits_.headerBytes));
  parser_->body_limit(limits_.bodyBytes);
  // Bytes already buffered belong to a pipelined next request; waiting for the socket first could
  // stall although a request is at hand.
  if (firstRequest_ || buffer_.size() > 0) {
    readHeader();
    return;
  }
  // Kept alive: wait for the next request's first byte without the header
  // clock running.
  stream_.expires_after(limits_.idleTime);
  stream_.async_read_some(buffer_.prepare(1024),
                          [self = shared_from_this()](ErrorCode ec, size_t n) {
                            if (ec) {
                              self->close();
                              return;
                            }
                            self->buffer_.commit(n);
                            self->readHeader();
                          });
}

void HttpSession::startDeadline(std::chrono::milliseconds duration) {
  // The stream's own timer closes the socket when it fires, which would leave no way to send the
  // 408; this clock only cancels the read.
  stream_.expires_never();
  timedOut_ = false;
  const uint64_t round = ++deadlineRound_;
  deadline_.expires_after(duration);
  deadline_.async_wait([self = shared_from_this(), round](ErrorCode ec) {
    // A wait that had already expired when it was cancelled still arrives without an error; the
    // round number, advanced by cancelDeadline, tells it apart.
    if (ec || round != self->deadlineRound_ || self->closed_) return;
    self->timedOut_ = true;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

void HttpSession::cancelDeadline() {
  ++deadlineRound_;
  deadline_.cancel();
}

void HttpSession::readHeader() {
  startDeadline(limits_.headerTime);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](ErrorCode ec, size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(ErrorCode ec) {
  cancelDeadline();
  // Tested before ec, because the cancelled read reports operation_aborted, which isClientGone
  // would take for a departed client.
  if (timedOut_) {
    // A connection that never sent a byte is closed without an answer.
    if (buffer_.size() == 0 && !parser_->got_some()) return close();
    return refuse(http::status::request_timeout, "");
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return refuse(http::status::request_header_fields_too_large,
                  "431 Request Header Fields Too Large");
  }
  if (ec == http::error::body_limit) {
    return refuse(http::status::payload_too_large, "413 Request Entity Too Large");
  }
  if (ec) {
    if (isClientGone(ec) || ec == net::error::connection_aborted) return close();
    return refuse(http::status::bad_request, "400 Bad Request");
  }
  if (parser_->is_done()) return onRequest();
  // Such a client may hold its body back until it sees the interim answer, so reading the body
  // first could run into the body clock.
  const auto expect = parser_->get().find(http::field::expect);
  if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(limits_.writeTime);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](ErrorCode ec, size_t) {
                       if (ec) return self->close();
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void HttpSession::readBody() {
  startDeadline(limits_.bodyTime);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](ErrorCode ec, size_t) { self->onBody(ec); });
}

void HttpSession::onBody(ErrorCode ec) {
  cancelDeadline();
  if (timedOut_) return refuse(http::status::request_timeout, "");
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    return refuse(http::status::payload_too_large, "413 Request Entity Too Large");
  }
  if (ec) {
    if (isClientGone(ec)) return close();
    return refuse(http::status::bad_request, "400 Bad Request");
  }
  onRequest();
}

void HttpSession::onRequest() {
  request_ = parser_->release();
  parser_.reset();
  Reply reply = router_.Handle(request_, clientAddress_);
  if (reply.stream) return startStream(request_, std::move(reply.response));
  if (reply.notBefore > std::chrono::steady_clock::now()) {
    stream_.expires_never();
    delay_.expires_at(reply.notBefore);
    auto shared = std::make_shared<Reply>(std::move(reply));
    delay_.async_wait([self = shared_from_this(), shared](ErrorCode ec) {
      if (ec) return self->close();
      self->writeReply(std::move(*shared));
    });
    return;
  }
  writeReply(std::move(reply));
}

void HttpSession::writeReply(Reply reply) {
  // The asynchronous write only refers to the message, so the member keeps it alive until
  // onWritten.
  response_ = std::make_shared<HttpResponse>(std::move(reply.response));
  HttpResponse& response = *response_;
  response.prepare_payload();
  const auto status = response.result();
  if (status == http::status::no_content || status == http::status::not_modified) {
    response.erase(http::field::content_length);
  } else if (request_.method() == http::verb::head) {
    // The headers of the GET answer, without its body.
    const std::string length(response[http::field::content_length]);
    // The length was measured with the body present and copied out, as set() replaces the very
    // field it came from. A GET answer of 120 bytes yields Content-Length: 120 and no body.
    response.body().clear();
    if (!length.empty()) response.set(http::field::content_length, length);
  }
  const bool close = !response.keep_alive() || !request_.keep_alive();
  if (close) response.keep_alive(false);
  stream_.expires_after(limits_.writeTime);
  http::async_write(stream_, response, [self = shared_from_this(), close](ErrorCode ec, size_t) {
    self->onWritten(ec, close);
  });
}

void HttpSession::onWritten(ErrorCode ec, bool closeAfter) {
  response_.reset();
  if (ec) return close();
  if (closeAfter) return lingerClose();
  firstRequest_ = false;
  readRequest();
}

void HttpSession::refuse(http::status status, std::string_view message) {
  // No complete request exists here, so a blank one stands in for writeReply. Where the next
  // request would start is unknown, hence the connection is not reused.
  request_ = HttpRequest();
  request_.version(11);
  request_.keep_alive(false);
  Reply reply;
  reply.response =
      message.empty() ? MakeResponse(status, request_) : PlainError(status, message, request_);
  reply.response.keep_alive(false);
  writeReply(std::move(reply));
}

void HttpSession::startStream(const HttpRequest& request, HttpResponse head) {
  stream_.expires_never();
  // HTTP/1.0 has no chunked coding; there the end of the connection marks the end of the feed.
  chunked_ = request.version() >= 11;
  // Rebuilt with an empty body so that only headers are written. The write handler holds both
  // objects, because the serializer refers to the header.
  auto header =
      std::make_shared<http::response<http::empty_body>>(head.result(), request.version());
  for (const auto& field : head) header->set(field.name_string(), field.value());
  if (chunked_) header->chunked(true);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);

  // Subscribed before the headers go out, so no tick after them is missed.
  std::weak_ptr<HttpSession> weak = weak_from_this();
  // The session owns the subscription, so a strong pointer in this callback would form a cycle and
  // keep both alive.
  subscription_ = feed_.Subscribe([weak] {
    std::shared_ptr<HttpSession> self = weak.lock();
    if (!self) return;
    // Fetched on its own line: within the post call, self might be moved from before its executor
    // is read.
    auto executor = self->stream_.get_executor();
    // The reference moves into the posted task, so the session is never
    // released on the broadcasting thread.
    net::post(executor, [self = std::move(self)] { self->pump(); });
  });
  http::async_write_header(stream_, *serializer,
                           [self = shared_from_this(), header, serializer](ErrorCode ec, size_t) {
                             if (ec) return self->close();
                             self->headerSent_ = true;
                             self->watchForClose();
                             // Sends what was queued while the headers were still going out and
                             // pump() returned early.
                             self->pump();
                           });
}

void HttpSession::watchForClose() {
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](ErrorCode ec, size_t) {
    // Anything the client sends on a feed is ignored; an error or the end of
    // its stream means it has gone.
    if (ec) return self->close();
    self->watchForClose();
  });
}

void HttpSession::pump() {
  // One message at a time, after the headers.
  if (closed_ || !headerSent_ || writing_) return;
  SSEBroadcaster::Fanout::Received next = subscription_->TryReceive();
  if (next.status == SSEBroadcaster::Fanout::ReceiveStatus::kClosed) return close();
  if (next.status != SSEBroadcaster::Fanout::ReceiveStatus::kMessage) return;
  // Doubles as the busy flag: wakes during a write return at the top, and the completion pumps
  // again until the queue is empty, so their messages are not left behind.
  writing_ = std::move(next.message);
  const std::array<net::const_buffer, 3> parts = {
      net::buffer(kDataPrefix.data(), kDataPrefix.size()),
      net::buffer(writing_->data(), writing_->size()),
      net::buffer(kDataSuffix.data(), kDataSuffix.size())};
  auto done = [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) return self->close();
    self->writing_.reset();
    self->pump();
  };
  // Each message becomes one chunk: 10 bytes make 6 + 10 + 2 = 18, announced as 12 in hexadecimal.
  if (chunked_) {
    net::async_write(stream_, http::make_chunk(parts), std::move(done));
  } else {
    net::async_write(stream_, parts, std::move(done));
  }
}

void HttpSession::lingerClose() {
  beast::error_code ignored;
  // The client sees the end of the answer at once, while the receiving side stays open for the
  // drain.
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::milliseconds(500));
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) return self->close();
    self->lingerClose();
  });
}

void HttpSession::close() {
  if (closed_) return;
  // Set first, since the cancellations below complete handlers with an error, and those call
  // close() again.
  closed_ = true;
  if (subscription_) subscription_->Unsubscribe();
  delay_.cancel();
  cancelDeadline();
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace fernmarch::web
