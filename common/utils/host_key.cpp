/*
 * Spells random bytes as hexadecimal, two digits per byte with the high half first.
 */
#include "common/utils/host_key.hpp"

#include "common/utils/random.hpp"

namespace kelm::utils {

std::string generate_kelm_host_key() {
  const std::string bytes = random_bytes(16);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Unsigned, so a byte such as 0xff gives index 15, not a negative one.
    const auto b = static_cast<unsigned char>(c);
    key.push_back(kDigits[b >> 4]);
    key.push_back(kDigits[b & 0x0f]);
  }
  return key;
}

}  // namespace kelm::utils
