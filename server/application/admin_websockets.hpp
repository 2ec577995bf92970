#pragma once
// The administrators' own WebSocket endpoints: "/ws/echo" sends every binary frame back, and
// "/ws/log_viewer" streams the log records of this node from the Redis log stream, optionally
// only those of one client address, packed into frames of about 1,000,000 bytes.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/application/websocket_endpoint.hpp"
#include "server/redis/redis_access.hpp"

namespace kelm::async {
class BackgroundTask;
}

namespace vozarerid::application {

class EchoWebsocket : public VozareridWebSocketEndpoint {
 public:
  EchoWebsocket();

 protected:
  boost::asio::awaitable<void> on_receive(VozareridWebSocket& websocket, std::string data) override;
};

// Packs stored log records into log-viewer frames: the MessagePack map {"type": "log-records"}
// followed by records; a frame closes once it has reached `max_size` bytes (the record that
// crosses the limit is still in it).
class LogFrameBuilder {
 public:
  static constexpr std::size_t kMaxFrameSize = 1000000;
  explicit LogFrameBuilder(std::size_t max_size = kMaxFrameSize);

  // The frame that this record completed, if any.
  std::optional<std::string> add(std::string_view record);
  // The frame under construction when it holds a record.
  std::optional<std::string> finish();

 private:
  std::size_t max_size_;
  std::string frame_;
  bool has_records_ = false;
};

// The stream id where reading starts: "$" (new records only) unless `start_time` reads as a
// positive integer of seconds, then "<start_time × 1000>-0".
std::string log_viewer_start_id(const std::optional<std::string>& start_time);

class LoggerWebsocket : public VozareridWebSocketEndpoint {
 public:
  // `stream_key`: the key of this node's log stream at the time a connection opens.
  LoggerWebsocket(redis::RedisAccess redis, std::function<std::string()> stream_key);

 protected:
  boost::asio::awaitable<void> on_connect(VozareridWebSocket& websocket, const QueryParams& params) override;
  boost::asio::awaitable<void> on_disconnect(VozareridWebSocket& websocket, std::uint16_t close_code) override;

 private:
  redis::RedisAccess redis_;
  std::function<std::string()> stream_key_;
  // Readers of the open connections, by connection.
  std::vector<std::pair<const VozareridWebSocket*, std::shared_ptr<kelm::async::BackgroundTask>>> readers_;
};

// Reads the log stream `stream_key` from `start_id` while the connection lasts and sends frames.
boost::asio::awaitable<void> read_log_stream(redis::RedisAccess redis, std::shared_ptr<VozareridWebSocket> websocket,
                                             std::string stream_key,
                                             std::string start_id, std::optional<std::string> client);

}  // namespace vozarerid::application
