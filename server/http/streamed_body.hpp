#pragma once
// The body of a request whose route streams it: read off the connection piece by piece as the
// route asks for it, under the limit and time-out that the head was given. Included by the
// server's source only, since it brings Beast's HTTP reading.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "common/exceptions/http_error.hpp"
#include "server/application/http_types.hpp"
#include "server/http/request_reader.hpp"

namespace vozarerid::http {

// The interim answer that lets such a client send its body.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// How a streamed body is read. `timeout` bounds each wait for more of the body, and the whole body
// (longer for an authenticated one that keeps coming, see `body_read_wait`).
struct StreamedBodyTimes {
  std::chrono::steady_clock::duration timeout;
  std::chrono::steady_clock::duration write_timeout;
  bool authenticated = false;
};

// The connection's parser, read buffer and stream stay with the session; this object only reads
// through them, for as long as the request is being answered (`close` at its end).
template <class Stream>
class StreamedBody final : public application::RequestBodyStream {
 public:
  // Room for one read of the socket: a read takes no more than the buffer's free capacity, which
  // after a head is a few hundred bytes.
  static constexpr std::size_t kReadCapacity = 64 * 1024;

  StreamedBody(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, StreamedBodyTimes times)
      : stream_(stream), buffer_(buffer), parser_(parser), times_(times), continue_pending_(expects_continue(parser)) {
    buffer_.reserve(kReadCapacity);
  }

  boost::asio::awaitable<std::string> read() override {
    if (closed_) throw std::logic_error("The request's body was read after its answer");
    if (failure_) throw kelm::exceptions::HttpError(*failure_, failure_text());
    if (parser_.is_done()) co_return std::string();
    if (continue_pending_) {
      continue_pending_ = false;
      if (!answer_started_) {
        boost::beast::get_lowest_layer(stream_).expires_after(times_.write_timeout);
        auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(kContinueAnswer),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (ec) fail(400);
      }
    }
    for (;;) {
      arm_timer();
      auto [ec, n] = co_await boost::beast::http::async_read_some(stream_, buffer_, parser_,
                                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      if (ec) {
        if (ec == boost::beast::http::error::body_limit) fail(413);
        if (ec == boost::asio::error::timed_out) fail(408);
        fail(400);
      }
      std::string piece = std::exchange(parser_.get().body(), std::string());
      received_ += piece.size();
      // A chunk's header alone brings no bytes of the body.
      if (!piece.empty() || parser_.is_done()) co_return piece;
    }
  }

  bool finished() const override { return parser_.is_done(); }

  std::optional<std::uint64_t> declared_length() const override {
    if (const auto length = parser_.content_length()) return *length;
    return std::nullopt;
  }

  // The answer's head is leaving: no "100 Continue" may follow it. Returns whether the connection
  // can stay open after the answer, with the unread rest (up to `drain_limit` bytes) read and
  // dropped: not when the client still waits for "100 Continue" (it may never send the body),
  // nor after a failed read, nor when the declared rest is larger than that.
  bool answer_starts(std::uint64_t drain_limit) {
    answer_started_ = true;
    if (parser_.is_done()) return true;
    if (continue_pending_ || failure_) return false;
    const auto length = declared_length();
    return !length || *length - received_ <= drain_limit;
  }

  // Reads and drops the rest of the body; false when it failed or was more than `drain_limit`
  // bytes, and the connection must end.
  boost::asio::awaitable<bool> drain(std::uint64_t drain_limit) {
    if (continue_pending_ || failure_) co_return parser_.is_done();
    const std::uint64_t until = received_ + drain_limit;
    while (!parser_.is_done()) {
      arm_timer();
      auto [ec, n] = co_await boost::beast::http::async_read_some(stream_, buffer_, parser_,
                                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      if (ec) co_return false;
      received_ += parser_.get().body().size();
      parser_.get().body().clear();
      if (received_ > until) co_return false;
    }
    co_return true;
  }

  // Whether a read failed (the connection is of no further use).
  bool failed() const { return failure_.has_value(); }
  // Whether the read failed on the connection itself (lost or stalled), not on what it carried.
  bool connection_failed() const { return failure_ == 400 || failure_ == 408; }

  void close() { closed_ = true; }

 private:
  [[noreturn]] void fail(int status) {
    failure_ = status;
    throw kelm::exceptions::HttpError(status, failure_text());
  }

  std::string failure_text() const {
    switch (failure_.value_or(400)) {
      case 413: return "Payload Too Large";
      case 408: return "Request Timeout";
      default: return "Request body broken off";
    }
  }

  // Each wait for more of the body, and the body as a whole from its first read on, are bounded as
  // for a body read whole (`body_read_wait`): an upload that trickles in ends however long it goes.
  void arm_timer() {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) started_ = now;
    boost::beast::get_lowest_layer(stream_).expires_after(
        body_read_wait(*started_, received_, times_.timeout, times_.authenticated, now));
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  StreamedBodyTimes times_;
  bool continue_pending_;
  bool answer_started_ = false;
  bool closed_ = false;
  std::uint64_t received_ = 0;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<int> failure_;
};

}  // namespace vozarerid::http
