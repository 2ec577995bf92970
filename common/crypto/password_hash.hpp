#pragma once
// Password hashes as the user table stores them (`passwordHash`, `tokenHash`) and the GRUB form of
// boot passwords, with their verification, and the access tokens of token logins.
//
// Shadow texts: ARGON2ID "$argon2id$v=19$m=..,t=..,p=..$<salt>$<hash>", SHA512
// "$6$rounds=<n>$<16-character salt>$<hash>", BCRYPT "$2b$<cost>$<salt><hash>". GRUB text:
// "grub.pbkdf2.sha512.<rounds>.<salt hex>.<hash hex>". Every function may be called from any
// thread; the only state they share is the bound on Argon2 computations (kMaxConcurrentArgon2). Failures are kelm::exceptions::ValueError with the texts below,
// except a failing random source or hashing library (std::runtime_error).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::crypto {

enum class HashingAlgorithm { SHA512, BCRYPT, PBKDF2_SHA512, ARGON2ID };
enum class PasswordHashFormat { SHADOW, GRUB };

// The member's text: "SHA512", "BCRYPT", "PBKDF2_SHA512", "ARGON2ID"; "SHADOW", "GRUB".
std::string_view value(HashingAlgorithm algorithm);
std::string_view value(PasswordHashFormat format);

// Lookups by text: upper-cased, and for algorithms "-" read as "_" ("argon2id", "pbkdf2-sha512").
// Unknown: "'<TEXT>' is not a valid HashingAlgorithm" / "... PasswordHashFormat".
HashingAlgorithm to_hashing_algorithm(std::string_view text);
PasswordHashFormat to_password_hash_format(std::string_view text);

// The identifier between the first two "$" of a shadow text: "argon2id", "6", "2b".
// PBKDF2_SHA512 has none: "Unsupported hashing algorithm: PBKDF2_SHA512".
std::string_view identifier(HashingAlgorithm algorithm);
// "argon2id", "6", "2a", "2b", "2y"; others: "Unsupported hashing algorithm '<identifier>'".
HashingAlgorithm hashing_algorithm_from_identifier(std::string_view identifier);

inline constexpr std::int64_t kSha512DefaultRounds = 5000;
inline constexpr std::int64_t kSha512TokenRounds = 1000;
inline constexpr std::int64_t kBcryptDefaultCost = 12;
inline constexpr std::int64_t kGrubDefaultRounds = 10000;
inline constexpr std::size_t kMaxPasswordBytes = 64;
inline constexpr std::size_t kAuthTokenLength = 64;
// Argon2 computations (hashing or verifying) that run at once in a process; each takes the
// memory its parameters name (64 MiB and four threads with ours), so the rest wait for a place
// and a process's memory for them stays near 192 MiB however many logins come in. Callers that
// can wait without holding a thread bound themselves to this as well.
inline constexpr std::size_t kMaxConcurrentArgon2 = 3;

// The Argon2 computations of this process so far, and the most that ran at once.
struct Argon2Counts {
  std::uint64_t computations = 0;
  std::size_t most_at_once = 0;
};
Argon2Counts argon2_counts();

// The hash text of `password` (UTF-8, at most 64 bytes). `rounds` is the SHA-512-crypt rounds
// (1000 to 999999999), the bcrypt cost (4 to 31) or the PBKDF2 iterations; ARGON2ID ignores it.
// ARGON2ID, SHA512 and BCRYPT need the SHADOW format, PBKDF2_SHA512 the GRUB format. With
// `generate_salt` false a fixed salt makes equal passwords give equal texts (token hashes).
std::string create_password_hash(std::string_view password, HashingAlgorithm algorithm = HashingAlgorithm::ARGON2ID,
                                 std::optional<std::int64_t> rounds = std::nullopt,
                                 PasswordHashFormat format = PasswordHashFormat::SHADOW, bool generate_salt = true);

// The algorithm of a shadow text; fewer than three "$": "Invalid shadow hash format".
HashingAlgorithm get_password_hash_algorithm(std::string_view password_hash);

// Whether `password` matches `password_hash` (algorithm taken from the text unless given).
// ARGON2ID: any failure, a malformed text included, gives false. SHA512: false unless the text is
// a "$6$" text that crypt reproduces. BCRYPT: a malformed text raises "Invalid salt".
// PBKDF2_SHA512: "Only 'SHA512' and 'BCRYPT' methods are supported".
bool verify_password(std::string_view password, std::string_view password_hash,
                     std::optional<HashingAlgorithm> algorithm = std::nullopt);

// The deterministic hash of an access token (exactly 64 characters, else "Token must be 64
// characters long"): SHA512 with 1000 rounds and the fixed salt, so that a login can look the
// user up by it.
std::string create_token_hash(std::string_view token);

struct AuthToken {
  std::string token;  // 64 lower-case hexadecimal digits of 32 random bytes
  std::string hash;   // create_token_hash(token)
};
// A new access token and its hash, both registered with the logger's secret filter.
AuthToken create_auth_token();

}  // namespace kelm::crypto
