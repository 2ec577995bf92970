/*
 * Builds random strings from the bytes of random_bytes. Each character is an index drawn without
 * bias into the alphabet; mandatory characters, when given, replace the first part of the draw and
 * are then shuffled in.
 */
#include "server/utils/random_string.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "server/utils/crypto_bytes.hpp"

namespace vozarerid::utils {
namespace {

// A uniform number below `bound` (> 0): rejection sampling avoids the bias of a plain modulo.
std::uint64_t random_below(std::uint64_t bound) {
  // The largest multiple of `bound` that fits. For 10 it ends in ...610, so the values ...610 to
  // ...615 are drawn again; keeping them would favour the remainders 0 to 5.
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
  // Also keeps random_below from dividing by zero.
  if (chars.empty()) throw kelm::exceptions::ValueError("The alphabet must not be empty");
  std::string result(length, '\0');
  for (char& c : result) c = chars[random_below(chars.size())];
  if (!mandatory_alphabet || mandatory_alphabet->empty()) return result;

  std::string pool(*mandatory_alphabet);
  // With length 6 and "aZ9" the pool is "aZ9" plus the last three drawn characters. Without the
  // shuffle the mandatory ones would stand in front.
  if (pool.size() < result.size()) pool.append(result, pool.size());
  // Fisher-Yates with the same random source.
  for (std::size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[random_below(i)]);
  // Cuts a pool longer than `length`, after the shuffle, so chance decides what stays.
  pool.resize(length);
  return pool;
}

}  // namespace vozarerid::utils
