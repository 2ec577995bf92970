// The built `vozarerid` executable answers --version, --help and usage errors from its options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/system/process.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/config/help.hpp"
#include "server/config/version.hpp"

namespace {

namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary_dir = std::getenv("VOZARERID_BINARY_DIR");
    if (binary_dir == nullptr) GTEST_SKIP() << "VOZARERID_BINARY_DIR is not set (run the tests through ctest)";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
  }

  // Runs the executable with its configuration files in the scratch directory and no other
  // option variables, so that the machine's own files stay untouched.
  kelm::system::ProcessOutput run(const std::vector<std::string>& args, const fs::path& config_file = {}) const {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (config_file.empty() ? dir_.path() / "vozarerid.conf" : config_file).string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    kelm::system::ProcessOptions options;
    options.args = {binary_.string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(60));
  }

  fs::path binary_;
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
};

TEST_F(CliTest, Version) {
  const std::string version = std::string(vozarerid::config::kVersion) + " [kelm-common=" +
                              std::string(kelm::config::kCommonLibraryVersion) + "]\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"stop", "--version"}}) {
    const auto output = run(args);
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    EXPECT_EQ(output.standard_output, version);
  }
  // The first access created the configuration file, readable by its owner only.
  EXPECT_EQ(fs::status(dir_.path() / "vozarerid.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A configuration file that can be neither read nor created fails every other command, but not
// the question for the version.
TEST_F(CliTest, VersionWithoutConfigurationFile) {
  const fs::path unreachable = dir_.path() / "missing" / "vozarerid.conf";
  const auto version = run({"--version"}, unreachable);
  EXPECT_EQ(version.exit_code, 0) << version.standard_error;
  EXPECT_EQ(version.standard_output, std::string(vozarerid::config::kVersion) + " [kelm-common=" +
                                         std::string(kelm::config::kCommonLibraryVersion) + "]\n");
  EXPECT_NE(run({"get-config"}, unreachable).exit_code, 0);
  EXPECT_FALSE(fs::exists(unreachable.parent_path()));
}

TEST_F(CliTest, Help) {
  const auto main_help = run({"--help"});
  EXPECT_EQ(main_help.exit_code, 0) << main_help.standard_error;
  EXPECT_TRUE(main_help.standard_output.starts_with("usage: vozarerid [-h] [options] [ACTION]\n"));
  EXPECT_TRUE(main_help.standard_output.ends_with(vozarerid::config::kHelpEpilog));
  EXPECT_EQ(main_help.standard_output.find("--redis-prefix"), std::string::npos);

  const auto expert_help = run({"--ex-help"});
  EXPECT_EQ(expert_help.exit_code, 0);
  EXPECT_NE(expert_help.standard_output.find("--redis-prefix"), std::string::npos);

  const auto sub_help = run({"backup", "-h"});
  EXPECT_EQ(sub_help.exit_code, 0);
  EXPECT_TRUE(sub_help.standard_output.starts_with("usage: vozarerid backup [-h] [options] [BACKUP_TARGET]\n"));
  EXPECT_EQ(sub_help.standard_output.find("Arguments can also be set"), std::string::npos);
}

TEST_F(CliTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "usage: vozarerid [-h] [options] [ACTION]\nvozarerid: error: unrecognized arguments: --bogus\n"},
      {{"--log-level", "10"},
       "usage: vozarerid [-h] [options] [ACTION]\nvozarerid: error: argument --log-level: invalid choice: 10 "
       "(choose from 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)\n"},
      {{"backup-info"},
       "usage: vozarerid backup-info [-h] [options] BACKUP_FILE\nvozarerid: error: the following arguments are "
       "required: BACKUP_FILE\n"},
      {{"--welcome-page"}, "usage: vozarerid [-h] [options] [ACTION]\nvozarerid: error: argument --welcome-page: "
                           "expected one argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto output = run(c.args);
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(output.standard_error, c.error);
    EXPECT_EQ(output.standard_output, "");
  }
}

}  // namespace
