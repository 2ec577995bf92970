#pragma once
// For tests: the Argon2id hash text of a password with the smallest costs (one pass over 64 KiB in
// one lane). It verifies like any stored hash, since the text carries its costs, and the daemon
// keeps it as it is (it rehashes only on a change of algorithm); but it takes a millisecond where
// our own costs take a third of a second of a processor for each hash and each login.

#include <argon2.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelm::testing {

inline std::string light_password_hash(std::string_view password) {
  constexpr std::uint32_t time_cost = 1;
  constexpr std::uint32_t memory_kib = 64;
  constexpr std::uint32_t lanes = 1;
  constexpr std::string_view salt = "light-test-salt!";
  constexpr std::size_t hash_length = 32;
  std::string encoded(argon2_encodedlen(time_cost, memory_kib, lanes, salt.size(), hash_length, Argon2_id), '\0');
  if (argon2id_hash_encoded(time_cost, memory_kib, lanes, password.data(), password.size(), salt.data(), salt.size(),
                            hash_length, encoded.data(), encoded.size()) != ARGON2_OK) {
    throw std::runtime_error("Argon2 hashing failed");
  }
  encoded.resize(encoded.find('\0'));
  return encoded;
}

}  // namespace kelm::testing
