/*
 * Serves two websockets for administrators: one sends back what it receives, the other streams log
 * records from Redis. When a log viewer connects, its query parameters become a start position and
 * an optional client filter, and a background task begins to read the stream. That task collects
 * matching records into frames that share one header and sends them until the connection ends. The
 * list of readers ties each connection to its task, so that a disconnect can cancel a read that is
 * still blocked.
 */
#include "server/application/admin_websockets.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "common/async/background_tasks.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "server/redis/client.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/streams.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;

kelm::logging::KELMLogger& viewer_log() { return kelm::logging::get_logger("vozarerid.application"); }

// Blocks a read of the log stream at most this long.
constexpr std::int64_t kLogReadBlockMs = 3600000;

// Encoded once at first use and then copied to the start of each frame. The records follow it
// directly as bytes, so a receiver has to decode several values in a row from one frame.
const std::string& log_records_header() {
  static const std::string header = kelm::utils::msgpack_encode(kelm::types::Value(kelm::types::Map{{"type", "log-records"}}));
  return header;
}

}  // namespace

EchoWebsocket::EchoWebsocket() : VozareridWebSocketEndpoint("/ws/echo") { admin_only = true; }

asio::awaitable<void> EchoWebsocket::on_receive(VozareridWebSocket& websocket, std::string data) {
  co_await websocket.send(std::move(data), true);
}

LogFrameBuilder::LogFrameBuilder(std::size_t max_size) : max_size_(max_size), frame_(log_records_header()) {}

// Returns a frame as soon as the limit is reached, otherwise nothing. Records are not split, so a
// frame may exceed the limit by part of its last record. With a limit of 100 and a header of 18
// bytes, a first record of 50 makes 68 and waits; a second makes 118 and is returned.
std::optional<std::string> LogFrameBuilder::add(std::string_view record) {
  frame_.append(record);
  has_records_ = true;
  if (frame_.size() < max_size_) return std::nullopt;
  return finish();
}

std::optional<std::string> LogFrameBuilder::finish() {
  // The buffer is never quite empty, as it holds the header. The flag is what keeps a frame
  // without records from being sent.
  if (!has_records_) return std::nullopt;
  // Hands out the full frame and puts a new header in its place, so the builder can be used again
  // at once.
  std::string frame = std::exchange(frame_, log_records_header());
  has_records_ = false;
  return frame;
}

// Turns a time in seconds into a stream id, whose first part is in milliseconds: "1700000000"
// gives "1700000000000-0". Everything else gives "$", which in Redis means only entries added from
// now on.
std::string log_viewer_start_id(const std::optional<std::string>& start_time) {
  std::int64_t seconds = 0;
  if (start_time) {
    const char* end = start_time->data() + start_time->size();
    const auto [rest, error] = std::from_chars(start_time->data(), end, seconds);
    // The whole text must be a number; "12abc" stops early and counts as no time.
    if (error != std::errc() || rest != end) seconds = 0;
  }
  // The upper bound keeps the multiplication by 1000 from overflowing.
  if (seconds <= 0 || seconds > INT64_MAX / 1000) return "$";
  return std::to_string(seconds * 1000) + "-0";
}

LoggerWebsocket::LoggerWebsocket(redis::RedisAccess redis, std::function<std::string()> stream_key)
    : VozareridWebSocketEndpoint("/ws/log_viewer"), redis_(std::move(redis)), stream_key_(std::move(stream_key)) {
  admin_only = true;
}

asio::awaitable<void> LoggerWebsocket::on_connect(VozareridWebSocket& websocket, const QueryParams& params) {
  std::optional<std::string> client;
  if (auto values = query_values(params, "client")) client = values->front();
  std::optional<std::string> start_time;
  if (auto values = query_values(params, "start_time")) start_time = values->front();
  // The key is asked for at each connection, so a changed stream name applies to new viewers,
  // while a running reader keeps its own.
  std::string stream_key = stream_key_();
  auto executor = co_await asio::this_coro::executor;
  // The reader runs as a task of its own, because it lasts as long as the connection and
  // on_connect has to return. It shares ownership of the websocket, so the object outlives a
  // blocked read.
  auto task = kelm::async::create_background_task(
      read_log_stream(redis_, websocket.shared_from_this(), std::move(stream_key), log_viewer_start_id(start_time),
                      std::move(client)),
      executor, "log_viewer");
  readers_.emplace_back(&websocket, std::move(task));
}

asio::awaitable<void> LoggerWebsocket::on_disconnect(VozareridWebSocket& websocket, std::uint16_t) {
  // The address only identifies the connection. The task is cancelled before its entry goes, since
  // the entry holds the handle needed for that.
  for (auto& [connection, task] : readers_) {
    if (connection == &websocket) task->cancel();
  }
  std::erase_if(readers_, [&websocket](const auto& reader) { return reader.first == &websocket; });
  co_return;
}

// All parameters are taken by value, because the task runs on after on_connect and its locals are
// gone.
asio::awaitable<void> read_log_stream(redis::RedisAccess redis_access, std::shared_ptr<VozareridWebSocket> websocket,
                                      std::string stream_key, std::string start_id, std::optional<std::string> client) {
  viewer_log().info("Websocket client is starting to read log stream: stream_name={}, start_id={}, client={}", stream_key,
                    start_id, client.value_or("None"));
  try {
    // A read that blocks for up to an hour holds a connection of its own, not one of the bounded pool.
    const auto pooled = co_await redis_access.async_client();
    // A copy of the pool's parameters, so that the changed timeout below does not affect the
    // pool's connections. With the usual timeout a quiet log would break the long read.
    auto params = std::make_shared<redis::ConnectionParams>(pooled.params());
    params->socket_timeout = 0;
    const auto executor = co_await asio::this_coro::executor;
    auto redis = std::make_shared<redis::Connection>(executor, std::move(params));
    std::string last_id = start_id;
    // Tested between reads only. A read that is waiting is ended by the cancel in on_disconnect.
    while (websocket->connected()) {
      redis::Command read("XREAD", "BLOCK", kLogReadBlockMs, "STREAMS", stream_key, last_id);
      const redis::Reply reply = co_await redis::ops::call(*redis, std::move(read));
      LogFrameBuilder builder;
      for (const auto& stream : redis::parse_stream_read(reply)) {
        for (const auto& entry : stream.entries) {
          // Moves on for entries that are filtered out as well, or the next read would deliver
          // them again.
          last_id = entry.id;
          const std::string* record = nullptr;
          // Without a client filter each entry is wanted; with one, only an entry whose
          // "client_address" equals it. Fields may come in any order, so the decision falls after
          // the inner loop.
          bool wanted = !client;
          for (const auto& [field, value] : entry.fields) {
            if (field == "record") record = &value;
            if (field == "client_address" && client && value == *client) wanted = true;
          }
          if (!wanted || record == nullptr) continue;
          if (auto frame = builder.add(*record)) co_await websocket->send(std::move(*frame), true);
        }
      }
      // Sends the remainder after each read. Kept for a fuller frame, a few records could wait up
      // to an hour for the next entry.
      if (auto frame = builder.finish()) co_await websocket->send(std::move(*frame), true);
    }
  } catch (const boost::system::system_error& error) {
    // Cancelled at disconnect, or the connection went away while sending.
    if (websocket->connected() && error.code() != asio::error::operation_aborted) {
      viewer_log().exception("Log viewer failed: {}", error.what());
    }
  } catch (const std::exception& error) {
    if (websocket->connected()) viewer_log().exception("Log viewer failed: {}", error.what());
  }
}

}  // namespace vozarerid::application
