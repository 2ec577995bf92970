/*
 * Checks the cleaning of a child's environment and the removal of repeated search path entries.
 * Most cases pass an explicit map and a made-up bundle, so their result does not depend on the
 * machine's own variables. One test leaves the map out and sets real variables for its duration,
 * to cover the copy of the process environment.
 */
#include "common/system/subprocess_environment.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::system {
namespace {

// LD_LIBRARY_PATH_ORIG is among the control variables, so the tests can see that it is used first
// and then removed.
const Bundle kBundle{"/opt/app/_internal", "/opt/app", {"_BUNDLE_CONTROL", "LD_LIBRARY_PATH_ORIG"}};

TEST(SubprocessEnvironment, LibraryPathOfABundle) {
  struct Case {
    Environment env;
    std::optional<std::string> library_path;
  };
  // No value means that the variable must be absent, not empty. In the long case
  // "/usr/lib/vozarerid-other" stays because it only shares a prefix with the install directory,
  // while "/opt/app/lib" goes because it contains "/opt/app".
  const Case cases[] = {
      {{{"LD_LIBRARY_PATH", "/opt/app/_internal:/opt/lib"}}, "/opt/lib"},
      {{{"LD_LIBRARY_PATH", "/opt/app/_internal"}}, std::nullopt},
      // The value from before the bundle's start-up wins.
      {{{"LD_LIBRARY_PATH", "/opt/app/_internal"}, {"LD_LIBRARY_PATH_ORIG", "/usr/local/lib"}}, "/usr/local/lib"},
      // Empty entries, install directories and entries holding the executable's directory go.
      {{{"LD_LIBRARY_PATH", ":/usr/lib/vozarerid:/usr/lib/vozarerid/sub:/usr/lib/vozarerid-other:/opt/app/lib:/a"}},
       "/usr/lib/vozarerid-other:/a"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = get_subprocess_environment(c.env, kBundle);
    auto it = env.find("LD_LIBRARY_PATH");
    // An absent variable is turned into an empty optional, so that one comparison covers both
    // outcomes.
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional(it->second), c.library_path);
    EXPECT_EQ(env.count("LD_LIBRARY_PATH_ORIG"), 0u);
  }
}

TEST(SubprocessEnvironment, LogsTheLibraryPathChange) {
  kelm::testing::LogCapture log;
  // The first call keeps "/opt/lib" and so logs the new value; the second has no entry left and
  // logs the removal.
  get_subprocess_environment(Environment{{"LD_LIBRARY_PATH", "/opt/app/_internal:/opt/lib"}}, kBundle);
  get_subprocess_environment(Environment{{"LD_LIBRARY_PATH", "/opt/app/_internal"}}, kBundle);
  EXPECT_TRUE(log.contains(logging::DEBUG, "Setting LD_LIBRARY_PATH to '/opt/lib' in env for subprocess"));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Removing LD_LIBRARY_PATH from env for subprocess"));
}

TEST(SubprocessEnvironment, RemovesControlVariablesAndOpensslModules) {
  Environment env{{"_BUNDLE_CONTROL", "1"}, {"OPENSSL_MODULES", "/x"}, {"KEEP", "v"}};
  // The input has no library path, and the result must not gain one.
  EXPECT_EQ(get_subprocess_environment(env, kBundle), (Environment{{"KEEP", "v"}}));
  // Without a bundle only OPENSSL_MODULES goes; the library path stays as it is.
  Environment plain{{"OPENSSL_MODULES", "/x"}, {"LD_LIBRARY_PATH", "/usr/lib/vozarerid"}};
  // This overload asks running_bundle(), which returns none, so even an install directory stays in
  // the library path.
  EXPECT_EQ(get_subprocess_environment(plain), (Environment{{"LD_LIBRARY_PATH", "/usr/lib/vozarerid"}}));
}

TEST(SubprocessEnvironment, DefaultsToTheProcessEnvironment) {
  // Both variables are set in the real process, because the call below passes no map and has to
  // read them from there.
  testing::ScopedEnv set("KELM_TEST_VARIABLE", "42");
  testing::ScopedEnv modules("OPENSSL_MODULES", "/x");
  auto env = get_subprocess_environment();
  EXPECT_EQ(env.at("KELM_TEST_VARIABLE"), "42");
  EXPECT_EQ(env.count("OPENSSL_MODULES"), 0u);
}

TEST(SubprocessEnvironment, DeduplicateSearchPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/bin::/usr/bin:/bin", "/bin:/usr/bin"},
      {"", ""},
      {":::", ""},
      {"/a:/b:/a:/c:/b", "/a:/b:/c"},
  };
  // In the last case the second "/a" and "/b" are dropped, and the first positions decide the
  // order.
  for (const auto& [path, expected] : cases) EXPECT_EQ(deduplicate_search_path(path), expected);
}

}  // namespace
}  // namespace kelm::system
