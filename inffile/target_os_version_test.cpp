/*
 * Pins down how target-OS decorations and their parts are read, written, compared and matched. The
 * tests are tables of cases run through one loop, with error messages and exceptions checked
 * apart. They build up from the architecture names and the number format to whole decorations,
 * then to the version order and the platform match that work on the parsed fields.
 */
#include "inffile/target_os_version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::inffile {
namespace {

using kelm::testing::error_of;
using Number = std::optional<std::int64_t>;

// Each case goes from text to enum and back to both written forms. Only x64 has two different
// ones: "x64" as the plain value and "amd64" for INF files.
TEST(InfArchitecture, ReadsTheFiveValuesAndTheAliasesOfX64) {
  const struct {
    std::string text;
    Architecture architecture;
    std::string value;
    std::string inf_value;
  } cases[] = {
      {"x86", Architecture::X86, "x86", "x86"},         {"X64", Architecture::X64, "x64", "amd64"},
      {"AMD64", Architecture::X64, "x64", "amd64"},     {"x86_64", Architecture::X64, "x64", "amd64"},
      {"ia64", Architecture::IA64, "ia64", "ia64"},     {"Arm", Architecture::ARM, "arm", "arm"},
      {"arm64", Architecture::ARM64, "arm64", "arm64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Architecture architecture = architecture_from_string(c.text);
    EXPECT_EQ(architecture, c.architecture);
    EXPECT_EQ(architecture_value(architecture), c.value);
    EXPECT_EQ(architecture_inf_value(architecture), c.inf_value);
  }
  EXPECT_EQ(error_of<exceptions::ValueError>([] { architecture_from_string("sparc"); }),
            "Invalid Architecture: 'sparc'");
}

// The prefix decides the base: "12" is decimal, while "010" has a leading zero and so is read as
// hexadecimal 16, as is "0X10". "1F" is no decimal literal and becomes 31.
TEST(InfNumber, ReadsDecimalHexadecimalAndBareHexadecimalDigits) {
  const struct {
    std::string text;
    std::int64_t value;
  } cases[] = {{"", 0}, {"0", 0}, {"00", 0}, {"12", 12}, {"0x1F", 31}, {"0X10", 16}, {"010", 16}, {"1F", 31}};
  for (const auto& c : cases) EXPECT_EQ(read_inf_number(c.text), c.value) << c.text;
  // "zz" has no hexadecimal digits either, so the last way of reading it fails too.
  EXPECT_THROW(read_inf_number("zz"), exceptions::ValueError);
}

// Reading need not keep the spelling: "NTx86.06" comes back as "NTx86.6" and 0x110 as 272. The
// written form is therefore checked apart from the input.
TEST(InfTargetOSVersion, ReadsDecorationsAndWritesTheirModelsSectionForm) {
  const struct {
    std::string text;
    Architecture architecture;
    // An empty optional means the part was left out, which differs from a given 0: "NTamd64.10.0"
    // has minor 0, "NTx86.06" has none.
    Number major, minor, product_type, suite_mask, build;
    std::string written;
  } cases[] = {
      {"NTAMD64", Architecture::X64, {}, {}, {}, {}, {}, "NTamd64"},
      {"ntamd64.10.0", Architecture::X64, 10, 0, {}, {}, {}, "NTamd64.10.0"},
      {"NTamd64.10.0...19041", Architecture::X64, 10, 0, {}, {}, 19041, "NTamd64.10.0...19041"},
      {"NTx86.5.1", Architecture::X86, 5, 1, {}, {}, {}, "NTx86.5.1"},
      {"NTamd64.6.3.1", Architecture::X64, 6, 3, 1, {}, {}, "NTamd64.6.3.1"},
      // A hexadecimal suite mask and a leading zero are read, and written in decimal.
      {"NTarm64.10.0.1.0x110.7", Architecture::ARM64, 10, 0, 1, 0x110, 7, "NTarm64.10.0.1.272.7"},
      {"NTx86.06", Architecture::X86, 6, {}, {}, {}, {}, "NTx86.6"},
      // Parts after the sixth are ignored.
      {"NTia64.1.2.3.4.5.6", Architecture::IA64, 1, 2, 3, 4, 5, "NTia64.1.2.3.4.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = INFTargetOSVersion::from_string(c.text);
    EXPECT_EQ(version.architecture, c.architecture);
    EXPECT_EQ(version.OSMajorVersion, c.major);
    EXPECT_EQ(version.OSMinorVersion, c.minor);
    EXPECT_EQ(version.ProductType, c.product_type);
    EXPECT_EQ(version.SuiteMask, c.suite_mask);
    EXPECT_EQ(version.BuildNumber, c.build);
    EXPECT_EQ(version.to_string(), c.written);
    EXPECT_EQ(version.repr(), "INFTargetOSVersion(" + c.written + ")");
  }
}

// Two different messages are expected: without "NT" the whole text is named, while after a valid
// "NT" the error is the architecture reader's own.
TEST(InfTargetOSVersion, RefusesTextsWithoutNtAndUnknownArchitectures) {
  EXPECT_EQ(error_of<exceptions::ValueError>([] { INFTargetOSVersion::from_string("Xamd64"); }),
            "Invalid TargetOSVersion: Xamd64");
  EXPECT_EQ(error_of<exceptions::ValueError>([] { INFTargetOSVersion::from_string(""); }), "Invalid TargetOSVersion: ");
  EXPECT_EQ(error_of<exceptions::ValueError>([] { INFTargetOSVersion::from_string("NTsparc"); }),
            "Invalid Architecture: 'sparc'");
}

TEST(InfTargetOSVersion, ComparesMajorMinorAndBuild) {
  const struct {
    std::string a, b;
    int result;
  } cases[] = {
      {"NTamd64", "NTamd64.10.0", -1},
      {"NTamd64.10.0...19041", "NTamd64.10.0", 1},
      {"NTamd64.6.3", "NTx86.6.3", 0},
      {"NTamd64.10.0.1.2", "NTamd64.10.0.3.4", 0},
      {"NTamd64.6.3", "NTamd64.10", -1},
      {"NTamd64.10.1", "NTamd64.10.0...22000", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(INFTargetOSVersion::from_string(c.a).compare_version(INFTargetOSVersion::from_string(c.b)), c.result)
        << c.a << " against " << c.b;
  }
}

// Versions play no part here: 6.3 serves a 10.0 target. A product type that only the decoration
// has does no harm, but one that the target asks for must be there, so "NTamd64" fails for product
// type 3.
TEST(InfTargetOSVersion, MatchesThePlatformOfTheTarget) {
  const struct {
    std::string decoration, target;
    bool matches;
  } cases[] = {
      {"NTamd64", "NTamd64.10.0", true},
      {"NTamd64", "NTx86.10.0", false},
      {"NTamd64.6.3.1", "NTamd64.10.0", true},
      {"NTamd64.6.3.1", "NTamd64.10.0.1", true},
      {"NTamd64.6.3.1", "NTamd64.10.0.3", false},
      {"NTamd64", "NTamd64.10.0.3", false},
      {"NTamd64.6.3.1.0x10", "NTamd64.6.3..16", true},
      {"NTamd64.6.3.1.0x10", "NTamd64.6.3..17", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(INFTargetOSVersion::from_string(c.decoration).matches_platform(INFTargetOSVersion::from_string(c.target)),
              c.matches)
        << c.decoration << " for " << c.target;
  }
  EXPECT_EQ(INFTargetOSVersion::from_string("NTamd64.10.0"), INFTargetOSVersion::from_string("ntAMD64.10.0"));
  // Equality tells an unset minor version from 0, although compare_version() counts both as 0.
  EXPECT_NE(INFTargetOSVersion::from_string("NTamd64.10.0"), INFTargetOSVersion::from_string("NTamd64.10"));
}

}  // namespace
}  // namespace kelm::inffile
