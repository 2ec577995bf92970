/*
 * Checks the body codec from header text to bytes and back. The header test covers the choice of
 * names; the round trip then runs both encodings under each compression, with one body below the
 * threshold and one above it. The last two tests cover the exact threshold and the errors for
 * damaged data, exceeded limits and unknown names. The tests share only sample(), whose argument
 * sets how long the encoded body gets.
 */
#include "common/utils/body_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"

namespace kelm::utils {
namespace {

using types::List;
using types::Map;
using types::Value;

// A value with every kind that JSON carries; MessagePack carries bytes besides.
Value sample(std::size_t text_size) {
  // 18446744073709551615 is 2^64 - 1, which no signed 64-bit integer holds, and "grün" has a
  // character outside ASCII, so both must survive the round trip.
  return Map{{"id", 7},
             {"result", List{Value(), true, -3, std::uint64_t{18446744073709551615u}, 0.1, "grün"}},
             {"text", std::string(text_size, 'x')}};
}

TEST(BodyCodecTest, HeadersNameTheEncodingAndTheCompression) {
  const struct {
    const char* header;
    std::optional<std::string> serialization;
  } types[] = {{"", std::nullopt},
               {"text/plain", std::nullopt},
               {"application/json", "json"},
               {"Application/JSON; charset=utf-8", "json"},
               {"application/x-msgpack; charset=json", "msgpack"}};
  for (const auto& c : types) EXPECT_EQ(serialization_of(c.header), c.serialization) << c.header;
  const struct {
    const char* header;
    std::optional<std::string> compression;
  } encodings[] = {{"", std::nullopt},         {"identity", std::nullopt},     {"IDENTITY", std::nullopt},
                   {"gzip", "gzip"},           {"x-gzip", "gzip"},             {"gzip, deflate", "deflate"},
                   {"deflate, gzip, lz4", "lz4"}, {"x-lz4-frame", "lz4"}};
  for (const auto& c : encodings) EXPECT_EQ(compression_of(c.header), c.compression) << c.header;
  // The expected message is built with to_lower because the error quotes the lower-cased header:
  // "Compress" is reported as 'compress'.
  for (const char* bad : {"br", "*", "Compress", "application/json"}) {
    EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { (void)compression_of(bad); }),
              "Unhandled Content-Encoding '" + to_lower(bad) + "'");
  }
  EXPECT_EQ(media_type("msgpack"), "application/msgpack");
}

// Every encoding under every compression, small and above the threshold, back to the same value;
// the bytes are those of the plain encoder, compressed only above the threshold.
TEST(BodyCodecTest, EveryEncodingAndCompressionRoundTrips) {
  for (const char* serialization : {"json", "msgpack"}) {
    for (const char* compression : {"", "lz4", "deflate", "gzip"}) {
      // A text of kCompressMinSize characters is enough to pass the threshold, since the other
      // fields and the syntax around it add more bytes.
      for (const std::size_t text_size : {std::size_t{0}, kCompressMinSize}) {
        SCOPED_TRACE(std::string(serialization) + " " + compression + " " + std::to_string(text_size));
        const Value value = sample(text_size);
        // The prefix shows that encode_body appends to the buffer and does not overwrite it.
        std::string body = "kept:";
        encode_body(value, serialization, body);
        const std::string plain =
            std::string_view(serialization) == "json" ? types::json_encode(value) : msgpack_encode(value);
        EXPECT_EQ(body, "kept:" + plain);
        // Starts again without the prefix, which would otherwise be decoded as part of the body.
        body = encode_body(value, serialization);
        const bool compressed = compress_body(body, compression);
        EXPECT_EQ(compressed, *compression != '\0' && plain.size() > kCompressMinSize);
        // A body that stayed below the threshold is still plain, so it must be decoded with an
        // empty compression name even when one was asked for.
        EXPECT_EQ(decode_body(body, serialization, compressed ? compression : ""), value);
        if (compressed) {
          EXPECT_EQ(decompress_data(body, compression), plain);
        }
      }
    }
  }
  // Bytes are tried with MessagePack only. The explicit length 2 is needed because a string made
  // from the bare literal would end at its leading zero byte.
  EXPECT_EQ(decode_body(encode_body(Value(types::Bytes(std::string("\0\xff", 2))), "msgpack"), "msgpack"),
            Value(types::Bytes(std::string("\0\xff", 2))));
}

TEST(BodyCodecTest, CompressesOnlyBodiesLongerThanTheThreshold) {
  // The comparison is strict: 10000 bytes with a minimum of 10000 stay plain and 10001 are
  // compressed. With a minimum of 0, one byte is compressed but an empty body is not.
  const struct {
    std::size_t size;
    std::size_t min_size;
    bool compressed;
  } cases[] = {{kCompressMinSize, kCompressMinSize, false},
               {kCompressMinSize + 1, kCompressMinSize, true},
               {0, 0, false},
               {1, 0, true}};
  for (const auto& c : cases) {
    std::string body(c.size, 'a');
    EXPECT_EQ(compress_body(body, "gzip", c.min_size), c.compressed) << c.size;
    // The size alone tells whether the body was replaced: gzip shrinks 10001 equal letters, while
    // a single byte grows, as the gzip header and trailer take 18 bytes by themselves.
    EXPECT_EQ(body.size() == c.size, !c.compressed) << c.size;
  }
  // Long enough to be compressed, so only the empty name can be what stops it.
  std::string body(kCompressMinSize + 1, 'a');
  EXPECT_FALSE(compress_body(body, ""));
  EXPECT_EQ(body, std::string(kCompressMinSize + 1, 'a'));
}

TEST(BodyCodecTest, BadBodiesFailWithTheDecodersErrors) {
  const std::string json_body = types::json_encode(sample(100));
  // The byte 0xC1 is never used in MessagePack. JSON text read as MessagePack fails differently:
  // its opening '{' is 0x7B, a complete integer 123, and the rest is left over.
  const struct {
    std::string data;
    const char* serialization;
    const char* compression;
  } cases[] = {
      {"{\"a\":", "json", ""},
      {"\xc1", "msgpack", ""},
      {json_body, "msgpack", ""},
      {"garbage", "json", "gzip"},
      {"garbage", "json", "deflate"},
      {"garbage", "json", "lz4"},
      {compress_data(json_body, "gzip"), "json", "lz4"},
  };
  for (const auto& c : cases) {
    // The wording of these errors belongs to the decoders, so the check asks only that a
    // ValueError came, by ruling out the text that stands for none.
    EXPECT_NE(testing::error_of<exceptions::ValueError>([&] { (void)decode_body(c.data, c.serialization, c.compression); }),
              "<no error of the expected class>")
        << c.serialization << " " << c.compression;
  }
  // The text field alone has 100 characters, so the whole JSON is longer than the limit of 100.
  // The output fills up to the limit, and the next request for room throws.
  EXPECT_EQ(testing::error_of<DecompressedSizeError>(
                [&] { (void)decode_body(compress_data(json_body, "gzip"), "json", "gzip", 100); }),
            "gzip data decompresses to more than 100 bytes");
  // "{}" is valid JSON, so the failure can come only from the serialization name.
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([] { (void)decode_body("{}", "xml"); }),
            "Unhandled serialization 'xml'");
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([] { (void)encode_body(Value(1), "xml"); }),
            "Unhandled serialization 'xml'");
  // 20000 bytes exceed the default minimum; a shorter body would return false before the name "br"
  // was looked at.
  EXPECT_EQ(testing::error_of<CompressionError>([] {
              std::string body(20000, 'a');
              (void)compress_body(body, "br");
            }),
            "Unhandled compression 'br'");
}

}  // namespace
}  // namespace kelm::utils
