#pragma once
// For tests: a WebSocket whose peer is the test. Frames the test puts in are received by the
// connection; frames the connection sends are kept for the test to take, decoded. Event loop
// thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/utils/compression.hpp"
#include "server/application/http_types.hpp"

namespace vozarerid::messagebus::testing {

class TestWebSocket : public application::WebSocket {
 public:
  explicit TestWebSocket(boost::asio::any_io_executor executor, std::string compression = {})
      : compression_(std::move(compression)), signal_(executor, boost::asio::steady_timer::time_point::max()) {}

  // ---- The connection's side ----
  boost::asio::awaitable<std::optional<application::WebSocketMessage>> receive() override {
    while (inbox_.empty() && !closed()) co_await wait();
    if (inbox_.empty()) co_return std::nullopt;
    auto message = std::move(inbox_.front());
    inbox_.pop_front();
    co_return message;
  }
  boost::asio::awaitable<void> send(std::string data, bool binary) override {
    if (sending_) ++overlapping_sends;
    sending_ = true;
    // Lets other tasks run meanwhile, as a real write does.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    sending_ = false;
    outbox_.push_back({std::move(data), binary});
    wake();
  }
  boost::asio::awaitable<void> close(std::uint16_t code, std::string) override {
    if (!close_code) close_code = code;
    wake();
    co_return;
  }

  bool connected() const override { return !closed(); }
  std::optional<std::uint16_t> peer_close_code() const override { return peer_code_; }
  void set_max_message_size(std::size_t bytes) override { max_message_size = bytes; }

  // ---- The test's side ----
  void put(kelm::messagebus::Message message) { put_frame(pack(message.to_msgpack())); }
  void put_frame(std::string frame, bool binary = true) {
    inbox_.push_back({std::move(frame), binary});
    wake();
  }
  // The peer closes, with a code or without.
  void peer_close(std::optional<std::uint16_t> code = std::nullopt) {
    peer_closed_ = true;
    peer_code_ = code;
    wake();
  }
  // The next message the connection sent.
  boost::asio::awaitable<kelm::messagebus::Message> next() {
    while (outbox_.empty()) co_await wait();
    auto frame = std::move(outbox_.front());
    outbox_.pop_front();
    last_frame = frame.data;
    co_return kelm::messagebus::Message::from_msgpack(unpack(frame.data));
  }
  // The next message of that type, skipping others.
  boost::asio::awaitable<kelm::messagebus::Message> next(std::string_view type) {
    for (;;) {
      auto message = co_await next();
      if (message.type() == type) co_return message;
    }
  }
  bool closed() const { return peer_closed_ || close_code.has_value(); }
  std::size_t pending() const { return outbox_.size(); }

  std::optional<std::uint16_t> close_code;
  std::optional<std::size_t> max_message_size;
  std::string last_frame;
  int overlapping_sends = 0;

 private:
  std::string pack(std::string data) const {
    return compression_.empty() ? data : kelm::utils::compress_data(data, compression_);
  }
  std::string unpack(const std::string& data) const {
    return compression_.empty() ? data : kelm::utils::decompress_data(data, compression_);
  }
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await signal_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  void wake() { signal_.cancel(); }

  std::string compression_;
  std::deque<application::WebSocketMessage> inbox_;
  std::deque<application::WebSocketMessage> outbox_;
  boost::asio::steady_timer signal_;
  bool peer_closed_ = false;
  std::optional<std::uint16_t> peer_code_;
  bool sending_ = false;
};

}  // namespace vozarerid::messagebus::testing
