#include "rangepatch/md4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kelm::rangepatch {
namespace {

std::string hex(const Md4::Digest& digest) {
  std::string text;
  for (unsigned char c : digest) text += fmt::format("{:02x}", c);
  return text;
}

Md4::Digest of(const std::string& text) {
  return Md4::digest({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

TEST(Md4, PublishedTestVectors) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(of(c.input)), c.digest) << c.input;
}

TEST(Md4, PiecesGiveTheDigestOfTheWhole) {
  std::string input;
  for (int i = 0; i < 300; ++i) input += static_cast<char>(i * 7);
  for (std::size_t split : {0, 1, 55, 56, 63, 64, 65, 128, 299}) {
    Md4 md4;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    md4.update({bytes, split});
    md4.update({bytes + split, input.size() - split});
    EXPECT_EQ(md4.finish(), of(input)) << split;
  }
}

}  // namespace
}  // namespace kelm::rangepatch
