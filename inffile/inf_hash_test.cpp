/*
 * Pins calc_hash() to worked values and checks how INFFile builds the driver package folder name
 * from its own name, an architecture and that hash.
 */
#include "inffile/inf_hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/temp_dir.hpp"
#include "inffile/inf_file.hpp"

namespace kelm::inffile {
namespace {

TEST(InfHash, MultipliesBy39AndReversesTheBytes) {
  EXPECT_EQ(calc_hash(""), 0u);
  EXPECT_EQ(calc_hash("a"), 0x6100000000000000u);
  // By hand: 97 * 39 + 98 = 3881, then 3881 * 39 + 99 = 151458 = 0x24FA2, whose bytes reversed are
  // a2 4f 02 and five zeros.
  EXPECT_EQ(calc_hash("abc"), 0xA24F020000000000u);
  // Long inputs wrap modulo 2^64: sum of b * 39^(n-1-i), reversed.
  std::uint64_t h = 0;
  const std::string long_text(1000, '\xff');
  for (char c : long_text) h = h * 39 + static_cast<unsigned char>(c);
  EXPECT_EQ(calc_hash(long_text), __builtin_bswap64(h));
}

TEST(InfHash, NamesTheDriverPackageFolder) {
  kelm::testing::TempDir dir;
  kelm::testing::write_file(dir / "Net.INF", "abc");
  kelm::testing::write_file(dir / "one.inf", "\x01");
  INFFile net(dir / "Net.INF");
  EXPECT_EQ(net.inf_name(), "net.inf");
  EXPECT_EQ(net.hash(), 0xA24F020000000000u);
  EXPECT_EQ(net.get_driver_database_dir_name(Architecture::X64), "net.inf_amd64_a24f020000000000");
  EXPECT_EQ(net.get_driver_database_dir_name(Architecture::X86), "net.inf_x86_a24f020000000000");
  // Short hashes are filled to eight digits.
  INFFile one(dir / "one.inf", "Given.inf");
  // Leading zeros go: 0x0100000000000000 is written with 15 digits. A name passed in keeps its
  // case, while one taken from the path is lower-cased.
  EXPECT_EQ(one.get_driver_database_dir_name(Architecture::ARM64), "Given.inf_arm64_100000000000000");
  kelm::testing::write_file(dir / "empty.inf", "");
  EXPECT_EQ(INFFile(dir / "empty.inf").get_driver_database_dir_name(Architecture::ARM), "empty.inf_arm_00000000");
  // The hash is read once and then remembered.
  kelm::testing::write_file(dir / "Net.INF", "changed");
  EXPECT_EQ(net.hash(), 0xA24F020000000000u);
}

}  // namespace
}  // namespace kelm::inffile
