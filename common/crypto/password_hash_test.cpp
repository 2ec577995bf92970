/*
 * Tests the hashing, verification and token functions through their public interface. Error cases
 * compare the complete message, so rewording one in the code fails here. Random-salt hashes are
 * checked by shape and by verifying them again, while fixed texts and texts from other tools pin
 * the exact output. The last test starts more threads than there are Argon2 places and reads the
 * process-wide counters, which earlier tests have already raised.
 */
#include "common/crypto/password_hash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/full_match.hpp"

namespace kelm::crypto {
namespace {

using kelm::testing::error_of;

using kelm::exceptions::ValueError;

bool matches(const std::string& text, const char* pattern) { return kelm::testing::full_match(text, pattern); }

TEST(PasswordHashNames, LookupsByTextAndIdentifier) {
  EXPECT_EQ(to_hashing_algorithm("argon2id"), HashingAlgorithm::ARGON2ID);
  EXPECT_EQ(to_hashing_algorithm("pbkdf2-sha512"), HashingAlgorithm::PBKDF2_SHA512);
  EXPECT_EQ(to_hashing_algorithm("Sha512"), HashingAlgorithm::SHA512);
  EXPECT_EQ(to_password_hash_format("shadow"), PasswordHashFormat::SHADOW);
  EXPECT_EQ(to_password_hash_format("Grub"), PasswordHashFormat::GRUB);
  // The message quotes the text after upper-casing and replacing "-", not as the caller wrote it.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { to_hashing_algorithm("md5-crypt"); }), "'MD5_CRYPT' is not a valid HashingAlgorithm");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { to_password_hash_format("ldap"); }), "'LDAP' is not a valid PasswordHashFormat");

  EXPECT_EQ(identifier(HashingAlgorithm::ARGON2ID), "argon2id");
  EXPECT_EQ(identifier(HashingAlgorithm::SHA512), "6");
  EXPECT_EQ(identifier(HashingAlgorithm::BCRYPT), "2b");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { identifier(HashingAlgorithm::PBKDF2_SHA512); }),
            "Unsupported hashing algorithm: PBKDF2_SHA512");
  // Three identifiers lead to BCRYPT but identifier() gives back only "2b", so the two functions
  // are not exact inverses.
  for (const char* id : {"2a", "2b", "2y"}) EXPECT_EQ(hashing_algorithm_from_identifier(id), HashingAlgorithm::BCRYPT);
}

TEST(PasswordHashNames, AlgorithmOfAHashText) {
  EXPECT_EQ(get_password_hash_algorithm("$2y$04$abcdefghijklmnopqrstuu5QpR4zVqyC.Lo9Xk1kK3PhmrQSAR6iW"),
            HashingAlgorithm::BCRYPT);
  EXPECT_EQ(get_password_hash_algorithm("$6$rounds=5000$salt$hash"), HashingAlgorithm::SHA512);
  EXPECT_EQ(get_password_hash_algorithm("$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA"), HashingAlgorithm::ARGON2ID);
  // This text has the three "$" it needs and fails on its identifier; the next one has a known
  // identifier but only two "$", so the count refuses it first.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { get_password_hash_algorithm("$1$abcdefgh$hash"); }),
            "Unsupported hashing algorithm '1'");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { get_password_hash_algorithm("$6$onlytwo"); }), "Invalid shadow hash format");
}

// Each row breaks a single rule, so the expected message shows which check refused it.
TEST(CreatePasswordHash, RefusedArguments) {
  struct Case {
    std::string password;
    HashingAlgorithm algorithm;
    std::optional<std::int64_t> rounds;
    PasswordHashFormat format;
    const char* error;
  };
  const std::string too_long(65, 'a');
  // Only 33 characters but over the limit, which shows that bytes are counted.
  std::string two_byte_chars;
  for (int i = 0; i < 33; ++i) two_byte_chars += "\xc3\xa9";  // 33 times U+00E9: 66 bytes
  const auto S = PasswordHashFormat::SHADOW;
  const auto G = PasswordHashFormat::GRUB;
  // The rounds sit right beside the limits: 999 and 1000000000, 3, and 0. The passwords with a
  // null byte are built with an explicit length, because a plain literal would end at "a".
  const std::vector<Case> cases = {
      {too_long, HashingAlgorithm::ARGON2ID, {}, S, "Password cannot be longer than 64 bytes"},
      {two_byte_chars, HashingAlgorithm::SHA512, {}, S, "Password cannot be longer than 64 bytes"},
      {too_long, HashingAlgorithm::BCRYPT, {}, S, "Password cannot be longer than 64 bytes"},
      {too_long, HashingAlgorithm::PBKDF2_SHA512, {}, G, "Password cannot be longer than 64 bytes"},
      {"pw", HashingAlgorithm::ARGON2ID, {}, G, "ARGON2ID only supported with SHADOW format"},
      {"pw", HashingAlgorithm::SHA512, {}, G, "SHA512 only supported with SHADOW format"},
      {"pw", HashingAlgorithm::BCRYPT, {}, G, "BCRYPT only supported with SHADOW format"},
      {"pw", HashingAlgorithm::PBKDF2_SHA512, {}, S, "PBKDF2_SHA512 only supported with GRUB format"},
      {"pw", HashingAlgorithm::SHA512, 999, S, "rounds out of the range 1000 to 999_999_999"},
      {"pw", HashingAlgorithm::SHA512, 1000000000, S, "rounds out of the range 1000 to 999_999_999"},
      {"pw", HashingAlgorithm::BCRYPT, 3, S, "rounds out of the range 4 to 31"},
      {"pw", HashingAlgorithm::PBKDF2_SHA512, 0, G, "rounds out of the range 1 to 2147483647"},
      {std::string("a\0b", 3), HashingAlgorithm::SHA512, {}, S, "Password cannot contain a null character"},
      {std::string("a\0b", 3), HashingAlgorithm::BCRYPT, 4, S, "Password cannot contain a null character"},
  };
  for (const Case& c : cases) {
    // The salt mode stays at its default of a random salt; the SHA512 range message depends on it,
    // since the fixed-salt mode leaves the refusal to crypt.
    EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { create_password_hash(c.password, c.algorithm, c.rounds, c.format); }), c.error)
        << value(c.algorithm);
  }
  // 64 bytes are still accepted.
  EXPECT_NO_THROW(create_password_hash(std::string(64, 'a'), HashingAlgorithm::SHA512));
}

TEST(CreatePasswordHash, TextShapesAndVerification) {
  struct Case {
    HashingAlgorithm algorithm;
    std::optional<std::int64_t> rounds;
    const char* shape;
  };
  // The lengths follow from the sizes: 16 and 32 bytes give 22 and 43 base64 characters, 64 bytes
  // give 86 crypt characters, and bcrypt's 53 are 22 of salt and 31 of hash. Cost 4, the lowest
  // allowed, keeps the bcrypt rows fast.
  const std::vector<Case> cases = {
      {HashingAlgorithm::ARGON2ID, {}, R"(\$argon2id\$v=19\$m=65536,t=3,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})"},
      {HashingAlgorithm::SHA512, {}, R"(\$6\$rounds=5000\$[A-Za-z0-9./]{16}\$[A-Za-z0-9./]{86})"},
      {HashingAlgorithm::SHA512, 1000, R"(\$6\$rounds=1000\$[A-Za-z0-9./]{16}\$[A-Za-z0-9./]{86})"},
      {HashingAlgorithm::BCRYPT, 4, R"(\$2b\$04\$[A-Za-z0-9./]{53})"},
  };
  // The "ä" takes more than one byte, which covers non-ASCII input. The wrong password below
  // differs only in its last character, so a hash over a shortened password would be noticed.
  const std::string password = "Pässwort 1";
  for (const Case& c : cases) {
    const std::string hash = create_password_hash(password, c.algorithm, c.rounds);
    EXPECT_TRUE(matches(hash, c.shape)) << hash;
    // The longest of these texts is SHA512 with 118 characters; ARGON2ID has 97 and BCRYPT 60.
    EXPECT_LE(hash.size(), 128u);
    EXPECT_NE(hash, create_password_hash(password, c.algorithm, c.rounds)) << "salt must be new every time";
    EXPECT_EQ(get_password_hash_algorithm(hash), c.algorithm);
    EXPECT_TRUE(verify_password(password, hash)) << hash;
    EXPECT_FALSE(verify_password("Pässwort 2", hash)) << hash;
    // Naming the algorithm skips its detection from the text, which the calls above rely on.
    EXPECT_TRUE(verify_password(password, hash, c.algorithm));
  }
  EXPECT_EQ(create_password_hash("pw", HashingAlgorithm::SHA512).size(), 118u);

  const std::string grub = create_password_hash("pw", HashingAlgorithm::PBKDF2_SHA512, {}, PasswordHashFormat::GRUB);
  // Salt and hash are upper-case hexadecimal, 16 and 64 bytes as 32 and 128 digits. Only the shape
  // is checked, because verify_password refuses this algorithm.
  EXPECT_TRUE(matches(grub, R"(grub\.pbkdf2\.sha512\.10000\.[0-9A-F]{32}\.[0-9A-F]{128})")) << grub;
}

TEST(CreatePasswordHash, FixedSaltGivesEqualTexts) {
  for (const auto algorithm : {HashingAlgorithm::ARGON2ID, HashingAlgorithm::SHA512, HashingAlgorithm::BCRYPT}) {
    // Without a value each algorithm uses its own default; bcrypt gets cost 4, since 12 would take
    // 256 times the work.
    const std::optional<std::int64_t> rounds =
        algorithm == HashingAlgorithm::BCRYPT ? std::optional<std::int64_t>(4) : std::nullopt;
    const std::string a = create_password_hash("pw", algorithm, rounds, PasswordHashFormat::SHADOW, false);
    EXPECT_EQ(a, create_password_hash("pw", algorithm, rounds, PasswordHashFormat::SHADOW, false));
    // The fixed salt is written into the text like a random one, so verification needs no special
    // mode.
    EXPECT_TRUE(verify_password("pw", a)) << a;
  }
  // No range check of our own in this mode, but libcrypt refuses rounds below 1000.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>(
                [] { create_password_hash("pw", HashingAlgorithm::SHA512, 999, PasswordHashFormat::SHADOW, false); }),
            "SHA512 hashing refused the rounds 999");
  // PBKDF2 over the 16 bytes of the fixed salt text, checked against Python's hashlib.
  EXPECT_EQ(
      create_password_hash("grub-pass", HashingAlgorithm::PBKDF2_SHA512, {}, PasswordHashFormat::GRUB, false),
      "grub.pbkdf2.sha512.10000.766F7A61726572696446697853616C74."
      "AE97821B43D635391825F92DBC7C70DF9D05CCF15036809351ECDA91C38854EF1A21D3866D3D9323656FE0C9FBE15E973A9481B9081"
      "3655D2A5982BFDAFEF149");
}

TEST(VerifyPassword, TextsMadeByOtherTools) {
  struct Case {
    const char* password;
    const char* hash;
  };
  const std::vector<Case> cases = {
      // openssl passwd -6 (no "rounds=" part: 5000 rounds implied)
      {"Sécret pw",
       "$6$saltsaltsaltsalt$NDXQ9jYuQg0Vef6.7hWbnmNDVz9PXLTCyJBcL6Q4jXFHmczkGwSI2P1YGjiuzY.Rq62hAWlDT4NISxuqQ.uXs0"},
      {"password", "$6$abc$rvqzMBuMVukmply9mZJpW0wJMdDfgUKLDrSNxf9l66h/ytQiKNAdqHSj5YPJpxWJpVjRXibQXRddCl9xYHQnd0"},
      // the published bcrypt test vector of the "2a" variant
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      // the Argon2 reference implementation's own test vector
      {"password", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"},
  };
  // These texts carry settings that create_password_hash does not produce by default, such as
  // t=2,p=1, implied rounds or a salt of three characters. They verify only if the parameters are
  // taken from the text.
  for (const Case& c : cases) {
    EXPECT_TRUE(verify_password(c.password, c.hash)) << c.hash;
    EXPECT_FALSE(verify_password("wrong", c.hash)) << c.hash;
  }
}

TEST(VerifyPassword, DamagedAndMismatchedTexts) {
  // A damaged Argon2 text is a mismatch, never an error.
  EXPECT_FALSE(verify_password("password", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFh"));
  // Three "$" are enough to detect ARGON2ID, so the failure happens in the Argon2 check and turns
  // into false. With fewer, detection would raise an error.
  EXPECT_FALSE(verify_password("password", "$argon2id$garbage$x"));
  // A damaged bcrypt text raises the bcrypt error.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { verify_password("U*U", "$2a$05$CCCCCCCCC"); }), "Invalid salt");
  // SHA512 only accepts "$6$" texts, whatever crypt would make of others.
  EXPECT_FALSE(verify_password("password", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", HashingAlgorithm::SHA512));
  // Whatever crypt makes of this setting, the stored text has no hash part for the result to
  // equal.
  EXPECT_FALSE(verify_password("password", "$6$broken$", HashingAlgorithm::SHA512));
  // The algorithm has to be named here: a GRUB text contains no "$", so detection would fail first
  // with a different message.
  EXPECT_EQ(
      error_of<kelm::exceptions::ValueError>([] { verify_password("pw", "grub.pbkdf2.sha512.1.00.00", HashingAlgorithm::PBKDF2_SHA512); }),
      "Only 'SHA512' and 'BCRYPT' methods are supported");
}

TEST(TokenHash, DeterministicAndChecked) {
  const std::string token(64, 'f');
  const std::string hash = create_token_hash(token);
  EXPECT_EQ(hash, create_token_hash(token));
  // Pins the rounds and the salt, because a change to either would break the lookup of hashes
  // already stored.
  EXPECT_TRUE(hash.starts_with("$6$rounds=1000$vozareridFixSalt$")) << hash;
  EXPECT_TRUE(verify_password(token, hash));
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { create_token_hash(std::string(63, 'f')); }), "Token must be 64 characters long");
  // One character too many gives the token message and not the one about 64 bytes, since the token
  // length is checked before the password rules.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { create_token_hash(std::string(65, 'f')); }), "Token must be 64 characters long");
}

TEST(TokenHash, AuthTokenIsRandomHashedAndMasked) {
  const AuthToken first = create_auth_token();
  const AuthToken second = create_auth_token();
  EXPECT_TRUE(matches(first.token, "[0-9a-f]{64}")) << first.token;
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(first.hash, create_token_hash(first.token));
  auto& filter = kelm::logging::secret_filter();
  // The filter masks the token inside a longer text too, and below it masks the hash as a secret
  // of its own.
  EXPECT_EQ(filter.masked("t=" + first.token), "t=***secret***");
  EXPECT_EQ(filter.masked(first.hash), "***secret***");
  // The filter is shared by the whole process, so the secrets of both tokens are taken out again
  // for the tests that follow.
  filter.remove_secrets({first.token, first.hash, second.token, second.hash});
}

}  // namespace
// However many verifications come at once, only a few Argon2 computations (64 MiB each) run
// together; the others wait for a place and then give the same answers.
TEST(VerifyPassword, FewArgon2ComputationsAtOnce) {
  // Made before the first reading of the counters, because creating the hash is an Argon2
  // computation as well.
  const std::string hash = create_password_hash("the-secret");
  // Nine threads for three places, so some have to wait if they all arrive together.
  constexpr int kThreads = 3 * static_cast<int>(kMaxConcurrentArgon2);
  // Every thread writes its own int; the packed bits of a vector<bool> would share memory between
  // threads. A -1 left over marks a thread that gave no answer.
  std::vector<int> answers(kThreads, -1);
  std::vector<std::thread> threads;
  const Argon2Counts before = argon2_counts();
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Even
    // numbers use the right password and odd ones a wrong one.
    threads.emplace_back([&, i] { answers[i] = verify_password(i % 2 == 0 ? "the-secret" : "wrong", hash) ? 1 : 0; });
  }
  // Joining makes the answers visible to this thread, so they may be read only after this loop.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(answers[i], i % 2 == 0 ? 1 : 0) << i;
  const Argon2Counts after = argon2_counts();
  EXPECT_EQ(after.computations - before.computations, static_cast<std::uint64_t>(kThreads));
  // The maximum covers the whole process and is never reset. How many threads really overlap
  // depends on scheduling, so only the bound and a minimum of 1 can be required.
  EXPECT_LE(after.most_at_once, kMaxConcurrentArgon2);
  EXPECT_GE(after.most_at_once, 1u);
}

}  // namespace kelm::crypto
