/*
 * Computes digests of files and of byte streams as lower-case hexadecimal text. compute_file_hash
 * checks its arguments and picks the algorithm; the chosen function opens the file and passes a
 * hashing callback to the shared read loop, which also reports progress. Sha1Digest stands apart
 * from files: its owner feeds it bytes and then ends it by reading the digest. Failures of system
 * calls become filesystem errors that carry errno, failures of OpenSSL become runtime errors.
 */
#include "common/utils/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/utils/blake3.hpp"

namespace kelm::utils {
namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half of the byte first: 0xd4 becomes "d4".
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0x0f]);
  }
  return hex;
}

// Owns the descriptor. If opening fails the constructor throws, so the destructor does not run and
// close() never sees a negative number.
class FileDescriptor {
 public:
  explicit FileDescriptor(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) fail(path);
  }
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // Calls `consume` with each block read until the end of the file.
  template <typename Consume>
  void read_blocks(const std::filesystem::path& path, std::size_t block_size, const ByteProgressCallback& progress,
                   Consume consume) {
    std::vector<unsigned char> block(block_size);
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // The size is looked up for the progress calls alone; the loop ends at a read of 0 bytes, so a
    // file that grows or shrinks meanwhile can make `done` differ from `total`.
    if (progress) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) fail(path);
      total = static_cast<std::uint64_t>(st.st_size);
      progress(0, total);
    }
    for (;;) {
      const ssize_t n = ::read(fd_, block.data(), block.size());
      if (n == 0) return;
      if (n < 0) {
        // A signal arrived before any byte was read; nothing is lost by asking again.
        if (errno == EINTR) continue;
        fail(path);
      }
      // A read may return fewer bytes than the block holds, so the count goes along and stale
      // bytes behind it stay out of the digest.
      consume(block.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
      if (progress) progress(done, total);
    }
  }

 private:
  // Takes the reason from errno, so call it directly after the failed system call, before anything
  // that could overwrite it.
  [[noreturn]] static void fail(const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error("Failed to read file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  int fd_;
};

std::string blake3_file(const std::filesystem::path& path, const ByteProgressCallback& progress,
                        std::size_t block_size) {
  FileDescriptor file(path);
  Blake3 hasher;
  file.read_blocks(path, block_size, progress, [&](const unsigned char* data, std::size_t size) { hasher.update({data, size}); });
  return hasher.hexdigest();
}

std::string md5_file(const std::filesystem::path& path, const ByteProgressCallback& progress,
                     std::size_t block_size) {
  FileDescriptor file(path);
  // Owned by a smart pointer because the read loop and the progress callback may throw before the
  // digest is finished.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest is not available");
  }
  file.read_blocks(path, block_size, progress, [&](const unsigned char* data, std::size_t size) {
    if (EVP_DigestUpdate(context.get(), data, size) != 1) throw std::runtime_error("MD5 digest failed");
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("MD5 digest failed");
  // OpenSSL sets the length, 16 bytes for MD5, which is less than the buffer has room for.
  return to_hex(digest, length);
}

}  // namespace

// Keeps the OpenSSL types out of the header. The destructor and the moves are defined in this
// source file because unique_ptr needs the complete type to delete it.
struct Sha1Digest::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha1Digest::Sha1Digest() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest is not available");
  }
}

Sha1Digest::~Sha1Digest() = default;
Sha1Digest::Sha1Digest(Sha1Digest&&) noexcept = default;
Sha1Digest& Sha1Digest::operator=(Sha1Digest&&) noexcept = default;

void Sha1Digest::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->md.get(), data, size) != 1) throw std::runtime_error("SHA-1 digest failed");
}

std::string Sha1Digest::hexdigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing ends the context, so neither update() nor a second hexdigest() may follow.
  if (EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1) throw std::runtime_error("SHA-1 digest failed");
  return to_hex(digest, length);
}

std::string compute_file_hash(const std::filesystem::path& file_path, std::string_view algorithm,
                              const ByteProgressCallback& progress, std::size_t block_size) {
  // A read of 0 bytes returns 0, which the loop takes for the end of the file; without this check
  // every readable file would get the digest of empty input.
  if (block_size == 0) throw exceptions::ValueError("Block size must be positive");
  if (algorithm == "blake3") return blake3_file(file_path, progress, block_size);
  if (algorithm == "md5") return md5_file(file_path, progress, block_size);
  throw exceptions::ValueError(
      fmt::format("Invalid hash method '{}', supported are 'blake3' and 'md5'", algorithm));
}

bool verify_file_hash(std::string_view hash, const std::filesystem::path& file_path, std::string_view algorithm) {
  return hash == compute_file_hash(file_path, algorithm);
}

}  // namespace kelm::utils
