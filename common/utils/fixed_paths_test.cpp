/*
 * Checks that placed_path puts an absolute path below the root set by set_fixed_path_root. A path
 * at or below the root stays as it is, and so does a relative one.
 */
#include "common/utils/fixed_paths.hpp"

#include <gtest/gtest.h>

namespace kelm::utils {
namespace {

TEST(FixedPathsTest, OptionPathsArePlacedBelowTheRootOnce) {
  const struct {
    const char* root;
    const char* path;
    const char* placed;
  } rows[] = {
      {"/", "/etc/kelm/ssl/kelm-ca-key.pem", "/etc/kelm/ssl/kelm-ca-key.pem"},
      {"/srv/root", "/etc/kelm/ssl/kelm-ca-key.pem", "/srv/root/etc/kelm/ssl/kelm-ca-key.pem"},
      {"/srv/root", "/srv/root/etc/kelm/backends", "/srv/root/etc/kelm/backends"},
      {"/srv/root", "/srv/root", "/srv/root"},
      {"/srv/root", "/srv/rooted/etc", "/srv/root/srv/rooted/etc"},
      {"/srv/root", "relative/dir", "relative/dir"},
  };
  for (const auto& row : rows) {
    set_fixed_path_root(row.root);
    EXPECT_EQ(placed_path(row.path), row.placed) << row.root << " " << row.path;
    // Placing a placed path again must not add the root twice.
    EXPECT_EQ(placed_path(placed_path(row.path)), row.placed) << row.root << " " << row.path;
  }
  // The root outlives this test, so it goes back to "/".
  set_fixed_path_root("/");
}

}  // namespace
}  // namespace kelm::utils
