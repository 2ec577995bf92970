#include "server/messagebus/websocket/frames.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"

namespace vozarerid::messagebus {

std::string parse_compression(std::string_view value) {
  if (value.empty() || value == "lz4" || value == "gzip") return std::string(value);
  throw kelm::exceptions::ValueError(
      fmt::format("Invalid compression '{}', valid compressions are lz4 and gzip", value));
}

boost::asio::awaitable<std::string> FrameCodec::encode(const kelm::messagebus::Message& message) const {
  co_return co_await encode_packed(message.to_msgpack());
}

boost::asio::awaitable<std::string> FrameCodec::encode_packed(std::string data) const {
  if (compression.empty()) co_return data;
  // Frames are compressed whatever their size.
  auto compress = [&data, this]() { (void)kelm::utils::compress_body(data, compression, 0); };
  if (pool) {
    co_await kelm::async::run_blocking(pool, std::move(compress));
  } else {
    compress();
  }
  co_return data;
}

boost::asio::awaitable<kelm::types::Map> FrameCodec::decode(std::string frame) const {
  if (!compression.empty()) {
    auto decompress = [&frame, this]() { return kelm::utils::decompress_data(frame, compression, max_size); };
    // No co_await inside a conditional expression: g++ 12 evaluates both branches there.
    if (pool) {
      frame = co_await kelm::async::run_blocking(pool, std::move(decompress));
    } else {
      frame = decompress();
    }
  }
  kelm::types::Value value = kelm::utils::decode_body(frame, "msgpack");
  if (!value.is_map()) throw kelm::exceptions::ValueError("Invalid message received");
  co_return std::move(value.as_map());
}

}  // namespace vozarerid::messagebus
