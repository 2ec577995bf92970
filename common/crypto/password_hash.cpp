/*
 * Makes and checks password hash texts for four schemes, and makes access tokens whose hash can be
 * computed again from the token alone. create_password_hash checks length and format, then hands
 * over to one hashing function per algorithm; verify_password takes the algorithm from its caller
 * or from the text and picks the matching check. The SHA-512-crypt and bcrypt paths go through
 * crypt_text, while Argon2 and PBKDF2 call their libraries directly. Argon2 hashing and verifying
 * share one process-wide semaphore and its counters through Argon2Place. Tokens reuse the SHA-512
 * path with the fixed salt.
 */
#include "common/crypto/password_hash.hpp"

#include <argon2.h>
#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <semaphore>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/force.hpp"
#include "common/types/value.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "common/utils/random.hpp"

namespace kelm::crypto {
namespace {

using kelm::exceptions::ValueError;

// Argon2 costs: the recommended second choice of RFC 9106 (t=3, 64 MiB, 4 lanes), a 16-byte salt
// and a 32-byte hash. Every encoded text carries its own parameters, so verification never
// depends on these.
constexpr std::uint32_t kArgon2TimeCost = 3;
constexpr std::uint32_t kArgon2MemoryCost = 65536;  // KiB
constexpr std::uint32_t kArgon2Parallelism = 4;
// In the encoded text, unpadded base64 turns these 32 bytes into 43 characters and the 16 salt
// bytes into 22.
constexpr std::size_t kArgon2HashLength = 32;
constexpr std::size_t kArgon2SaltLength = 16;

constexpr std::size_t kGrubSaltLength = 16;
// 64 bytes is exactly one SHA-512 output, so PBKDF2 runs the iterations once; a longer hash would
// repeat them for each further block.
constexpr std::size_t kGrubHashLength = 64;

// The fixed salts of the fixed-salt mode (token hashes): one constant for every such hash. The
// SHA-512-crypt salt alphabet and bcrypt's 22-character form (last character carries 4 bits).
constexpr std::string_view kFixedSalt = "vozareridFixSalt";
constexpr std::string_view kFixedBcryptSalt = "vozareridFixedBcryptSe";
// 16 characters is the longest salt SHA-512-crypt reads, and bcrypt takes exactly 22. Changing
// either text changes the hashes made with it, so stored token hashes would no longer be found.
static_assert(kFixedSalt.size() == 16 && kFixedBcryptSalt.size() == 22);

constexpr std::string_view kCryptSaltAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
// sha512_hash indexes the alphabet with a byte masked to 0..63, so a shorter one would be read
// past its end.
static_assert(kCryptSaltAlphabet.size() == 64);

// The lookups below end with this call and have no return after it, which [[noreturn]] makes
// valid.
[[noreturn]] void not_a_member(std::string_view upper_text, std::string_view enumeration) {
  throw ValueError(fmt::format("{} is not a valid {}", kelm::types::quote(upper_text), enumeration));
}

// Both bounds are allowed values. The upper one comes with its own text because the messages spell
// it differently: 999_999_999 for SHA512, plain digits for the others.
void check_rounds(std::int64_t rounds, std::int64_t low, std::int64_t high, std::string_view high_text) {
  if (rounds < low || rounds > high) throw ValueError(fmt::format("rounds out of the range {} to {}", low, high_text));
}

// crypt() would silently cut a password at its first null byte.
void check_no_null(std::string_view password) {
  // Only the crypt-based schemes need this; Argon2 and PBKDF2 receive the password with an
  // explicit length, so a null byte is hashed like any other.
  if (password.find('\0') != std::string_view::npos) throw ValueError("Password cannot contain a null character");
}

// libxcrypt's crypt; std::nullopt when the setting is refused.
std::optional<std::string> crypt_text(std::string_view password, const std::string& setting) {
  // crypt_data takes tens of kilobytes, so it lives on the heap; make_unique also zeroes it before
  // its first use.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* result = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof(crypt_data)));
  std::optional<std::string> text;
  // A refusal shows as a null pointer or as a text starting with "*", which no real hash does. The
  // result points into data, so it has to be copied before the wipe below.
  if (result != nullptr && result[0] != '*') text = std::string(result);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return text;
}

// Process-wide figures: computations started, those running now, and the highest number seen
// running together. The first and the last never go down, so readers compare two readings.
std::atomic<std::uint64_t> argon2_computations{0};
std::atomic<std::size_t> argon2_running{0};
std::atomic<std::size_t> argon2_most_at_once{0};

// A place among the Argon2 computations of the process, held for one computation.
class Argon2Place {
 public:
  Argon2Place() {
    // The place comes first: counting before acquire() would include threads that are still
    // waiting and push the maximum over the bound.
    places().acquire();
    ++argon2_computations;
    const std::size_t running = ++argon2_running;
    std::size_t most = argon2_most_at_once.load();
    // A failed exchange loads the current maximum into most, and the condition is tested again. If
    // threads with 2 and 3 race from a maximum of 1 and 3 is stored first, the thread with 2 then
    // sees 3 and stops.
    while (running > most && !argon2_most_at_once.compare_exchange_weak(most, running)) {
    }
  }
  ~Argon2Place() {
    // Counted down before the place is given back; the other way round, a waiting thread could
    // enter first and the count would read 4 with 3 places.
    --argon2_running;
    places().release();
  }
  // A copy would release the same place a second time and so raise the bound.
  Argon2Place(const Argon2Place&) = delete;
  Argon2Place& operator=(const Argon2Place&) = delete;

 private:
  static std::counting_semaphore<kMaxConcurrentArgon2>& places() {
    static std::counting_semaphore<kMaxConcurrentArgon2> semaphore(kMaxConcurrentArgon2);
    return semaphore;
  }
};

std::string argon2id_hash(std::string_view password, bool generate_salt) {
  const std::string salt = generate_salt ? utils::random_bytes(kArgon2SaltLength) : std::string(kFixedSalt);
  const std::size_t length =
      argon2_encodedlen(kArgon2TimeCost, kArgon2MemoryCost, kArgon2Parallelism, static_cast<std::uint32_t>(salt.size()),
                        static_cast<std::uint32_t>(kArgon2HashLength), Argon2_id);
  std::string encoded(length, '\0');
  // Taken once salt and buffer are ready, so waiting for random bytes holds up nobody. The
  // destructor gives the place back when the code below throws as well.
  const Argon2Place place;
  const int result =
      argon2id_hash_encoded(kArgon2TimeCost, kArgon2MemoryCost, kArgon2Parallelism, password.data(), password.size(),
                            salt.data(), salt.size(), kArgon2HashLength, encoded.data(), encoded.size());
  if (result != ARGON2_OK)
    throw std::runtime_error(fmt::format("Argon2 hashing failed: {}", argon2_error_message(result)));
  // argon2_encodedlen counts the terminating null, which must not stay in the returned string.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

std::string sha512_hash(std::string_view password, std::optional<std::int64_t> rounds_arg, bool generate_salt) {
  check_no_null(password);
  const std::int64_t rounds = rounds_arg.value_or(kSha512DefaultRounds);
  // The rounds are written out even for the default, so the text keeps verifying if the default
  // changes. A default text has 15 + 16 + 1 + 86 = 118 characters: prefix, salt, "$" and hash.
  std::string setting = fmt::format("$6$rounds={}$", rounds);
  if (generate_salt) {
    check_rounds(rounds, 1000, 999999999, "999_999_999");
    // 64 letters divide 256 evenly, so taking 6 bits of each random byte is unbiased.
    for (const char c : utils::random_bytes(16)) setting.push_back(kCryptSaltAlphabet[static_cast<unsigned char>(c) & 63]);
  } else {
    setting.append(kFixedSalt);
    setting.push_back('$');
  }
  auto text = crypt_text(password, setting);
  // With the fixed salt the rounds reach crypt unchecked, so its refusal, for 999 for example,
  // becomes the caller's ValueError here.
  if (!text) throw ValueError(fmt::format("SHA512 hashing refused the rounds {}", rounds));
  return std::move(*text);
}

std::string bcrypt_hash(std::string_view password, std::optional<std::int64_t> rounds_arg, bool generate_salt) {
  check_no_null(password);
  const std::int64_t cost = rounds_arg.value_or(kBcryptDefaultCost);
  // The cost is an exponent: 12 means 4096 key expansions and each step up doubles the time.
  // Unlike the SHA512 rounds, it is checked in both salt modes.
  check_rounds(cost, 4, 31, "31");
  std::string setting;
  if (generate_salt) {
    const std::string random = utils::random_bytes(16);
    char buffer[CRYPT_GENSALT_OUTPUT_SIZE];
    // Encodes the 16 random bytes as 22 characters behind the prefix and the cost, for example
    // "$2b$12$" and the salt.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random.data(), static_cast<int>(random.size()),
                         buffer, sizeof(buffer)) == nullptr) {
      throw std::runtime_error("Failed to make a bcrypt salt");
    }
    setting = buffer;
  } else {
    // bcrypt settings need a two-digit cost, so 4 is written as "04".
    setting = fmt::format("$2b${:02}${}", cost, kFixedBcryptSalt);
  }
  auto text = crypt_text(password, setting);
  // Cost and password were checked above, so a refusal here is reported as a library failure and
  // not as a ValueError.
  if (!text) throw std::runtime_error("bcrypt hashing failed");
  return std::move(*text);
}

std::string grub_hash(std::string_view password, std::optional<std::int64_t> rounds_arg, bool generate_salt) {
  const std::int64_t rounds = rounds_arg.value_or(kGrubDefaultRounds);
  // OpenSSL takes the iteration count as an int; the upper bound keeps the cast below from
  // changing the value.
  check_rounds(rounds, 1, INT_MAX, std::to_string(INT_MAX));
  const std::string salt = generate_salt ? utils::random_bytes(kGrubSaltLength) : std::string(kFixedSalt);
  std::string hash(kGrubHashLength, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha512(), static_cast<int>(hash.size()),
                        reinterpret_cast<unsigned char*>(hash.data())) != 1) {
    throw std::runtime_error("PBKDF2-HMAC-SHA512 failed");
  }
  return fmt::format("grub.pbkdf2.sha512.{}.{}.{}", rounds, to_hex(salt, true), to_hex(hash, true));
}

// The costs come from the stored text, so hashes made with other parameters still verify. The
// place is held here too, since checking costs as much time and memory as hashing with those
// parameters.
bool verify_argon2id(std::string_view password, std::string_view password_hash) {
  const std::string encoded(password_hash);
  // argon2_verify reads a C string and would ignore whatever follows a null byte.
  if (encoded.find('\0') != std::string::npos) return false;
  const Argon2Place place;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), Argon2_id) == ARGON2_OK;
}

bool verify_sha512(std::string_view password, std::string_view password_hash) {
  // Only SHA-512-crypt texts: crypt would otherwise also accept DES or MD5 texts.
  if (!password_hash.starts_with("$6$") || password.find('\0') != std::string_view::npos) return false;
  // The whole stored text serves as the setting: crypt reads the rounds and salt from its front
  // and ignores the old hash, so a match reproduces the text exactly.
  const auto computed = crypt_text(password, std::string(password_hash));
  return computed && constant_time_equal(*computed, password_hash);
}

bool verify_bcrypt(std::string_view password, std::string_view password_hash) {
  const std::string setting(password_hash);
  // 60 characters are 7 of prefix and cost ("$2b$12$"), 22 of salt and 31 of hash.
  const bool bcrypt_form = setting.size() == 60 &&
                           (setting.starts_with("$2a$") || setting.starts_with("$2b$") || setting.starts_with("$2y$"));
  std::optional<std::string> computed;
  if (bcrypt_form) computed = crypt_text(password, setting);
  if (!computed) throw ValueError("Invalid salt");
  // Tested only after the text has proved usable, so a malformed text raises "Invalid salt"
  // whatever the password holds. The hash of the cut password is then discarded.
  if (password.find('\0') != std::string_view::npos) return false;
  return constant_time_equal(*computed, password_hash);
}

}  // namespace

std::string_view value(HashingAlgorithm algorithm) {
  switch (algorithm) {
    case HashingAlgorithm::SHA512: return "SHA512";
    case HashingAlgorithm::BCRYPT: return "BCRYPT";
    case HashingAlgorithm::PBKDF2_SHA512: return "PBKDF2_SHA512";
    case HashingAlgorithm::ARGON2ID: return "ARGON2ID";
  }
  // Reached only by an integer cast to the enum that matches no member.
  throw std::logic_error("unknown HashingAlgorithm");
}

std::string_view value(PasswordHashFormat format) {
  switch (format) {
    case PasswordHashFormat::SHADOW: return "SHADOW";
    case PasswordHashFormat::GRUB: return "GRUB";
  }
  throw std::logic_error("unknown PasswordHashFormat");
}

HashingAlgorithm to_hashing_algorithm(std::string_view text) {
  std::string upper = kelm::types::upper_text(text);
  std::replace(upper.begin(), upper.end(), '-', '_');
  for (const auto algorithm : {HashingAlgorithm::SHA512, HashingAlgorithm::BCRYPT, HashingAlgorithm::PBKDF2_SHA512,
                               HashingAlgorithm::ARGON2ID}) {
    // Compares with the text from value(), so lookup and output cannot drift apart; a new member
    // must also join the list above.
    if (value(algorithm) == upper) return algorithm;
  }
  not_a_member(upper, "HashingAlgorithm");
}

PasswordHashFormat to_password_hash_format(std::string_view text) {
  const std::string upper = kelm::types::upper_text(text);
  for (const auto format : {PasswordHashFormat::SHADOW, PasswordHashFormat::GRUB}) {
    if (value(format) == upper) return format;
  }
  not_a_member(upper, "PasswordHashFormat");
}

std::string_view identifier(HashingAlgorithm algorithm) {
  switch (algorithm) {
    case HashingAlgorithm::ARGON2ID: return "argon2id";
    case HashingAlgorithm::SHA512: return "6";
    case HashingAlgorithm::BCRYPT: return "2b";
    case HashingAlgorithm::PBKDF2_SHA512: break;
  }
  throw ValueError(fmt::format("Unsupported hashing algorithm: {}", value(algorithm)));
}

HashingAlgorithm hashing_algorithm_from_identifier(std::string_view identifier) {
  if (identifier == "argon2id") return HashingAlgorithm::ARGON2ID;
  if (identifier == "6") return HashingAlgorithm::SHA512;
  if (identifier == "2a" || identifier == "2b" || identifier == "2y") return HashingAlgorithm::BCRYPT;
  throw ValueError(fmt::format("Unsupported hashing algorithm {}", kelm::types::quote(identifier)));
}

std::string create_password_hash(std::string_view password, HashingAlgorithm algorithm,
                                 std::optional<std::int64_t> rounds, PasswordHashFormat format, bool generate_salt) {
  // Counts bytes, not characters. The limit also stays below the 72 bytes after which bcrypt
  // ignores the rest of a password.
  if (password.size() > kMaxPasswordBytes) throw ValueError("Password cannot be longer than 64 bytes");
  const PasswordHashFormat needed =
      algorithm == HashingAlgorithm::PBKDF2_SHA512 ? PasswordHashFormat::GRUB : PasswordHashFormat::SHADOW;
  if (format != needed) {
    throw ValueError(fmt::format("{} only supported with {} format", value(algorithm), value(needed)));
  }
  switch (algorithm) {
    case HashingAlgorithm::ARGON2ID: return argon2id_hash(password, generate_salt);
    case HashingAlgorithm::SHA512: return sha512_hash(password, rounds, generate_salt);
    case HashingAlgorithm::BCRYPT: return bcrypt_hash(password, rounds, generate_salt);
    case HashingAlgorithm::PBKDF2_SHA512: return grub_hash(password, rounds, generate_salt);
  }
  throw std::logic_error("unknown HashingAlgorithm");
}

HashingAlgorithm get_password_hash_algorithm(std::string_view password_hash) {
  // Three "$" guarantee that both searches below succeed. For "$6$rounds=5000$salt$hash" they give
  // 0 and 2, and the substring of length 1 is "6".
  if (std::count(password_hash.begin(), password_hash.end(), '$') < 3) throw ValueError("Invalid shadow hash format");
  const std::size_t first = password_hash.find('$');
  const std::size_t second = password_hash.find('$', first + 1);
  return hashing_algorithm_from_identifier(password_hash.substr(first + 1, second - first - 1));
}

bool verify_password(std::string_view password, std::string_view password_hash,
                     std::optional<HashingAlgorithm> algorithm) {
  // Runs outside the try below, so without a given algorithm an unrecognisable text raises
  // ValueError instead of returning false.
  const HashingAlgorithm used = algorithm ? *algorithm : get_password_hash_algorithm(password_hash);
  switch (used) {
    case HashingAlgorithm::ARGON2ID: try { return verify_argon2id(password, password_hash);
      } catch (const std::exception&) {
        return false;  // a failed Argon2 check of any kind is a mismatch
      }
    case HashingAlgorithm::SHA512: return verify_sha512(password, password_hash);
    case HashingAlgorithm::BCRYPT: return verify_bcrypt(password, password_hash);
    case HashingAlgorithm::PBKDF2_SHA512: break;
  }
  throw ValueError("Only 'SHA512' and 'BCRYPT' methods are supported");
}

// The two loads are separate, so while computations are starting the figures may belong to
// slightly different moments.
Argon2Counts argon2_counts() { return Argon2Counts{argon2_computations.load(), argon2_most_at_once.load()}; }

std::string create_token_hash(std::string_view token) {
  if (utf8_length(token) != kAuthTokenLength) throw ValueError("Token must be 64 characters long");
  // Rounds and salt are part of the resulting text, so changing either makes every token hash
  // already stored unreachable.
  return create_password_hash(token, HashingAlgorithm::SHA512, kSha512TokenRounds, PasswordHashFormat::SHADOW, false);
}

AuthToken create_auth_token() {
  AuthToken token;
  // Each byte gives two hexadecimal digits, so 32 random bytes fill the 64 characters that
  // create_token_hash demands.
  token.token = to_hex(utils::random_bytes(kAuthTokenLength / 2));
  // Registered before hashing, so the token is already masked if anything logs while the hash is
  // made.
  kelm::logging::secret_filter().add_secrets({token.token});
  token.hash = create_token_hash(token.token);
  kelm::logging::secret_filter().add_secrets({token.hash});
  return token;
}

}  // namespace kelm::crypto
