#include "server/messagebus/websocket/frames.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"

namespace vozarerid::messagebus {
namespace {

// Frames up to this size are compressed and decompressed on the loop as long as they decompress
// to at most kLoopDecompressedSize (a frame may grow a thousandfold): their work is a few
// microseconds, less than a trip to the pool and back, which is about a tenth of a bus call.
constexpr std::size_t kLoopFrameSize = 4096;
constexpr std::size_t kLoopDecompressedSize = 16384;

// `frame` decompressed, or nothing when it grows past what the loop decompresses itself.
std::optional<std::string> decompress_on_loop(std::string_view frame, const std::string& compression,
                                              std::size_t max_size) {
  const std::size_t bound = std::min(max_size, kLoopDecompressedSize);
  try {
    return kelm::utils::decompress_data(frame, compression, bound);
  } catch (const kelm::utils::DecompressedSizeError&) {
    if (bound == max_size) throw;
    return std::nullopt;
  }
}

}  // namespace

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
  if (pool && data.size() > kLoopFrameSize) {
    co_await kelm::async::run_blocking(pool, std::move(compress));
  } else {
    compress();
  }
  co_return data;
}

boost::asio::awaitable<kelm::types::Map> FrameCodec::decode(std::string frame) const {
  if (!compression.empty()) {
    auto decompress = [&frame, this]() { return kelm::utils::decompress_data(frame, compression, max_size); };
    std::optional<std::string> data;
    if (!pool) {
      data = decompress();
    } else if (frame.size() <= kLoopFrameSize) {
      data = decompress_on_loop(frame, compression, max_size);
    }
    if (!data) data = co_await kelm::async::run_blocking(pool, std::move(decompress));
    frame = std::move(*data);
  }
  kelm::types::Value value = kelm::utils::decode_body(frame, "msgpack");
  if (!value.is_map()) throw kelm::exceptions::ValueError("Invalid message received");
  co_return std::move(value.as_map());
}

}  // namespace vozarerid::messagebus
