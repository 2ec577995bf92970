#include "server/messagebus/websocket/frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/error_of.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "server/messagebus/test_support.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

using kelm::testing::error_of;

TEST(Compression, QueryParameterValues) {
  EXPECT_EQ(parse_compression(""), "");
  EXPECT_EQ(parse_compression("lz4"), "lz4");
  EXPECT_EQ(parse_compression("gzip"), "gzip");
  for (const char* bad : {"deflate", "LZ4", "zstd", " gzip"}) {
    EXPECT_EQ(error_of([&] { parse_compression(bad); }),
              fmt::format("Invalid compression '{}', valid compressions are lz4 and gzip", bad));
  }
}

TEST(Frames, EachCompressionCarriesTheMessageMap) {
  const auto message = testing::event_message("event:test", 7);
  for (const char* compression : {"", "lz4", "gzip"}) {
    SCOPED_TRACE(compression);
    const FrameCodec codec{compression, {}, 1 << 20};
    const std::string frame = redis::testing::run_async(codec.encode(message));
    const std::string plain = *compression ? kelm::utils::decompress_data(frame, compression) : frame;
    EXPECT_EQ(plain, message.to_msgpack());
    if (std::string_view(compression) == "gzip") {
      EXPECT_EQ(frame.substr(0, 2), "\x1f\x8b");
    }
    const auto map = redis::testing::run_async(codec.decode(frame));
    EXPECT_EQ(map, message.fields());
  }
}

TEST(Frames, RefusedFrames) {
  const FrameCodec plain{"", {}, 1 << 20};
  const auto decode = [](const FrameCodec& codec, std::string frame) {
    return error_of([&] { redis::testing::run_async(codec.decode(std::move(frame))); });
  };
  EXPECT_EQ(decode(plain, kelm::utils::msgpack_encode(kelm::types::Value(kelm::types::List{1, 2}))),
            "Invalid message received");
  EXPECT_EQ(decode(plain, kelm::utils::msgpack_encode(kelm::types::Value("text"))), "Invalid message received");
  // A small frame that would unpack beyond the bound of an incoming message.
  const FrameCodec bounded{"gzip", {}, 1000};
  const std::string bomb = kelm::utils::compress_data(std::string(100000, 'a'), "gzip");
  EXPECT_THROW(redis::testing::run_async(bounded.decode(bomb)), kelm::utils::DecompressedSizeError);
  EXPECT_THROW(redis::testing::run_async(FrameCodec{"lz4", {}, 1000}.decode("not lz4")),
               kelm::utils::DecompressionError);
}

}  // namespace
}  // namespace vozarerid::messagebus
