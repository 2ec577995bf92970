#pragma once
// MD4 (RFC 1320), used only for the block checksums of zsync control files, whose format fixes
// it. OpenSSL 3 keeps MD4 in its legacy provider; a few lines of our own avoid loading it here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelm::rangepatch {

class Md4 {
 public:
  using Digest = std::array<unsigned char, 16>;

  Md4();
  void update(std::span<const unsigned char> data);
  // The digest of everything fed so far; the object is spent afterwards.
  Digest finish();

  static Digest digest(std::span<const unsigned char> data);

 private:
  void transform(const unsigned char* block);

  std::uint32_t state_[4];
  std::uint64_t length_ = 0;
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
};

}  // namespace kelm::rangepatch
