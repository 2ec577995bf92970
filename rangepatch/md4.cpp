#include "rangepatch/md4.hpp"

#include <cstring>

namespace kelm::rangepatch {
namespace {

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t md4_f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t md4_g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t md4_h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

inline std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

}  // namespace

Md4::Md4() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void Md4::transform(const unsigned char* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  static constexpr int kShift1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; i += 4) {
    a = rotl(a + md4_f(b, c, d) + x[i], kShift1[0]);
    d = rotl(d + md4_f(a, b, c) + x[i + 1], kShift1[1]);
    c = rotl(c + md4_f(d, a, b) + x[i + 2], kShift1[2]);
    b = rotl(b + md4_f(c, d, a) + x[i + 3], kShift1[3]);
  }
  static constexpr int kShift2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 4; ++i) {
    a = rotl(a + md4_g(b, c, d) + x[i] + 0x5a827999u, kShift2[0]);
    d = rotl(d + md4_g(a, b, c) + x[i + 4] + 0x5a827999u, kShift2[1]);
    c = rotl(c + md4_g(d, a, b) + x[i + 8] + 0x5a827999u, kShift2[2]);
    b = rotl(b + md4_g(c, d, a) + x[i + 12] + 0x5a827999u, kShift2[3]);
  }
  static constexpr int kShift3[4] = {3, 9, 11, 15};
  static constexpr int kOrder3[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    const int i = kOrder3[j];
    a = rotl(a + md4_h(b, c, d) + x[i] + 0x6ed9eba1u, kShift3[0]);
    d = rotl(d + md4_h(a, b, c) + x[i + 8] + 0x6ed9eba1u, kShift3[1]);
    c = rotl(c + md4_h(d, a, b) + x[i + 4] + 0x6ed9eba1u, kShift3[2]);
    b = rotl(b + md4_h(c, d, a) + x[i + 12] + 0x6ed9eba1u, kShift3[3]);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md4::update(std::span<const unsigned char> data) {
  const unsigned char* p = data.data();
  std::size_t n = data.size();
  length_ += n;
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < sizeof buffer_) return;
    transform(buffer_);
    buffered_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) transform(p);
  if (n > 0) {
    std::memcpy(buffer_, p, n);
    buffered_ = n;
  }
}

Md4::Digest Md4::finish() {
  const std::uint64_t bits = length_ * 8;
  unsigned char padding[72] = {0x80};
  const std::size_t pad = (buffered_ < 56 ? 56 : 120) - buffered_;
  unsigned char length_le[8];
  for (int i = 0; i < 8; ++i) length_le[i] = static_cast<unsigned char>(bits >> (8 * i));
  update({padding, pad});
  update({length_le, 8});
  Digest digest;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (8 * j));
  }
  return digest;
}

Md4::Digest Md4::digest(std::span<const unsigned char> data) {
  Md4 md4;
  md4.update(data);
  return md4.finish();
}

}  // namespace kelm::rangepatch
