#include "server/config/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/exceptions/errors.hpp"
#include "server/config/metric_ids.hpp"

namespace vozarerid::config {
namespace {

using kelm::types::List;
using kelm::types::Value;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::vector<std::string> option_keys(const OptionTable& table) {
  std::vector<std::string> keys;
  for (const auto& option : table.options) {
    if (!option.positional) keys.push_back(option.key);
  }
  return keys;
}

TEST(DaemonOptionsTest, MainTableHasEveryOptionInHelpOrder) {
  const auto expected = words(
      "config-file version setup run-as-user workers worker-stop-timeout backend-config-dir dispatch-config-file "
      "extension-config-dir acl-file audit-hardware-config-file audit-hardware-locales-dir kelm-config static-dir networks admin-networks trusted-proxies log-mode "
      "log-level log-levels log-file symlink-logs max-log-size keep-rotated-logs log-level-file log-format-file "
      "log-level-stderr log-format-stderr log-max-msg-len log-filter monitoring-user internal-url external-url "
      "interface port database-encryption-keys ssl-trusted-certs ssl-ciphers ssl-ca-subject-cn ssl-ca-key "
      "ssl-ca-key-passphrase ssl-ca-cert ssl-ca-cert-valid-days ssl-ca-cert-renew-days ssl-ca-permitted-domains "
      "ssl-server-cert-type letsencrypt-directory-url letsencrypt-contact-email ssl ssl-server-key "
      "ssl-server-key-passphrase ssl-server-cert ssl-server-cert-valid-days ssl-server-cert-renew-days "
      "ssl-server-cert-sans ssl-client-cert-valid-days ssl-server-cert-check-interval update-ip session-lifetime "
      "max-auth-failures auth-failures-interval auth-allowed-groups disabled-auth-methods "
      "database-password-hash-migration database-password-hashing-method multi-factor-auth totp-tolerance "
      "client-cert-auth saml-idp-entity-id saml-idp-x509-cert saml-idp-sso-url saml-idp-slo-url "
      "saml-sp-client-signature saml-encrypted-assertions saml-sp-x509-cert saml-sp-private-key "
      "saml-role-group-mappings saml-slo client-block-time max-session-per-ip max-sessions-excludes "
      "min-vestrel-version allowed-user-agents collect-metrics disabled-metrics check-running skip-setup checks "
      "skip-checks list format health-check-interval mysql-internal-url mysql-read-timeout mysql-write-timeout "
      "redis-internal-url redis-prefix "
      "redis-max-connections "
      "grafana-internal-url grafana-external-url grafana-verify-cert grafana-data-source-url restart-worker-mem "
      "max-backup-age welcome-page zeroconf ex-help debug-options development-options profiler node-name "
      "executor-workers websocket-protocol websocket-open-timeout websocket-queue-size websocket-ping-interval "
      "websocket-ping-timeout messagebus-max-message-size messagebus-max-channels-per-request "
      "messagebus-max-channels-per-connection messagebus-max-connections-per-session "
      "messagebus-max-connections-per-address messagebus-max-unread-bytes-per-connection file-transfer-max-bytes-per-user socket-backlog http-body-limit http-body-limit-unauthenticated http-body-timeout "
      "max-connections-per-ip max-handshakes-in-progress tls-handshake-timeout rlimit-nofile log-slow-async-callbacks addon-dirs jsonrpc-time-to-cache "
      "disabled-features admin-interface-terminal-shell allow-host-key-only-auth recover-clients maintenance "
      "delete-locks provide-deprecated-methods http-security-headers cors-origin shared-service-connection "
      "admin-user admin-password clear-cache add-config-files");
  ASSERT_EQ(expected.size(), 149u);
  const auto table = build_option_table();
  EXPECT_EQ(option_keys(table), expected);
  ASSERT_TRUE(table.options.back().positional);
  EXPECT_EQ(table.options.back().key, "action");
  EXPECT_EQ(table.options.back().default_value, Value("start"));
  EXPECT_EQ(table.options.back().choices.size(), VOZARERID_ACTIONS.size());
}

TEST(DaemonOptionsTest, SubCommandTablesAddTheirOwnOptionsAndArguments) {
  const struct {
    const char* sub_command;
    const char* options;     // added after the 149 options
    const char* arguments;   // positional arguments, ACTION never among them
  } cases[] = {
      {"setup", "non-interactive configure-mysql configure-saml register-depot unattended set-depot-user-password "
                "rename-server", ""},
      {"health-check", "detailed upgrade-check documentation", ""},
      {"diagnostic-data", "quiet", "target"},
      {"backup", "password quiet no-maintenance no-config-files no-redis-data overwrite", "backup_target"},
      {"backup-info", "password", "backup_file"},
      {"backup-extract", "password quiet overwrite", "backup_file extract_dir"},
      {"restore", "password quiet config-files redis-data ignore-errors no-hw-audit no-sw-audit server-id",
       "backup_file"},
      {"test", "", "test_function"},
      {"set-config", "on-change", "config"},
      {"log-viewer", "", ""},
      {"get-config", "", ""},
  };
  for (const auto& c : cases) {
    const auto table = build_option_table(c.sub_command);
    auto keys = option_keys(table);
    ASSERT_GE(keys.size(), 149u);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 149, keys.end()), words(c.options)) << c.sub_command;
    std::vector<std::string> arguments;
    for (const auto& option : table.options) {
      if (option.positional) arguments.push_back(option.key);
    }
    EXPECT_EQ(arguments, words(c.arguments)) << c.sub_command;
  }
  EXPECT_THROW(build_option_table("start"), kelm::exceptions::ValueError);
}

TEST(DaemonOptionsTest, EnvironmentVariablesFollowTheRuleWithItsExceptions) {
  const auto main_table = build_option_table();
  const auto restore_table = build_option_table("restore");
  const auto setup_table = build_option_table("setup");
  const struct {
    const OptionTable& table;
    const char* key;
    const char* env;  // "" for none
  } cases[] = {
      {main_table, "log-level", "VOZARERID_LOG_LEVEL"},
      {main_table, "config-file", "VOZARERID_CONFIG_FILE"},
      {main_table, "ssl-ca-cert-valid-days", "VOZARERID_SSL_CA_CERT_VALID_DAYS"},
      {main_table, "update-ip", "VOZARERID_UPDATE_IP"},
      {main_table, "add-config-files", "VOZARERID_ADD_CONFIG_FILES"},
      {main_table, "max-session-per-ip", "VOZARERID_MAX_SESSIONS_PER_IP"},
      {main_table, "format", "VOZARERID_HEALTH_CHECK_FORMAT"},
      {main_table, "admin-user", "VOZARERID_SETUP_ADMIN_USER"},
      {main_table, "admin-password", "VOZARERID_SETUP_ADMIN_PASSWORD"},
      {main_table, "version", ""},
      {main_table, "setup", ""},
      {main_table, "list", ""},
      {main_table, "ex-help", ""},
      {main_table, "clear-cache", ""},
      {main_table, "action", ""},
      {restore_table, "server-id", "VOZARERID_SERVER_ID"},
      {restore_table, "password", ""},
      {restore_table, "backup_file", ""},
      {setup_table, "non-interactive", ""},
      {setup_table, "unattended", ""},
  };
  for (const auto& c : cases) {
    const OptionDef* option = c.table.find(c.key);
    ASSERT_NE(option, nullptr) << c.key;
    EXPECT_EQ(option->env.value_or(""), c.env) << c.key;
  }
}

TEST(DaemonOptionsTest, DefaultsThatDependOnTheSubCommand) {
  const struct {
    std::optional<std::string_view> sub_command;
    std::int64_t level, level_stderr, level_file;
  } cases[] = {
      {std::nullopt, 4, 4, 4}, {"health-check", 0, 0, 0}, {"test", 0, 0, 0}, {"backup", 4, 4, 0}, {"setup", 4, 4, 0},
  };
  for (const auto& c : cases) {
    const auto table = build_option_table(c.sub_command);
    EXPECT_EQ(table.find("log-level")->default_value, Value(c.level));
    EXPECT_EQ(table.find("log-level-stderr")->default_value, Value(c.level_stderr));
    EXPECT_EQ(table.find("log-level-file")->default_value, Value(c.level_file));
  }
}

TEST(DaemonOptionsTest, DefinitionsCarryTheirNamesAndDefaults) {
  const auto table = build_option_table();
  const auto* stderr_level = table.find_flag("-l");
  ASSERT_NE(stderr_level, nullptr);
  EXPECT_EQ(stderr_level->display_name(), "-l/--log-level-stderr");
  EXPECT_EQ(stderr_level->attribute(), "log_level_stderr");
  EXPECT_EQ(stderr_level->help_groups, std::vector<std::string>{"all"});
  EXPECT_EQ(table.find_flag("-c")->key, "config-file");
  EXPECT_EQ(table.find("run_as_user")->display_metavar(), "USER");
  EXPECT_EQ(table.find("kelm-config")->help_groups, std::vector<std::string>{"expert"});
  EXPECT_EQ(table.find("addon-dirs")->default_value,
            Value(List{"/usr/lib/vozarerid/addons", "/var/lib/vozarerid/addons"}));
  EXPECT_EQ(table.find("maintenance")->default_value, Value(false));
  EXPECT_EQ(table.find("disabled-metrics")->choices.size(), kAllMetricIds.size());
  EXPECT_EQ(table.find("skip-setup")->choices.front(), Value("all"));
  EXPECT_FALSE(table.find("node-name")->default_value.as_string().empty());
  EXPECT_FALSE(table.find("ssl-trusted-certs")->default_value.as_string().empty());
  EXPECT_EQ(build_option_table("health-check").find("docs"), nullptr);
  EXPECT_EQ(build_option_table("health-check").find_flag("--docs")->key, "documentation");
}

TEST(DaemonOptionsTest, SecretsAreFlaggedAndFound) {
  const auto table = build_option_table("backup");
  const struct {
    const char* key;
    Value value;
    std::vector<std::string> secrets;
  } cases[] = {
      {"admin-password", "s3cret!", {"s3cret!"}},
      {"ssl-ca-key-passphrase", Value(), {}},
      {"saml-sp-private-key", "TUlJRS4uLg==", {"TUlJRS4uLg=="}},
      {"database-encryption-keys", List{"0 = 00aa", "k1=ffee"}, {"00aa", "ffee"}},
      {"mysql-internal-url", "mysql://kelm:p%40ss@db:3306/kelm", {"p%40ss", "p@ss"}},
      {"redis-internal-url", "redis://localhost", {}},
      {"redis-internal-url", "rediss://:topsecret@localhost:6380/0", {"topsecret"}},
      {"grafana-internal-url", "http://admin:admin@localhost:3000", {"admin"}},
      {"password", Value(false), {}},
      {"password", "backup-pass", {"backup-pass"}},
      {"admin-user", "adminuser", {}},
  };
  for (const auto& c : cases) {
    const OptionDef* option = table.find(c.key);
    ASSERT_NE(option, nullptr) << c.key;
    EXPECT_EQ(secret_texts(*option, c.value), c.secrets) << c.key;
  }
}

}  // namespace
}  // namespace vozarerid::config
