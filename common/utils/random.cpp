#include "common/utils/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  // RAND_bytes takes an int count; large requests are served in pieces.
  while (done < count) {
    const std::size_t piece = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), static_cast<int>(piece)) != 1) {
      throw std::runtime_error("Failed to read random bytes from the cryptographic source");
    }
    done += piece;
  }
  return bytes;
}

namespace {

// A uniform number below `bound` (> 0): rejection sampling avoids the bias of a plain modulo.
std::uint64_t random_below(std::uint64_t bound) {
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    const std::string bytes = random_bytes(sizeof(std::uint64_t));
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value < limit) return value % bound;
  }
}

}  // namespace

std::string get_random_string(std::size_t length, std::optional<std::string_view> alphabet,
                              std::optional<std::string_view> mandatory_alphabet) {
  const std::string_view chars = alphabet.value_or(kDefaultRandomAlphabet);
  if (chars.empty()) throw kelm::exceptions::ValueError("The alphabet must not be empty");
  std::string result(length, '\0');
  for (char& c : result) c = chars[random_below(chars.size())];
  if (!mandatory_alphabet || mandatory_alphabet->empty()) return result;

  std::string pool(*mandatory_alphabet);
  if (pool.size() < result.size()) pool.append(result, pool.size());
  // Fisher-Yates with the same random source.
  for (std::size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[random_below(i)]);
  pool.resize(length);
  return pool;
}

}  // namespace kelm::utils
