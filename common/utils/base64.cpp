/*
 * Converts bytes to Base64 and back with OpenSSL's one-call block functions. Decoding checks the
 * text itself first, since EVP_DecodeBlock tolerates surrounding whitespace.
 */
#include "common/utils/base64.hpp"

#include <openssl/evp.h>

namespace kelm::utils {

std::string base64_encode(std::string_view bytes) {
  // One extra byte for the NUL that EVP_EncodeBlock appends: 4 input bytes need 4 * 2 + 1 = 9, and
  // the resize to n = 8 drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  // A "=" before the counted fill fails here, so "====" is rejected.
  for (std::size_t i = 0; i < text.size() - fill; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  if (!text.empty()) {
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
  }
  // The decoder turns fill into zero bytes: "TQ==" gives 3 bytes, of which 2 are cut.
  bytes.resize(bytes.size() - fill);
  return bytes;
}

}  // namespace kelm::utils
