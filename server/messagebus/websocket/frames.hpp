#pragma once
// The frames of the bus WebSocket: one MessagePack map of one message per binary frame,
// compressed as a whole when the connection chose "lz4" or "gzip". Compression and decompression
// of all but small frames run on the worker's thread pool; a frame may decompress to at most
// `max_size` bytes, the bound of an incoming WebSocket message.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/types/value.hpp"

namespace vozarerid::messagebus {

// The value of query parameter `compression`: empty (none), "lz4" or "gzip";
// kelm::exceptions::ValueError "Invalid compression '<value>', valid compressions are lz4 and
// gzip" for anything else.
std::string parse_compression(std::string_view value);

struct FrameCodec {
  // Empty: frames are not compressed.
  std::string compression;
  // Where compression of frames over 4 KiB runs; unset: inline.
  boost::asio::any_io_executor pool;
  std::size_t max_size = 0;

  boost::asio::awaitable<std::string> encode(const kelm::messagebus::Message& message) const;
  // The frame of a message already in its MessagePack form.
  boost::asio::awaitable<std::string> encode_packed(std::string packed) const;
  // The frame's map; kelm::exceptions::ValueError "Invalid message received" when the frame holds
  // anything else, the decoder's errors for damaged data.
  boost::asio::awaitable<kelm::types::Map> decode(std::string frame) const;
};

}  // namespace vozarerid::messagebus
