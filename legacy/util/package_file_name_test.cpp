/*
 * Checks parseFilename() against a table of names: with and without directories and suffix, with a
 * doubled suffix, and with a missing id or version, which must give no value.
 */
#include "legacy/util/package_file_name.hpp"

#include <gtest/gtest.h>

namespace kelm::legacy::util {
namespace {

TEST(ParseFilename, ProductIdAndVersion) {
  struct Case {
    const char* name;
    std::optional<FileInfo> info;
  };
  const Case cases[] = {
      {"prod_1.0-2.kelm", FileInfo{"prod", "1.0-2"}},
      {"my_prod_1.0-2.kelm", FileInfo{"my_prod", "1.0-2"}},
      {"/var/lib/kelm/repository/my_prod_1.0-2.kelm", FileInfo{"my_prod", "1.0-2"}},
      {"prod_1.0.kelm.kelm", FileInfo{"prod", "1.0.kelm"}},
      {"prod_2.0", FileInfo{"prod", "2.0"}},
      {"prod.kelm", std::nullopt},
      {"_1.0.kelm", std::nullopt},
      {"prod_.kelm", std::nullopt},
      {"", std::nullopt},
  };
  // The name is printed on failure to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(parseFilename(c.name), c.info) << c.name;
}

}  // namespace
}  // namespace kelm::legacy::util
