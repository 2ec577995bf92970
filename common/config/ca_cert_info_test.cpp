/*
 * Builds a throwaway file tree for each case, points the fixed path root at it, and checks which
 * bundle path, update command and anchor directory get_system_ca_cert_info reports. A test calls
 * distribution() first, which makes a new root with its os-release file, and then create() for the
 * files whose presence should change the answer. create() writes below current_, so it depends on
 * that order.
 */
#include "common/config/ca_cert_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>


#include "common/utils/fixed_paths.hpp"

namespace kelm::config {
namespace {

namespace fs = std::filesystem;

class CaCertInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/ca-cert-info-XXXXXX";
    root_ = ::mkdtemp(dir_template);
  }
  void TearDown() override {
    // The root goes back to "/" before the tree is deleted, so that later tests do not look up
    // paths below a directory that is gone.
    kelm::utils::set_fixed_path_root("/");
    fs::remove_all(root_);
  }
  // An os-release file under a root of its own, so that the cached distribution facts renew.
  void distribution(const std::string& os_release) {
    // The counter gives the roots "1", "2" and so on below root_; files created for an earlier
    // distribution are therefore not seen by the next one.
    current_ = root_ / std::to_string(++count_);
    fs::create_directories(current_ / "etc");
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the root changes.
    std::ofstream(current_ / "etc/os-release") << os_release;
    kelm::utils::set_fixed_path_root(current_.string());
  }
  void create(const std::string& path) {
    // Dropping the leading slash matters: joining an absolute path with "/" would discard current_
    // and write to the real system.
    fs::create_directories((current_ / path.substr(1)).parent_path());
    std::ofstream(current_ / path.substr(1)) << "pem";
  }
  fs::path root_;
  fs::path current_;
  int count_ = 0;
};

TEST_F(CaCertInfoTest, BundleByDistribution) {
  const struct {
    const char* os_release;
    const char* bundle;
    const char* update_cmd;
  } cases[] = {
      {"ID=debian\n", "/etc/ssl/certs/ca-certificates.crt", "update-ca-certificates"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "/etc/ssl/certs/ca-certificates.crt", "update-ca-certificates"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "/etc/pki/tls/certs/ca-bundle.crt", "update-ca-trust"},
      {"ID=\"sles\"\nID_LIKE=\"suse\"\n", "/etc/ssl/ca-bundle.pem", "update-ca-certificates"},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "/etc/ssl/ca-bundle.pem", "update-ca-certificates"},
      {"ID=\"ol\"\nID_LIKE=\"fedora\"\n", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "update-ca-trust"},
  };
  for (const auto& c : cases) {
    distribution(c.os_release);
    const auto info = get_system_ca_cert_info();
    EXPECT_EQ(info.ca_cert_path, c.bundle) << c.os_release;
    // front() of an empty vector is undefined, hence the ASSERT, which leaves the test first.
    ASSERT_FALSE(info.ca_cert_update_cmd.empty());
    EXPECT_EQ(info.ca_cert_update_cmd.front(), c.update_cmd) << c.os_release;
    EXPECT_FALSE(info.custom_ca_certs_path.empty());
  }
}

TEST_F(CaCertInfoTest, RedHatFallsBackToTheExtractedBundle) {
  distribution("ID=centos\n");
  create("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
  // With the extracted bundle alone present it is chosen; once the other file exists too, that one
  // wins, although the root and its distribution stay the same.
  EXPECT_EQ(get_system_ca_cert_info().ca_cert_path, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
  create("/etc/pki/tls/certs/ca-bundle.crt");
  EXPECT_EQ(get_system_ca_cert_info().ca_cert_path, "/etc/pki/tls/certs/ca-bundle.crt");
}

TEST_F(CaCertInfoTest, UnknownDistributionFails) {
  distribution("ID=arch\n");
  try {
    get_system_ca_cert_info();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // The input has no ID_LIKE line, yet the list in the message holds the ID itself.
    EXPECT_STREQ(error.what(), "Failed to set system cert path on distro 'arch', like: {'arch'}");
  }
}

TEST_F(CaCertInfoTest, AnchorsByDistribution) {
  distribution("ID=\"sles\"\nID_LIKE=\"suse\"\n");
  EXPECT_EQ(get_system_ca_cert_info().custom_ca_certs_path, "/usr/share/pki/trust/anchors");
  distribution("ID=\"ol\"\nID_LIKE=\"fedora\"\n");
  EXPECT_EQ(get_system_ca_cert_info().custom_ca_certs_path, "/usr/share/pki/ca-trust-source/anchors");
  distribution("ID=rhel\n");
  EXPECT_EQ(get_system_ca_cert_info().custom_ca_certs_path, "/etc/pki/ca-trust/source/anchors");
  // Creating a file makes its parent directory, and that changes the answer for rhel. For "ol"
  // above, the same path is expected without it.
  create("/usr/share/pki/ca-trust-source/anchors/x");
  EXPECT_EQ(get_system_ca_cert_info().custom_ca_certs_path, "/usr/share/pki/ca-trust-source/anchors");
  // Under a root of its own, Debian's command works on the directories below it.
  distribution("ID=debian\n");
  const std::string root = current_.string();
  EXPECT_EQ(get_system_ca_cert_info().ca_cert_update_cmd,
            (std::vector<std::string>{"update-ca-certificates", "--certsconf", root + "/etc/ca-certificates.conf",
                                      "--localcertsdir", root + "/usr/local/share/ca-certificates", "--etccertsdir",
                                      root + "/etc/ssl/certs", "--hooksdir", root + "/etc/ca-certificates/update.d"}));
}

}  // namespace
}  // namespace kelm::config
