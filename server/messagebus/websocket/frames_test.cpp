/*
 * Checks the bus frames in both directions: the accepted compression names, the round trip of a
 * message through `FrameCodec`, and the errors for frames that are damaged, too large or not a
 * map. The codecs without an executor do all work inline, while the last test hands in a thread
 * pool to reach the branches that depend on the frame's size. Its sizes are chosen around the
 * codec's limits of 4096 bytes for a frame and 16384 bytes for data unpacked on the loop, so they
 * have to move with those constants.
 */
#include "server/messagebus/websocket/frames.hpp"

#include <boost/asio/thread_pool.hpp>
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
  // Names are compared exactly, so upper case and a leading space are refused too.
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
    // Unpacked without the codec, so that matching mistakes in `encode` and `decode` cannot cancel
    // each other out.
    const std::string plain = *compression ? kelm::utils::decompress_data(frame, compression) : frame;
    EXPECT_EQ(plain, message.to_msgpack());
    if (std::string_view(compression) == "gzip") {
      // The two bytes that open every gzip stream.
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
  // Valid MessagePack, so decoding succeeds and the check for a map is what refuses it.
  EXPECT_EQ(decode(plain, kelm::utils::msgpack_encode(kelm::types::Value(kelm::types::List{1, 2}))),
            "Invalid message received");
  EXPECT_EQ(decode(plain, kelm::utils::msgpack_encode(kelm::types::Value("text"))), "Invalid message received");
  // A small frame that would unpack beyond the bound of an incoming message.
  const FrameCodec bounded{"gzip", {}, 1000};
  const std::string bomb = kelm::utils::compress_data(std::string(100000, 'a'), "gzip");
  EXPECT_THROW(redis::testing::run_async(bounded.decode(bomb)), kelm::utils::DecompressedSizeError);
  // Damaged data gives the decompressor's own error, not "Invalid message received".
  EXPECT_THROW(redis::testing::run_async(FrameCodec{"lz4", {}, 1000}.decode("not lz4")),
               kelm::utils::DecompressionError);
}

// Small frames are unpacked on the loop only while they stay small; one that grows (here a
// thousandfold) is unpacked again on the pool, within the bound of an incoming message.
TEST(Frames, SmallFramesThatGrowAreUnpackedOnThePool) {
  boost::asio::thread_pool pool(1);
  // 100000 bytes lie above the 16384 the loop unpacks itself and below the 1 MiB bound used first.
  const kelm::types::Map fields{{"type", "event"}, {"data", std::string(100000, 'a')}};
  const std::string packed = kelm::utils::msgpack_encode(kelm::types::Value(fields));
  for (const char* compression : {"lz4", "gzip"}) {
    SCOPED_TRACE(compression);
    const std::string frame = kelm::utils::compress_data(packed, compression);
    // A frame over 4096 bytes would go straight to the pool and skip the attempt on the loop.
    ASSERT_LT(frame.size(), 4096u);
    EXPECT_EQ(redis::testing::run_async(FrameCodec{compression, pool.get_executor(), 1 << 20}.decode(frame)), fields);
    // The bounds fail in different places. With 1000 the loop's limit is min(1000, 16384) = 1000,
    // the real bound, so the first attempt throws. With 50000 the loop gives up at 16384 without
    // an error and the second attempt, on the pool, throws.
    for (const std::size_t bound : {1000, 50000}) {
      EXPECT_THROW(redis::testing::run_async(FrameCodec{compression, pool.get_executor(), bound}.decode(frame)),
                   kelm::utils::DecompressedSizeError);
    }
    // Large frames go to the pool both ways.
    const FrameCodec codec{compression, pool.get_executor(), 1 << 20};
    std::string noise(20000, ' ');
    std::uint32_t seed = 1;
    // Pseudo-random letters compress badly, which keeps the frame above 4096 bytes. The fixed seed
    // gives the same text on each run, and the unsigned arithmetic wraps by definition.
    for (char& c : noise) c = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
    const kelm::types::Map large{{"type", "event"}, {"data", noise}};
    const std::string large_frame =
        redis::testing::run_async(codec.encode_packed(kelm::utils::msgpack_encode(kelm::types::Value(large))));
    ASSERT_GT(large_frame.size(), 4096u);
    EXPECT_EQ(redis::testing::run_async(codec.decode(large_frame)), large);
  }
}

}  // namespace
}  // namespace vozarerid::messagebus
