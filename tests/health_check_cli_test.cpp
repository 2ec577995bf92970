// `vozarerid health-check` of the built executable against the test Redis: its output formats
// carry one entry per registered check of this build, and the JSON summary is JSON to other
// programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/main/check_groups.hpp"
#include "server/redis/test_support.hpp"

namespace {

namespace fs = std::filesystem;

class HealthCheckCliTest : public vozarerid::redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    // A skip in the base class only returns from the base `SetUp`, so it has to be asked for here,
    // or the rest would run without a Redis.
    if (IsSkipped()) return;
    const char* binary_dir = std::getenv("VOZARERID_BINARY_DIR");
    if (binary_dir == nullptr) GTEST_SKIP() << "VOZARERID_BINARY_DIR is not set (run the tests through ctest)";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
  }

  // Runs the built executable with `health-check`, or `program` in its place if one is given, and
  // appends `args` in both cases. `run({"--format", "json"})` is thus a health check, while the
  // call with `python3` passes its whole command as `program` and leaves `args` empty.
  kelm::system::ProcessOutput run(const std::vector<std::string>& args, const std::vector<std::string>& program = {}) {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      // Settings from the caller's environment are dropped, so that they cannot change the
      // outcome. The four variables below must therefore be set after this loop.
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    env["VOZARERID_REDIS_INTERNAL_URL"] = vozarerid::redis::testing::redis_url();
    env["VOZARERID_REDIS_PREFIX"] = prefix_;
    kelm::system::ProcessOptions options;
    options.args = program.empty() ? std::vector<std::string>{binary_.string(), "health-check"} : program;
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(120));
  }

  fs::path binary_;
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
};

TEST_F(HealthCheckCliTest, JsonAndNagiosOfTheRegisteredChecks) {
  const auto json = run({"--format", "json"});
  const auto file = dir_.path() / "result.json";
  std::ofstream(file) << json.standard_output;
  // A second, independent JSON parser reads the output: `json.tool` exits with a code other than 0
  // if the file is not valid JSON.
  const auto parsed = run({}, {"python3", "-m", "json.tool", file.string()});
  EXPECT_EQ(parsed.exit_code, 0) << json.standard_output << parsed.standard_error;
  EXPECT_NE(json.standard_output.find("\"summary\": {"), std::string::npos) << json.standard_output;

  const auto nagios = run({"--format", "nagios"});
  std::size_t lines = 0;
  for (const char c : nagios.standard_output) lines += c == '\n' ? 1 : 0;
  // One line per registered check; this build's check groups register every check they offer.
  std::size_t groups = vozarerid::main::check_groups().size();
  // Without check groups the two machine formats succeed, the nagios one with no lines at all,
  // while the default format reports an error and exits with 1.
  if (groups == 0) {
    EXPECT_EQ(lines, 0u) << nagios.standard_output;
    EXPECT_EQ(nagios.exit_code, 0);
    EXPECT_EQ(json.exit_code, 0);
    const auto cli = run({});
    EXPECT_EQ(cli.exit_code, 1);
    EXPECT_EQ(cli.standard_output, "Error: No valid checks selected. Please check your configuration.\n");
  } else {
    EXPECT_GT(lines, 0u);
    // Nagios reads 0 as OK, 1 as warning, 2 as critical and 3 as unknown. The installation may
    // have real findings, so up to 2 is accepted, but not 3.
    EXPECT_LE(nagios.exit_code, 2);
  }
}

}  // namespace
