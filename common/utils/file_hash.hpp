#pragma once
// Digests of files, read in blocks of kFileHashBlockSize bytes so that any file size takes
// bounded memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelm::utils {

inline constexpr std::size_t kFileHashBlockSize = 262144;

// Progress of work through a file: the bytes done so far and the bytes to do.
using ByteProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Lower-case hexadecimal digest of the file's bytes; `algorithm` is "blake3" (64 digits) or
// "md5" (32 digits). Another algorithm throws kelm::exceptions::ValueError "Invalid hash method
// '<algorithm>', supported are 'blake3' and 'md5'"; an unreadable file throws
// std::filesystem::filesystem_error. `progress` is called with (0, file size) before reading and
// with the bytes read so far after each block of `block_size` bytes.
std::string compute_file_hash(const std::filesystem::path& file_path, std::string_view algorithm,
                              const ByteProgressCallback& progress = {}, std::size_t block_size = kFileHashBlockSize);

// An incremental SHA-1 digest: bytes are fed in any number of pieces, then the digest is read
// once. std::runtime_error when the digest is not available or fails.
class Sha1Digest {
 public:
  Sha1Digest();
  ~Sha1Digest();
  Sha1Digest(Sha1Digest&&) noexcept;
  Sha1Digest& operator=(Sha1Digest&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The 40 lower-case hexadecimal digits of the bytes fed so far; ends the digest.
  std::string hexdigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// True when `hash` equals the computed digest exactly (an upper-case digest never matches).
bool verify_file_hash(std::string_view hash, const std::filesystem::path& file_path, std::string_view algorithm);

}  // namespace kelm::utils
