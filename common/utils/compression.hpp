#pragma once
// Compression chosen by name, for JSON-RPC bodies, message-bus frames, backups and reports.
//
//   "lz4"          one LZ4 frame: 64 KiB blocks, content size in the header, no checksums
//   "deflate"      the zlib stream format (RFC 1950) at zlib's default level
//   "gz", "gzip"   one gzip member (RFC 1952) at level 9; decompression accepts several members
//   "zstd"         one zstd frame at level 3 that records its content size; decompression takes
//                  exactly one such frame (a frame without content size is refused)
//
// Decompression takes outside input: the output is bounded by `max_output_size` and refused before
// more memory than that is spent; damaged, truncated or trailing data fails with the decoder's
// message. All functions are thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {

// An unknown compression name ("Unhandled compression '<name>'") or a failing compressor.
class CompressionError : public exceptions::ValueError {
 public:
  using exceptions::ValueError::ValueError;
};

// Damaged, truncated or trailing compressed data.
class DecompressionError : public CompressionError {
 public:
  using CompressionError::CompressionError;
};

// Data that would decompress to more than the allowed size.
class DecompressedSizeError : public DecompressionError {
 public:
  using DecompressionError::DecompressionError;
};

inline constexpr std::size_t kDefaultMaxDecompressedSize = std::size_t{256} << 20;

// `compression_level` and `lz4_block_linked` apply to "lz4" only (level 0 is its fast mode).
std::string compress_data(std::string_view data, std::string_view compression, int compression_level = 0,
                          bool lz4_block_linked = true);

// The same appended to `out`: an answer is compressed straight into the buffer it is sent from.
void compress_data_into(std::string_view data, std::string_view compression, std::string& out,
                        int compression_level = 0, bool lz4_block_linked = true);

// Compression of data that comes in pieces (answers sent while they are written, backup files):
// "deflate" and "gzip" give the bytes compress_data gives for the whole; "lz4" gives one frame
// whose head names no content size (64 KiB linked blocks at the fast level, no checksums), which
// every lz4 reader and decompress_data take. CompressionError for "zstd": its frame head names the
// size of the whole content.
class StreamCompressor {
 public:
  explicit StreamCompressor(std::string_view compression);
  ~StreamCompressor();
  StreamCompressor(StreamCompressor&&) noexcept;
  StreamCompressor& operator=(StreamCompressor&&) noexcept;

  // Compresses `data`, appending what the compressor gives out so far to `out`.
  void update(std::string_view data, std::string& out);
  // The rest and the stream's end; no update after it.
  void finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decompression of data that comes in pieces: "lz4" (one frame, with or without content size),
// "deflate" and "gz"/"gzip" (several members). The output of all pieces together is what
// decompress_data gives for the whole; the same faults end in the same errors, and more than
// `max_output_size` bytes of output in all fail before they are appended. CompressionError for
// "zstd".
class StreamDecompressor {
 public:
  explicit StreamDecompressor(std::string_view compression,
                              std::size_t max_output_size = kDefaultMaxDecompressedSize);
  ~StreamDecompressor();
  StreamDecompressor(StreamDecompressor&&) noexcept;
  StreamDecompressor& operator=(StreamDecompressor&&) noexcept;

  // Decompresses `data`, appending the output to `out`.
  void update(std::string_view data, std::string& out);
  // Checks that the data ended where the stream does ("Truncated ..." otherwise).
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string decompress_data(std::string_view data, std::string_view compression,
                            std::size_t max_output_size = kDefaultMaxDecompressedSize);

}  // namespace kelm::utils
