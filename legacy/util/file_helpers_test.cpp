/*
 * Checks the file digest, the removal of directory trees and the random texts against temporary
 * files and fixed character sets.
 */
#include "legacy/util/file_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;

TEST(FileHelpers, Md5sumAndRemoveDirectory) {
  TempDir dir;
  write_file(dir / "tree/f", "abc");
  // The nested directory means that the removal has to descend.
  write_file(dir / "tree/deep/g", "");
  EXPECT_EQ(md5sum(dir / "tree/f"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_THROW(md5sum(dir / "missing"), std::filesystem::filesystem_error);
  removeDirectory(dir / "tree");
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
}

TEST(FileHelpers, RandomStringDrawsFromTheCharacters) {
  const std::string text = randomString(200);
  EXPECT_EQ(text.size(), 200u);
  // The drawn text varies, so the checks cover its length and its characters.
  EXPECT_EQ(text.find_first_not_of(kRandomStringCharacters), std::string::npos);
  EXPECT_EQ(randomString(50, "ab").find_first_not_of("ab"), std::string::npos);
  // Length 0 is valid, but an empty character set is refused.
  EXPECT_EQ(randomString(0), "");
  EXPECT_THROW(randomString(3, ""), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::legacy::util
