#pragma once
// BLAKE3 in its default hash mode, portable and incremental. Not thread-safe: one hasher per
// stream of input. The digest of any input length may be read as any number of bytes; the
// standard digest is the first 32.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::utils {

class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;

  Blake3();

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  // Writes `out.size()` bytes of output; the hasher stays usable and may take more input.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kOutLen> digest() const;
  // The first `length` output bytes as lower-case hexadecimal.
  std::string hexdigest(std::size_t length = kOutLen) const;

 private:
  using Words = std::array<std::uint32_t, 8>;

  struct ChunkState {
    Words cv;
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t length() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void push_chunk_cv(Words cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  // Chaining values of completed subtrees; at most 54 for inputs below 2^64 bytes.
  std::vector<Words> cv_stack_;
};

// Lower-case hexadecimal BLAKE3 digest (32 bytes) of `data`.
std::string blake3_hex(std::string_view data);

}  // namespace kelm::utils
