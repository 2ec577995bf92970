/*
 * Makes ids by stamping the version and variant bits onto 16 random bytes and writing them as hex,
 * and checks a text for that same form without parsing it back into bytes.
 */
#include "common/utils/uuid4.hpp"

#include <array>
#include <cstring>

#include "common/utils/random.hpp"

namespace kelm::utils {

std::string new_uuid4() {
  std::array<unsigned char, 16> bytes{};
  const std::string random = random_bytes(bytes.size());
  std::memcpy(bytes.data(), random.data(), bytes.size());
  // The high four bits become 4 and the low four stay random: 0xab turns into 0x4b. This digit
  // lands at text[14].
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, so the digit at text[19] is 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

bool is_uuid4(std::string_view text) {
  // Every message id is checked on every read, so one table look-up per character.
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // The length is tested first, so the fixed positions read here and below exist.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  if (text[14] != '4') return false;
  const char variant = text[19];
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return false;
  bool hex = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex &= kLowerHex[static_cast<unsigned char>(text[i])];
  }
  return hex;
}

}  // namespace kelm::utils
