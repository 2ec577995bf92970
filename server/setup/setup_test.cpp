#include "server/setup/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"


namespace vozarerid::setup {
namespace {

TEST(SetupSteps, SkipSetupNamesTheSkippedSteps) {
  struct Case {
    std::vector<std::string> args;
    bool saml_skipped;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--skip-setup", "saml"}, true},
      {{"--skip-setup", "all"}, true},
      {{"--skip-setup", "backend"}, false},
  };
  kelm::testing::TempDir root;
  std::filesystem::create_directories(root / "etc/kelm");
  kelm::testing::ScopedSystemRoot root_guard(root.path());
  kelm::testing::ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
  for (const auto& c : cases) {
    kelm::config::KelmConfig global(false);
    config::ConfigSources sources;
    sources.args = c.args;
    sources.global = &global;
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    config::Config options(std::move(sources));
    EXPECT_EQ(skip_setup_step(options, "saml"), c.saml_skipped) << (c.args.empty() ? "" : c.args[1]);
  }
}

}  // namespace
}  // namespace vozarerid::setup
