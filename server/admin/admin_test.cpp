#include "server/admin/admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/system/execute.hpp"
#include "common/utils/temp_dir.hpp"
#include "common/utils/tracked.hpp"
#include "server/admin/addon_install.hpp"

namespace vozarerid::admin {
namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

TEST(PasswordStrengthTest, FirstBrokenRuleNamesItself) {
  const struct {
    const char* password;
    std::optional<std::string> error;
  } cases[] = {
      {"Abcdefg1!", std::nullopt},
      {"Abcdefg1_", "Password must contain at least one special character"},
      {"Abcdefg1 ", "Password must contain at least one special character"},
      {"Abcdefg1\xc2\xa7", "Password must contain at least one special character"},
      {"Ab1!", "Password must be at least 8 characters long"},
      // Seven characters in nine bytes.
      {"Ab1!\xc3\xa4\xc3\xb6x", "Password must be at least 8 characters long"},
      {"abcdefg1!", "Password must contain at least one uppercase letter"},
      {"ABCDEFG1!", "Password must contain at least one lowercase letter"},
      {"Abcdefgh!", "Password must contain at least one digit"},
      // ARABIC-INDIC DIGIT THREE is a decimal digit.
      {"Abcdefgh!\xd9\xa3", std::nullopt},
      {"Abcdefg1~", std::nullopt},
      {"Abcdefg1`", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(password_strength_error(c.password), c.error);
  }
}

TEST(ConvertBytesTest, UnitsUpToGigabytes) {
  const std::pair<double, const char*> cases[] = {{1536, "1.50 KB"},
                                                  {1023, "1023.00 B"},
                                                  {5.0 * 1024 * 1024 * 1024 * 1024, "5120.00 GB"},
                                                  {-2048, "-2.00 KB"},
                                                  {0, "0.00 B"},
                                                  {3 * 1024 * 1024, "3.00 MB"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(convert_bytes(value), text) << value;
}

TEST(GrafanaSessionCookieTest, FindsTheSessionAmongTheSetCookies) {
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"grafana_session=0a1b2c; Path=/; HttpOnly"}, "0a1b2c"},
      {{"redirect_to=%2F; Path=/", "grafana_session=ff00; Path=/"}, "ff00"},
      {{"grafana_session_expiry=1700000000; Path=/", "grafana_session=abc123"}, "abc123"},
      {{"a=1; grafana_session=beef; Path=/"}, "beef"},
      {{"grafana_session=beef; HttpOnly, grafana_session_expiry=1"}, "beef"},
      {{"xgrafana_session=beef"}, std::nullopt},
      {{"grafana_session=; Path=/"}, std::nullopt},
      {{"grafana_session=zz; Path=/"}, std::nullopt},
      {{"grafana_session_expiry=1700000000"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [set_cookies, expected] : cases) {
    EXPECT_EQ(grafana_session_cookie(set_cookies), expected) << (set_cookies.empty() ? "" : set_cookies.front());
  }
}

TEST(MaskedOptionsTest, SecretsAndUrlCredentialsNeverShow) {
  const Map items{{"log_level", 5},
                  {"node_name", "node"},
                  {"admin_password", "setup-secret"},
                  {"ssl_server_key_passphrase", "pass"},
                  {"saml_sp_private_key", "/etc/key.pem"},
                  {"database_encryption_keys", List{"0=abc"}},
                  {"grafana_internal_url", "http://grafana:geheim@localhost:3000"},
                  {"redis_internal_url", "redis://default:p@ss@127.0.0.1:6379/0"},
                  {"grafana_external_url", "/grafana"}};
  const Map shown = masked_options(items, false);
  EXPECT_EQ(shown, (Map{{"grafana-external-url", "/grafana"},
                        {"grafana-internal-url", "http://user:*****@localhost:3000"},
                        {"log-level", 5},
                        {"redis-internal-url", "redis://user:*****@127.0.0.1:6379/0"},
                        {"saml-sp-private-key", "********"}}));
  const Map all = masked_options(items, true);
  EXPECT_EQ(all.at("admin-password"), Value("********"));
  EXPECT_EQ(all.at("ssl-server-key-passphrase"), Value("********"));
  EXPECT_EQ(all.at("database-encryption-keys"), Value("********"));
  EXPECT_EQ(all.at("node-name"), Value("node"));
}

struct Widget : kelm::utils::Tracked<Widget> {
  static constexpr std::string_view kTrackedModule = "tests";
  static constexpr std::string_view kTrackedClass = "Widget";
  char payload[24] = {};
};

TEST(TrackedTest, CountsLiveInstancesAndThoseMadeSinceTrackingStarted) {
  auto& counters = Widget::tracked_class();
  const auto before = counters.live.load();
  auto old = std::make_unique<Widget>();
  counters.start_tracking();
  EXPECT_EQ(counters.tracked_live(), 0);
  {
    Widget first;
    const Widget copy = first;
    EXPECT_EQ(counters.live.load(), before + 3);
    EXPECT_EQ(counters.tracked_live(), 2);
  }
  old.reset();
  EXPECT_EQ(counters.tracked_live(), 0);
  EXPECT_EQ(counters.live.load(), before);
  EXPECT_EQ(counters.size, sizeof(Widget));
  counters.stop_tracking();
  EXPECT_FALSE(counters.tracking());
}

// Instance numbers are object ids: unique in the process, listed while their instance lives.
TEST(TrackedTest, InstanceNumbersNameTheLiveInstances) {
  auto& counters = Widget::tracked_class();
  const std::uint64_t from = kelm::utils::next_tracked_number().load();
  auto first = std::make_unique<Widget>();
  const Widget second;
  EXPECT_GE(first->tracked_number(), from);
  EXPECT_GT(second.tracked_number(), first->tracked_number());
  EXPECT_EQ(counters.live_since(from), (std::vector<std::uint64_t>{first->tracked_number(), second.tracked_number()}));
  EXPECT_EQ(counters.live_since(second.tracked_number()), (std::vector<std::uint64_t>{second.tracked_number()}));
  const std::uint64_t gone = first->tracked_number();
  first.reset();
  EXPECT_FALSE(counters.is_live(gone));
  EXPECT_TRUE(counters.is_live(second.tracked_number()));
  EXPECT_EQ(counters.live_since(from), (std::vector<std::uint64_t>{second.tracked_number()}));
}

class AddonInstallTest : public ::testing::Test {
 protected:
  // A ZIP archive of the members, written by Python's zipfile; links as (name, target).
  std::string archive(const std::vector<std::pair<std::string, std::string>>& members,
                      const std::vector<std::pair<std::string, std::string>>& links = {}) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (const auto& [name, content] : members) script += "z.writestr('" + name + "', '" + content + "')\n";
    for (const auto& [name, target] : links) {
      script += "i = zipfile.ZipInfo('" + name + "')\ni.create_system = 3\ni.external_attr = 0o120777 << 16\n";
      script += "z.writestr(i, '" + target + "')\n";
    }
    script += "z.close()\n";
    const fs::path file = dir_.path() / "a.zip";
    kelm::system::execute({"python3", "-c", script, file.string()});
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  fs::path addons_ = dir_.path() / "addons";
};

TEST_F(AddonInstallTest, FoldersWithCodeReplaceTheInstalledOnes) {
  fs::create_directories(addons_ / "one");
  std::ofstream(addons_ / "one" / "stale") << "old";
  const fs::path installed = install_addon_archive(
      archive({{"one/lib/addon.so", "code"}, {"one/data/x", "x"}, {"plain/readme", "no code"}, {"../escaped", "x"},
               {"one/../../up", "x"}},
              {{"one/link", "/etc/passwd"}}),
      addons_, "lib/addon.so");
  EXPECT_EQ(installed, addons_ / "one");
  EXPECT_TRUE(fs::is_regular_file(addons_ / "one" / "lib" / "addon.so"));
  EXPECT_TRUE(fs::is_regular_file(addons_ / "one" / "data" / "x"));
  EXPECT_FALSE(fs::exists(addons_ / "one" / "stale"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(addons_ / "one" / "link")));
  EXPECT_FALSE(fs::exists(addons_ / "plain"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir_.path() / "up"));
  struct stat info {};
  ASSERT_EQ(::stat((addons_ / "one" / "lib" / "addon.so").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

TEST_F(AddonInstallTest, RefusedArchivesChangeNothing) {
  fs::create_directories(addons_ / "plain");
  EXPECT_THROW(
      {
        try {
          install_addon_archive(archive({{"plain/readme", "no code"}}), addons_, "lib/addon.so");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Invalid addon");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(install_addon_archive("no archive", addons_, "lib/addon.so"), std::runtime_error);
  EXPECT_THROW(install_addon_archive(archive({}, {{"one/lib/addon.so", "/etc/passwd"}}), addons_, "lib/addon.so"),
               std::runtime_error);
  EXPECT_TRUE(fs::is_empty(addons_ / "plain"));
  EXPECT_EQ(std::distance(fs::directory_iterator(addons_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vozarerid::admin
