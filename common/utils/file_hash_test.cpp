/*
 * Tests the file digests and the incremental SHA-1 digest. Expected values are either well-known
 * digests written out as text or come from hashing the same bytes in one call, so an error in the
 * block loop shows up as a difference. The fixture gives each test its own directory, and the
 * error cases check both the exception types and the message for a wrong algorithm name.
 */
#include "common/utils/file_hash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <fstream>
#include <fmt/format.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/utils/blake3.hpp"

namespace kelm::utils {
namespace {

namespace fs = std::filesystem;

class FileHash : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelm-file-hash-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // dir_ can take it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& data) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return dir_ / name;
  }

  fs::path dir_;
};

// Hashes in a single OpenSSL call, without the block loop under test.
std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(FileHash, KnownDigests) {
  struct Case {
    std::string data;
    const char* algorithm;
    const char* expected;
  } cases[] = {
      {"", "md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"", "blake3", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_file_hash(write("file", c.data), c.algorithm), c.expected) << c.algorithm;
  }
}

// Files longer than one read block, ending inside a block, give the digest of their whole content.
TEST_F(FileHash, FilesOfSeveralBlocks) {
  // 2 * 262144 + 12345 = 536633 bytes: two full blocks and a partial third.
  std::string data(2 * kFileHashBlockSize + 12345, '\0');
  // 251 does not divide the block size (262144 % 251 = 100), so the second block starts with byte
  // 100 instead of 0. The blocks differ, and one that is skipped, repeated or swapped changes the
  // digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const auto path = write("large", data);
  EXPECT_EQ(compute_file_hash(path, "blake3"), blake3_hex(data));
  EXPECT_EQ(compute_file_hash(path, "md5"), md5_hex(data));
  // Exactly one block: the end shows only in a following read of 0 bytes.
  EXPECT_EQ(compute_file_hash(write("exact", data.substr(0, kFileHashBlockSize)), "blake3"),
            blake3_hex(data.substr(0, kFileHashBlockSize)));
}

TEST_F(FileHash, VerifyIsAnExactComparison) {
  const auto path = write("file", "abc");
  EXPECT_TRUE(verify_file_hash("900150983cd24fb0d6963f7d28e17f72", path, "md5"));
  EXPECT_FALSE(verify_file_hash("900150983CD24FB0D6963F7D28E17F72", path, "md5"));
  // One digit short: a matching beginning is not enough.
  EXPECT_FALSE(verify_file_hash("900150983cd24fb0d6963f7d28e17f7", path, "md5"));
  EXPECT_TRUE(verify_file_hash(blake3_hex("abc"), path, "blake3"));
}

TEST_F(FileHash, Errors) {
  const auto path = write("file", "abc");
  // "MD5" is among the wrong names because algorithm names are compared with case.
  for (const char* algorithm : {"sha256", "MD5", ""}) {
    try {
      compute_file_hash(path, algorithm);
      ADD_FAILURE() << algorithm;
    } catch (const exceptions::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid hash method '") + algorithm + "', supported are 'blake3' and 'md5'");
    }
  }
  EXPECT_THROW(compute_file_hash(dir_ / "missing", "md5"), fs::filesystem_error);
  // On Linux a directory can be opened for reading but read() on it fails, so this reaches the
  // error path of the read loop, while the missing file above fails on opening.
  EXPECT_THROW(compute_file_hash(dir_, "blake3"), fs::filesystem_error);
}

TEST(Sha1DigestTest, PiecesGiveTheDigestOfTheWhole) {
  Sha1Digest empty;
  EXPECT_EQ(empty.hexdigest(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Sha1Digest whole;
  whole.update("The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(whole.hexdigest(), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  Sha1Digest pieces;
  pieces.update("The quick brown ");
  // An empty piece must leave the digest unchanged.
  pieces.update("");
  pieces.update("fox jumps over the lazy dog");
  EXPECT_EQ(pieces.hexdigest(), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
}

}  // namespace
}  // namespace kelm::utils
