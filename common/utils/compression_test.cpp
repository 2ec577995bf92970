/*
 * Checks the named compression functions and their streaming counterparts from outside: round
 * trips, exact header bytes, equality with LZ4F's own output, size limits, error texts and log
 * records. Most tests build input from two deterministic sources, repetitive JSON-like text and
 * incompressible bytes, pack it with the code under test and compare the decoded result or the
 * exception message. Streaming tests feed pieces through update, call finish once at the end and
 * hold the result against the one-shot functions. LZ4 frames that compress_data does not produce,
 * such as those without a content size, are made with LZ4F directly. Some tests depend on call
 * order within a thread, because LZ4 contexts are reused from call to call.
 */
#include "common/utils/compression.hpp"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <random>
#include <string>
#include <vector>

#include "common/system/process.hpp"
#include "common/testing/full_match.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::utils {
namespace {

using kelm::testing::LogCapture;

// Passes only when the exact message matches; a class derived from Error is accepted too, while an
// exception of an unrelated type escapes to the test runner and fails the test there. `text` is
// evaluated again for the comparison, so it must have no side effects.
#define EXPECT_THROW_MESSAGE(call, Error, text) \
  try {                                         \
    (void)(call);                               \
    ADD_FAILURE() << "no error: " << (text);    \
  } catch (const Error& error) {                \
    EXPECT_STREQ(error.what(), text);           \
  }

// "gz" and "gzip" are both listed because they are separate accepted names for one format.
const char* const kNames[] = {"lz4", "deflate", "gz", "gzip", "zstd"};

// The fixed seed gives the same bytes on every run, and a shorter request yields a prefix of a
// longer one. Such bytes hardly compress, so they drive the compressors through their stored-data
// paths.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Made once: the many small appends are costly in the sanitizer build.
const std::string& sample_text() {
  // The static local is built on first use and lives until the program ends, so the returned
  // reference stays valid. Entry 100 reads {"productId":"product3","n":100}, since 100 % 97 is 3.
  // With at least 30 bytes per entry the text exceeds 600000 bytes and spans many 64 KiB blocks.
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 20000; ++i) {
      out += "{\"productId\":\"product" + std::to_string(i % 97) + "\",\"n\":" + std::to_string(i) + "}";
    }
    return out;
  }();
  return text;
}

TEST(CompressionTest, EveryNameRoundTripsEveryKindOfData) {
  // The extremes matter here: nothing, one byte, repetitive text, data that does not shrink, and 3
  // MiB of zeros whose packed form says little about how large the output gets.
  const std::string inputs[] = {"", "a", sample_text(), random_bytes(200000), std::string(3 << 20, '\0')};
  for (const char* name : kNames) {
    for (const auto& input : inputs) {
      EXPECT_EQ(decompress_data(compress_data(input, name), name), input) << name << " " << input.size();
    }
  }
}

TEST(CompressionTest, Lz4OptionsShowInTheFrameAndRoundTrip) {
  const std::string input = sample_text();
  // Covers the fast mode, a high-compression level and a negative (accelerated) level; the header
  // must depend on `linked` alone, not on the level.
  const struct {
    int level;
    bool linked;
  } cases[] = {{0, true}, {0, false}, {9, true}, {-5, false}};
  for (const auto& c : cases) {
    const std::string frame = compress_data(input, "lz4", c.level, c.linked);
    // Seven bytes is the smallest LZ4 frame header: four of magic, then the flag, block-size and
    // header-checksum bytes. ASSERT stops here because the next lines index into the frame.
    ASSERT_GE(frame.size(), 7u);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x04\x22\x4d\x18", 4));
    // The cast avoids sign extension where char is signed. The bits tested below add up to 0x48
    // for linked blocks and 0x68 for independent ones.
    const auto flg = static_cast<unsigned char>(frame[4]);
    EXPECT_EQ(flg & 0xc0, 0x40);                    // frame version 01
    EXPECT_EQ((flg & 0x20) != 0, !c.linked);        // block independence
    EXPECT_EQ(flg & 0x08, 0x08);                    // content size present
    EXPECT_EQ(flg & 0x14, 0);                       // no content or block checksums
    // The block size code sits in bits 4 to 6; code 4 means 64 KiB, and 4 << 4 is 0x40.
    EXPECT_EQ(static_cast<unsigned char>(frame[5]), 0x40);  // 64 KiB blocks
    EXPECT_EQ(decompress_data(frame, "lz4"), input);
  }
}

// The frames of the per-thread context are those of a fresh one-shot compression, call after
// call (the context is reused), and land behind what the output held.
TEST(CompressionTest, Lz4FramesEqualOneShotFramesAndAppend) {
  // 64 KiB and 64 KiB + 1 lie on the two sides of the block limit. LZ4F_compressFrame marks a
  // single-block frame as independent whatever was asked, so `linked` changes the header only from
  // the second block on.
  const std::string inputs[] = {"", "a", std::string(64 * 1024, 'x'), std::string(64 * 1024 + 1, 'y'), sample_text(),
                                random_bytes(200000)};
  // The second round starts on a context already used for large and incompressible input, so state
  // kept from an earlier call would show as differing bytes.
  for (int round = 0; round < 2; ++round) {
    for (const auto& input : inputs) {
      for (const bool linked : {true, false}) {
        LZ4F_preferences_t prefs{};
        prefs.frameInfo.blockSizeID = LZ4F_max64KB;
        prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
        // LZ4F reads a content size of 0 as "not given", so the expected frame for the empty input
        // carries no size field.
        prefs.frameInfo.contentSize = input.size();
        std::string expected(LZ4F_compressFrameBound(input.size(), &prefs), '\0');
        // An LZ4F error code is a size_t close to the maximum, so a failed compression makes
        // resize throw instead of yielding a wrong expectation.
        expected.resize(LZ4F_compressFrame(expected.data(), expected.size(), input.data(), input.size(), &prefs));
        std::string out = "head";
        compress_data_into(input, "lz4", out, 0, linked);
        EXPECT_EQ(out, "head" + expected) << input.size() << " " << linked;
        EXPECT_EQ(compress_data(input, "lz4", 0, linked), expected);
      }
    }
  }
}

// Data compressed piece by piece gives the bytes of the whole compressed at once, however it is
// cut; zstd is refused (its frame head names the whole size).
TEST(CompressionTest, StreamedCompressionEqualsWholeCompression) {
  const std::string input = sample_text() + random_bytes(100000) + sample_text();
  for (const char* name : {"deflate", "gzip"}) {
    // Equality for every piece size holds only if update never flushes at a piece's end: a flush
    // would put extra bytes into the stream.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{300000}, input.size()}) {
      StreamCompressor compressor(name);
      std::string out = "head";
      for (std::size_t at = 0; at < input.size(); at += piece) {
        // substr clamps the length to what is left, so the shorter last piece needs no case of its
        // own.
        compressor.update(std::string_view(input).substr(at, piece), out);
      }
      compressor.finish(out);
      EXPECT_EQ(out, "head" + compress_data(input, name)) << name << " " << piece;
    }
    // finish without any update must still write a whole stream. For "deflate" the decoding proves
    // it, because zero bytes would be refused as truncated.
    StreamCompressor empty(name);
    std::string out;
    empty.finish(out);
    EXPECT_EQ(decompress_data(out, name), "");
  }
  EXPECT_THROW(StreamCompressor("zstd"), CompressionError);
  EXPECT_THROW(StreamCompressor("zip"), CompressionError);
}

// A streamed lz4 frame names no content size and decompresses, whole or in pieces, to the input
// however it was cut; so do the other streams in pieces of any size. Byte by byte the input is a
// shorter one of the same kinds of data that still spans several 64 KiB blocks: every call costs
// an output buffer's worth.
TEST(CompressionTest, StreamedLz4AndStreamedDecompression) {
  const std::string input = sample_text() + random_bytes(200000) + std::string(300000, 'a') + sample_text();
  // 210000 bytes make four blocks of 64 KiB, and each kind of data is longer than one block, so
  // matches and block ends occur in all three.
  const std::string shorter = sample_text().substr(0, 70000) + random_bytes(70000) + std::string(70000, 'a');
  auto cut_input = [&](std::size_t piece) -> const std::string& { return piece == 1 ? shorter : input; };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{65536}, input.size()}) {
    const std::string& data = cut_input(piece);
    StreamCompressor compressor("lz4");
    std::string frame;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      compressor.update(std::string_view(data).substr(at, piece), frame);
    }
    compressor.finish(frame);
    ASSERT_EQ(frame.substr(0, 4), std::string("\x04\x22\x4D\x18", 4));
    LZ4F_dctx* ctx = nullptr;
    ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)));
    LZ4F_frameInfo_t info{};
    // In and out value: the bytes available going in, the header bytes consumed coming out.
    std::size_t head = frame.size();
    // EXPECT lets the test go on after a failure, so the context is still freed below; ASSERT
    // would return first and leak it.
    EXPECT_FALSE(LZ4F_isError(LZ4F_getFrameInfo(ctx, &info, frame.data(), &head)));
    LZ4F_freeDecompressionContext(ctx);
    // 0 is how LZ4F reports a header that names no size.
    EXPECT_EQ(info.contentSize, 0u);
    EXPECT_EQ(info.blockMode, LZ4F_blockLinked);
    EXPECT_EQ(decompress_data(frame, "lz4"), data) << piece;
  }
  StreamCompressor empty("lz4");
  std::string out;
  empty.finish(out);
  EXPECT_EQ(decompress_data(out, "lz4"), "");

  for (const char* name : {"lz4", "deflate", "gz"}) {
    for (const std::size_t cut : {std::size_t{1}, std::size_t{4096}, std::size_t{0}}) {  // 0: whole
      const std::string& data = cut_input(cut);
      const std::string compressed = compress_data(data, name);
      // The 0 is replaced here because the packed size is known only now; as a loop step it would
      // never advance.
      const std::size_t piece = cut == 0 ? compressed.size() : cut;
      StreamDecompressor decompressor(name);
      std::string plain = "head";
      for (std::size_t at = 0; at < compressed.size(); at += piece) {
        decompressor.update(std::string_view(compressed).substr(at, piece), plain);
      }
      decompressor.finish();
      // EXPECT_TRUE keeps a failure report to the name and piece size instead of printing two
      // strings that can exceed a megabyte.
      EXPECT_TRUE(plain == "head" + data) << name << " " << piece;
    }
  }
  // Two gzip members, and none at all.
  StreamDecompressor members("gzip");
  std::string plain;
  // Both members arrive in one update, so the decoder has to begin the second one in the middle of
  // a piece.
  members.update(compress_data("one ", "gzip") + compress_data("two", "gzip"), plain);
  members.finish();
  EXPECT_EQ(plain, "one two");
  // Zero gzip members count as complete empty data, so finish must not throw; an lz4 stream
  // without input is truncated instead.
  StreamDecompressor nothing("gzip");
  nothing.finish();
  EXPECT_THROW(StreamDecompressor("zstd"), CompressionError);
}

// A frame that fails part way leaves nothing behind for the next one on the same thread: a frame
// without content size but with a content checksum (as the lz4 tool writes from a pipe) still
// decompresses after a truncated frame that declared its size.
TEST(CompressionTest, Lz4FrameAfterAFailedFrame) {
  const std::string input = sample_text();
  auto frame = [&input](bool content_size, bool checksum) {
    LZ4F_preferences_t prefs{};
    // 0 leaves the size field out of the header, any other value puts it in.
    prefs.frameInfo.contentSize = content_size ? input.size() : 0;
    prefs.frameInfo.contentChecksumFlag = checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    std::string out(LZ4F_compressFrameBound(input.size(), &prefs), '\0');
    out.resize(LZ4F_compressFrame(out.data(), out.size(), input.data(), input.size(), &prefs));
    return out;
  };
  const std::string sized = frame(true, false);
  const std::string piped = frame(false, true);
  // Half a frame stops the decoder with declared content still outstanding. The next call must
  // follow on this thread, as only then would that leftover state be met.
  EXPECT_THROW(decompress_data(sized.substr(0, sized.size() / 2), "lz4"), DecompressionError);
  EXPECT_EQ(decompress_data(piped, "lz4"), input);
  EXPECT_EQ(decompress_data(sized, "lz4"), input);
}

// Faults of streamed data end in the errors of whole decompression, and output beyond the limit
// is refused without being appended.
TEST(CompressionTest, StreamedDecompressionFaults) {
  const std::string input = std::string(100000, 'x');
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  const std::string lz4 = compress_data(input, "lz4");
  const std::string deflate = compress_data(input, "deflate");
  const std::string gzip = compress_data(input, "gzip");
  // The cuts leave the payload whole and hit only the end: three bytes off lz4 leave one byte of
  // its 4-byte end mark, three off deflate leave one byte of the Adler-32, and four off gzip
  // remove the length field but keep the CRC. Empty lz4 input counts as truncated here, while
  // decompress_data reports an incomplete frame header for it.
  for (const Case& c : {Case{"lz4", lz4.substr(0, lz4.size() - 3), "Truncated LZ4 frame"},
                        Case{"lz4", lz4 + "x", "Trailing data after the LZ4 frame"},
                        Case{"deflate", deflate.substr(0, deflate.size() - 3), "Truncated deflate data"},
                        Case{"deflate", deflate + "x", "Trailing data after the deflate stream"},
                        Case{"gzip", gzip.substr(0, gzip.size() - 4), "Truncated gzip data"},
                        Case{"gzip", "hello world", "Invalid gzip data: incorrect header check"},
                        Case{"lz4", "", "Truncated LZ4 frame"}}) {
    SCOPED_TRACE(c.name + std::string(" ") + c.error);
    StreamDecompressor decompressor(c.name);
    std::string out;
    // Trailing or damaged data can fail in update, truncation only shows in finish, so both run
    // inside one checked expression. The outer parentheses keep its commas from splitting the
    // macro arguments.
    EXPECT_THROW_MESSAGE((decompressor.update(c.data, out), decompressor.finish(), 0), DecompressionError, c.error);
  }
  for (const char* name : {"lz4", "gzip"}) {
    StreamDecompressor bounded(name, 1000);
    std::string out = "kept";
    EXPECT_THROW_MESSAGE(bounded.update(compress_data(input, name), out), DecompressedSizeError,
                         (std::string(name) + " data decompresses to more than 1000 bytes").c_str());
    // 1004 is the 4 bytes of "kept" plus the limit of 1000: output within the limit may already
    // have been appended when the error comes, and the limit does not count what `out` held
    // before.
    EXPECT_LE(out.size(), 1004u);
    EXPECT_TRUE(out.starts_with("kept"));
  }
}

TEST(CompressionTest, FormatsAreTheStandardOnes) {
  const std::string input = sample_text();
  const std::string zlib = compress_data(input, "deflate");
  const auto b0 = static_cast<unsigned char>(zlib[0]);
  const auto b1 = static_cast<unsigned char>(zlib[1]);
  EXPECT_EQ(b0, 0x78);
  // RFC 1950 makes the first two bytes, read big-endian, a multiple of 31: 0x789c is 30876, which
  // is 31 * 996.
  EXPECT_EQ((b0 * 256 + b1) % 31, 0);
  EXPECT_EQ(b1, 0x9c);  // zlib's default level

  const std::string gz = compress_data(input, "gz");
  EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
  // Index 8 follows two magic bytes, the method, the flags and a 4-byte modification time.
  EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2);  // XFL: maximum compression, level 9
  // Packing under one name and unpacking under the other shows that the two are interchangeable.
  EXPECT_EQ(decompress_data(gz, "gzip"), input);
  EXPECT_EQ(decompress_data(compress_data(input, "gzip"), "gz"), input);
}

TEST(CompressionTest, SeveralGzipMembersDecompressToTheirConcatenation) {
  const std::string joined =
      compress_data("first,", "gzip") + compress_data("", "gzip") + compress_data("second", "gz");
  // The empty member in the middle must not be taken for the end of the data.
  EXPECT_EQ(decompress_data(joined, "gzip"), "first,second");
  EXPECT_EQ(decompress_data("", "gzip"), "");
}

TEST(CompressionTest, EachCallLogsItsRatioAndTime) {
  LogCapture capture;
  const std::string packed = compress_data(std::string(1000, 'a'), "gz");
  decompress_data(packed, "gzip");
  compress_data("", "lz4");
  const std::string n = std::to_string(packed.size());
  // The percentage is the share saved, in both directions: if 1000 bytes packed to 29, it would be
  // 97.10%, not 2.90%. The empty input must give 0.00% rather than a division by zero. The name is
  // logged as the caller wrote it, "gz" or "gzip".
  const std::string expected[] = {
      "gz compression ratio: 1000 => " + n + R"( = 9\d\.\d\d%, time: \d+\.\d\dms)",
      "gzip decompression ratio: " + n + R"( => 1000 = 9\d\.\d\d%, time: \d+\.\d\dms)",
      R"(lz4 compression ratio: 0 => \d+ = 0\.00%, time: \d+\.\d\dms)",
  };
  const auto records = capture.records();
  // Exactly one record per call; ASSERT also guards the indexing below.
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].levelno, logging::DEBUG);
    EXPECT_TRUE(kelm::testing::full_match(records[i].message, expected[i])) << records[i].message;
  }
}

TEST(CompressionTest, UnknownNamesAreRefusedBothWays) {
  // Names match exactly: other capitals, an empty name and formats known elsewhere are refused.
  for (const char* name : {"xz", "", "LZ4", "ZSTD", "bz2"}) {
    const std::string expected = std::string("Unhandled compression '") + name + "'";
    try {
      compress_data("x", name);
      ADD_FAILURE() << name;
    } catch (const CompressionError& e) {
      EXPECT_EQ(e.what(), expected);
      // The reported class name is that of the ValueError base, not of the more specific C++ type.
      EXPECT_EQ(exceptions::error_class_name(e), "ValueError");
    }
    try {
      decompress_data("x", name);
      ADD_FAILURE() << name;
    } catch (const CompressionError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// An LZ4 frame without the content size in its header, as other writers make them.
std::string lz4_frame_without_size(const std::string& input) {
  // Zeroed preferences are LZ4F's defaults, in which a content size of 0 means none is written. A
  // reader learns the length only by decoding.
  LZ4F_preferences_t prefs{};
  std::string out(LZ4F_compressFrameBound(input.size(), &prefs), '\0');
  out.resize(LZ4F_compressFrame(out.data(), out.size(), input.data(), input.size(), &prefs));
  return out;
}

TEST(CompressionTest, OutputAboveTheLimitIsRefused) {
  const std::string big(10 << 20, 'z');
  // The limit is 1 << 20. The sized lz4 frame is refused on its declared 10485760 bytes, the
  // unsized one only when its output passes the limit. The two gzip members hold 614400 bytes
  // each, so either fits alone but their 1228800 together do not. The size error says "gzip" even
  // when the caller passed "gz".
  const struct {
    std::string data;
    const char* name;
    const char* message;
  } cases[] = {
      {compress_data(big, "lz4"), "lz4", "lz4 data declares 10485760 bytes, more than the limit of 1048576 bytes"},
      {lz4_frame_without_size(big), "lz4", "lz4 data decompresses to more than 1048576 bytes"},
      {compress_data(big, "deflate"), "deflate", "deflate data decompresses to more than 1048576 bytes"},
      {compress_data(big, "gzip"), "gzip", "gzip data decompresses to more than 1048576 bytes"},
      // Several members whose trailers each understate the whole.
      {compress_data(std::string(600 << 10, 'a'), "gzip") + compress_data(std::string(600 << 10, 'b'), "gzip"), "gz",
       "gzip data decompresses to more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    try {
      decompress_data(c.data, c.name, 1 << 20);
      ADD_FAILURE() << c.message;
    } catch (const DecompressedSizeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Exactly at the limit is allowed, also where the output grows up to it.
  const std::string exact(1 << 20, 'q');
  for (const char* name : kNames) {
    EXPECT_EQ(decompress_data(compress_data(exact, name), name, exact.size()), exact) << name;
  }
  // With no declared size the decoder must tell a full buffer at the frame's end from a full
  // buffer with more to come.
  EXPECT_EQ(decompress_data(lz4_frame_without_size(exact), "lz4", exact.size()), exact);
  // A limit of 0 still admits empty output.
  EXPECT_EQ(decompress_data(compress_data("", "lz4"), "lz4", 0), "");
}

TEST(CompressionTest, DamagedDataFailsWithTheDecodersMessage) {
  const std::string text = sample_text();
  const std::string lz4 = compress_data(text, "lz4");
  const std::string zlib = compress_data(text, "deflate");
  const std::string gz = compress_data(text, "gzip");
  std::string flipped_zlib = zlib;
  flipped_zlib[zlib.size() / 2] = static_cast<char>(flipped_zlib[zlib.size() / 2] ^ 0x55);
  std::string flipped_gz = gz;
  // A gzip member ends in a 4-byte CRC and a 4-byte length, so the sixth byte from the end is the
  // third of the CRC. The payload stays intact and only the final check can fail.
  flipped_gz[gz.size() - 6] = static_cast<char>(flipped_gz[gz.size() - 6] ^ 0x01);  // in the CRC
  // Bytes after a gzip member are read as the head of another member, so garbage there fails as a
  // bad header, not as trailing data. A zlib stream under "gzip" is refused as well: the wrapper
  // has to match the name and is not detected.
  const struct {
    std::string data;
    const char* name;
    const char* message;
  } cases[] = {
      {"hello world", "lz4", "Invalid LZ4 data: ERROR_frameType_unknown"},
      {"", "lz4", "Invalid LZ4 data: ERROR_frameHeader_incomplete"},
      {lz4.substr(0, lz4.size() - 3), "lz4", "Truncated LZ4 frame"},
      {lz4 + "x", "lz4", "Trailing data after the LZ4 frame"},
      {"hello world", "deflate", "Invalid deflate data: incorrect header check"},
      {"", "deflate", "Truncated deflate data"},
      {zlib.substr(2), "deflate", "Invalid deflate data: incorrect header check"},  // raw deflate
      {zlib.substr(0, zlib.size() - 1), "deflate", "Truncated deflate data"},
      {zlib + "x", "deflate", "Trailing data after the deflate stream"},
      {"hello world", "gzip", "Invalid gzip data: incorrect header check"},
      {gz.substr(0, gz.size() - 4), "gzip", "Truncated gzip data"},
      {flipped_gz, "gzip", "Invalid gzip data: incorrect data check"},
      {gz + "garbage!", "gzip", "Invalid gzip data: incorrect header check"},
      {zlib, "gzip", "Invalid gzip data: incorrect header check"},
  };
  for (const auto& c : cases) {
    try {
      decompress_data(c.data, c.name);
      ADD_FAILURE() << c.message;
    } catch (const DecompressionError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(exceptions::error_class_name(e), "ValueError");
    }
  }
  // Only the type is checked, since the message depends on what the changed byte in the middle of
  // the stream encodes.
  EXPECT_THROW(decompress_data(flipped_zlib, "deflate"), DecompressionError);
}

// One frame at level 3 with the content size in its head, as the zstd program writes and reads
// it; frames without a size, trailing bytes and sizes above the limit are refused.
TEST(CompressionTest, ZstdFramesRecordTheirSize) {
  const std::string input = sample_text();
  const std::string frame = compress_data(input, "zstd");
  EXPECT_EQ(frame.substr(0, 4), "\x28\xb5\x2f\xfd");
  EXPECT_EQ(decompress_data(frame, "zstd"), input);
  kelm::system::ProcessOptions options;
  options.args = {"zstd", "-dc"};
  options.stdin_mode = kelm::system::Stdio::pipe;
  options.stdout_mode = kelm::system::Stdio::pipe;
  options.stderr_mode = kelm::system::Stdio::pipe;
  // Where the program is not installed, the exchange with it is skipped and the remaining checks
  // still run.
  if (kelm::system::find_program("zstd", "/usr/bin:/bin")) {
    kelm::system::Popen reader(options);
    EXPECT_EQ(reader.communicate(frame).standard_output, input);
    // A frame written from a stream of unknown length names no size.
    options.args = {"zstd", "-c", "-q"};
    // The same options serve again with new arguments; the three pipe modes carry over.
    kelm::system::Popen writer(options);
    const std::string unsized = writer.communicate(input).standard_output;
    EXPECT_THROW_MESSAGE(decompress_data(unsized, "zstd"), DecompressionError, "zstd frame without content size");
  }
  EXPECT_THROW_MESSAGE(decompress_data(frame + "x", "zstd"), DecompressionError,
                       "zstd data has trailing bytes after its frame");
  EXPECT_THROW_MESSAGE(decompress_data("hello world", "zstd"), DecompressionError, "zstd data is no zstd frame");
  // The size error for zstd uses the "decompresses to more than" wording, although its frame
  // declares the size as the lz4 one does.
  EXPECT_THROW_MESSAGE(decompress_data(compress_data(std::string(10 << 20, 'z'), "zstd"), "zstd", 1 << 20),
                       DecompressedSizeError, "zstd data decompresses to more than 1048576 bytes");
  // Cuts at every length up to 32 cover the frame head, then steps of 97 sample the rest: 32, 129,
  // 226. Length 0 is included, as empty input is no zstd frame.
  for (std::size_t n = 0; n < frame.size(); n += n < 32 ? 1 : 97) {
    EXPECT_THROW(decompress_data(std::string_view(frame).substr(0, n), "zstd"), DecompressionError) << n;
  }
}

TEST(CompressionTest, EveryTruncationAndBitFlipFailsCleanly) {
  // Text followed by random bytes gives a small packed stream with both matches and literals to
  // damage.
  const std::string input = sample_text().substr(0, 3000) + random_bytes(500);
  for (const char* name : {"lz4", "deflate", "gzip"}) {
    const std::string packed = compress_data(input, name);
    // Every cut in the headers and trailers, a sample of those in between.
    for (std::size_t n = 0; n < packed.size(); n += (n < 32 || packed.size() - n < 32) ? 1 : 5) {
      if (std::string(name) == "gzip" && n == 0) continue;  // no member at all is empty data
      EXPECT_THROW(decompress_data(std::string_view(packed).substr(0, n), name), DecompressionError) << name << n;
    }
    for (std::size_t i = 0; i < packed.size(); i += 11) {
      std::string damaged = packed;
      damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
      // Only DecompressionError is tolerated; another exception type or a crash fails the test.
      // The decoded value is not compared.
      try {
        // Damage can make a stream expand, so the output is capped at 7000 bytes; exceeding that
        // raises DecompressedSizeError, which the same handler catches.
        decompress_data(damaged, name, input.size() * 2);
      } catch (const DecompressionError&) {
        // refused; lz4 without checksums may also decode damaged literals, which is fine
      }
    }
  }
}

}  // namespace
}  // namespace kelm::utils
