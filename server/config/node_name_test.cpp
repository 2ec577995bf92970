/*
 * Covers node naming and also the boot directory functions of constants.cpp, which share the need
 * for a movable file system root. Name lookups are replaced by lambdas, and file checks run below
 * a temporary directory, so the results do not depend on the host.
 */
#include "server/config/node_name.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/exceptions/errors.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::config {
namespace {

namespace fs = std::filesystem;

TEST(NodeNameTest, FirstLabelOrTheContainersReverseName) {
  const auto forward = [](const std::string& fqdn) -> std::optional<std::string> {
    if (fqdn == "loop.example.org") return "127.0.0.1";
    if (fqdn == "gone.example.org") return std::nullopt;
    return "172.17.0.2";
  };
  const auto reverse = [](const std::string& address) -> std::optional<std::string> {
    if (address != "172.17.0.2") return std::nullopt;
    return "docker_vozarerid_docker_1.bridge";
  };
  // Nothing is left of this label once "docker_" is removed, which forces the fallback to the
  // FQDN's first label.
  const auto reverse_only_docker = [](const std::string&) -> std::optional<std::string> { return "docker_.net"; };
  EXPECT_EQ(node_name_for("server.example.org", false, forward, reverse), "server");
  EXPECT_EQ(node_name_for("plainhost", false, forward, reverse), "plainhost");
  EXPECT_EQ(node_name_for("server.example.org", true, forward, reverse), "vozarerid_1");
  EXPECT_EQ(node_name_for("loop.example.org", true, forward, reverse), "loop");
  EXPECT_EQ(node_name_for("gone.example.org", true, forward, reverse), "gone");
  EXPECT_EQ(node_name_for("server.example.org", true, forward, reverse_only_docker), "server");
}

// Gives each test its own empty root directory. The fixed-path root is process-wide state, so
// TearDown must set it back to "/" or later tests would look below a deleted directory.
class ConfigFixedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A modifiable array, since mkdtemp writes the generated name over the X characters.
    char dir_template[] = "/tmp/options-root-XXXXXX";
    root_ = ::mkdtemp(dir_template);
    kelm::utils::set_fixed_path_root(root_.string());
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("/");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(ConfigFixedPathsTest, ContainerIsRecognisedByTheSecondProcess) {
  EXPECT_TRUE(running_in_docker()) << "no /proc/2/stat";
  fs::create_directories(root_ / "proc/2");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next check reads it. The second write below truncates the file and replaces "bash".
  std::ofstream(root_ / "proc/2/stat") << "2 (bash) S 0";
  EXPECT_TRUE(running_in_docker());
  std::ofstream(root_ / "proc/2/stat") << "2 (kthreadd) S 0 0";
  EXPECT_FALSE(running_in_docker());
}

// The steps build on each other: neither directory, only the fallback, then both, where
// "/tftpboot" wins. This works because BOOT_DIR looks again on every call. The expected paths do
// not contain the temporary root.
TEST_F(ConfigFixedPathsTest, BootDirectoryFallsBackToVarLib) {
  EXPECT_EQ(BOOT_DIR(), "/tftpboot");
  fs::create_directories(root_ / "var/lib/tftpboot");
  EXPECT_EQ(BOOT_DIR(), "/var/lib/tftpboot");
  EXPECT_EQ(DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE(), "/var/lib/tftpboot/kelm/kelm-linux-bootimage/grub.cfg");
  fs::create_directories(root_ / "tftpboot");
  EXPECT_EQ(BOOT_DIR(), "/tftpboot");
}

TEST(ForceNodenameTest, LowerCasedNodeNames) {
  struct Case {
    kelm::types::Value value;
    std::string expected;
  };
  // Upper case is converted rather than refused, and the number 7 is accepted as the text "7".
  const Case cases[] = {{"Node_1", "node_1"}, {"configserver", "configserver"}, {"1-a_b", "1-a_b"}, {7, "7"}};
  for (const auto& c : cases) EXPECT_EQ(force_nodename(c.value), c.expected);
}

TEST(ForceNodenameTest, BadNodenames) {
  struct Case {
    std::string value;
    std::string message;
  };
  // Dashes and underscores are refused only in first place, whereas dots and spaces are refused
  // anywhere. A full host name therefore does not pass as a node name.
  const Case cases[] = {
      {"-node", "Bad nodename: '-node'"},
      {"_node", "Bad nodename: '_node'"},
      {"", "Bad nodename: ''"},
      {"node.domain", "Bad nodename: 'node.domain'"},
      {"node 1", "Bad nodename: 'node 1'"},
  };
  for (const auto& c : cases) {
    try {
      force_nodename(c.value);
      // Reached only when nothing was thrown; without it an accepted bad name would pass
      // unnoticed.
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vozarerid::config
