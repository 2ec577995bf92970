#include "common/utils/host_key.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace kelm::utils {

std::string generate_kelm_host_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("Failed to read random bytes for a host key");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    key.push_back(kDigits[b >> 4]);
    key.push_back(kDigits[b & 0x0f]);
  }
  return key;
}

}  // namespace kelm::utils
