#include "server/config/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/config/constants.hpp"
#include "server/config/help.hpp"

namespace vozarerid::config {
namespace {

namespace fs = std::filesystem;
using kelm::exceptions::ValueError;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

using Env = std::map<std::string, std::string>;

Value texts(std::initializer_list<const char*> items) {
  List list;
  for (const char* item : items) list.emplace_back(item);
  return Value(std::move(list));
}

// Every test runs below its own fixed-path root: the configuration file is
// <root>/etc/kelm/vozarerid.conf and the global configuration <root>/etc/kelm/kelm.conf.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "etc/kelm");
    kelm::utils::set_fixed_path_root(root_.path().string());
  }
  void TearDown() override { kelm::utils::set_fixed_path_root("/"); }

  fs::path conf_path() const { return root_.path() / "etc/kelm/vozarerid.conf"; }
  void write_conf(const std::string& text) const { std::ofstream(conf_path(), std::ios::binary) << text; }
  std::string read_conf() const {
    std::ifstream in(conf_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_kelm_conf(const std::string& text) const {
    std::ofstream(root_.path() / "etc/kelm/kelm.conf", std::ios::binary) << text;
  }

  static std::unique_ptr<Config> make(std::vector<std::string> args, Env env = {}) {
    ConfigSources sources;
    sources.args = std::move(args);
    sources.global = &kelm::config::kelm_config();
    sources.environment = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return std::make_unique<Config>(std::move(sources));
  }

  kelm::utils::TempDir root_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
};

TEST_F(ConfigTest, SourcesOverrideInOrder) {
  const struct {
    const char* file;
    Env env;
    std::vector<std::string> args;
    std::int64_t workers;
  } cases[] = {
      {"", {}, {}, 1},
      {"workers = 2\n", {}, {}, 2},
      {"workers = 2\n", {{"VOZARERID_WORKERS", "3"}}, {}, 3},
      {"workers = 2\n", {{"VOZARERID_WORKERS", "3"}}, {"--workers", "4"}, 4},
      {"", {{"VOZARERID_WORKERS", "3"}}, {"--workers=5"}, 5},
      {"WORKERS = 6\nworkers = 7\n", {}, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_conf(c.file);
    EXPECT_EQ(make(c.args, c.env)->get_int("workers"), c.workers);
  }
}

TEST_F(ConfigTest, SubCommandsIgnoreTheFilesLogLevels) {
  write_conf("log-level = 6\nlog-level-stderr = 7\nlog-level-file = 5\n");
  auto main = make({"stop"});
  EXPECT_EQ(main->get_int("log_level"), 6);
  EXPECT_EQ(main->get_int("log-level-stderr"), 7);
  EXPECT_EQ(main->get_int("log_level_file"), 5);

  auto check = make({"health-check"});
  EXPECT_EQ(check->get_int("log_level"), 0);
  EXPECT_EQ(check->get_int("log_level_stderr"), 0);
  EXPECT_EQ(check->get_int("log_level_file"), 0);
  EXPECT_EQ(check->get_string("action"), "health-check");
  EXPECT_EQ(check->sub_command(), "health-check");

  EXPECT_EQ(make({"health-check", "-l", "5"}, {{"VOZARERID_LOG_LEVEL", "3"}})->get_int("log_level_stderr"), 5);
  EXPECT_EQ(make({"-l", "5", "health-check"}, {{"VOZARERID_LOG_LEVEL", "3"}})->get_int("log_level"), 3);
}

TEST_F(ConfigTest, SubCommandWordIsRemovedFromTheArguments) {
  auto config = make({"--log-level-stderr", "2", "backup-info", "/tmp/b.msgpack"});
  EXPECT_EQ(config->args(), (std::vector<std::string>{"--log-level-stderr", "2", "/tmp/b.msgpack"}));
  EXPECT_EQ(config->get_string("backup_file"), "/tmp/b.msgpack");
  EXPECT_EQ(config->get_string("action"), "backup-info");
}

TEST_F(ConfigTest, DeprecatedKeysAreRemovedAtStartAndSetup) {
  const std::string text =
      "# settings\ndebug = true\n\nverify-ip = false\nWorkers = 2\nworkers = 3\ndispatch-config-file = /x\n";
  for (const char* action : {"start", "setup"}) {
    write_conf(text);
    auto config = make({action});
    EXPECT_EQ(read_conf(), "# settings\n\nworkers = 3\n") << action;
    EXPECT_EQ(config->get_int("workers"), 3);
  }
  write_conf(text);
  make({});  // the default action is "start"
  EXPECT_EQ(read_conf(), "# settings\n\nworkers = 3\n");
  for (const char* action : {"stop", "get-config"}) {
    write_conf(text);
    make({action});
    EXPECT_EQ(read_conf(), text) << action;
  }
}

TEST_F(ConfigTest, ConfigFileFromEnvironmentAndCommandLine) {
  // Absolute paths lie below the fixed-path root.
  std::ofstream(root_.path() / "other.conf") << "workers = 9\n";
  EXPECT_EQ(make({"stop", "-c", "/other.conf"})->get_int("workers"), 9);
  EXPECT_EQ(make({"health-check"}, {{"VOZARERID_CONFIG_FILE", "/other.conf"}})->get_int("workers"), 9);

  auto config = make({"stop"});
  EXPECT_EQ(config->config_file_path(), conf_path().string());
  config->set_config_file("/other.conf");
  EXPECT_EQ(config->config_file_path(), (root_.path() / "other.conf").string());
  config->reload();
  EXPECT_EQ(config->get_int("workers"), 9);
}

TEST_F(ConfigTest, SetConfigFileRewritesTheArgumentList) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"stop"}, {"--config-file", "/new.conf", "stop"}},
      {{"-c", "/old.conf", "stop"}, {"-c", "/new.conf", "stop"}},
      {{"stop", "--config-file", "/old.conf"}, {"stop", "--config-file", "/new.conf"}},
      {{"--config-file=/old.conf"}, {"--config-file=/new.conf"}},
  };
  for (const auto& c : cases) {
    auto config = make(c.args);
    config->set_config_file("/new.conf");
    EXPECT_EQ(config->args(), c.expected);
  }
}

TEST_F(ConfigTest, UsageErrorsAndHelpAreRaised) {
  try {
    make({"--port", "x"});
    ADD_FAILURE() << "no usage error";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.exit_code(), 2);
    EXPECT_EQ(error.text(), "usage: vozarerid [-h] [options] [ACTION]\nvozarerid: error: argument --port: invalid int value: 'x'\n");
  }
  write_conf("log-level = 10\n");
  EXPECT_THROW(make({"stop"}), UsageError);
  write_conf("");
  // A command line that fails even the first parse still names its file.
  EXPECT_THROW(make({"-c", "/elsewhere.conf", "--welcome-page"}), UsageError);
  EXPECT_TRUE(fs::exists(root_.path() / "elsewhere.conf"));

  try {
    make({"--ex-help"});
    ADD_FAILURE() << "no help";
  } catch (const HelpRequested& help) {
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_EQ(help.text(), format_help(build_option_table(), true, stdout_shows_colour()));
  }
  try {
    make({"backup", "--help"});
    ADD_FAILURE() << "no help";
  } catch (const HelpRequested& help) {
    EXPECT_TRUE(help.text().starts_with("usage: vozarerid backup [-h]"));
  }
}

TEST_F(ConfigTest, PostProcessing) {
  const std::string root = root_.path().string();
  const struct {
    std::vector<std::string> args;
    const char* attribute;
    Value expected;
  } cases[] = {
      {{}, "auth_allowed_groups", texts({"kelmadmin"})},
      {{"--auth-allowed-groups", " Admins ", "{fileadmingroup}", "{readonly}"}, "auth_allowed_groups",
       texts({"admins", "kelmfileadmins"})},
      {{"--auth-allowed-groups"}, "auth_allowed_groups", Value(List{})},
      {{"--networks", "192.168.0.0/16"}, "networks", texts({"192.168.0.0/16", "127.0.0.1/32"})},
      {{"--networks", "127.0.0.0/8", "10.0.0.1"}, "networks", texts({"127.0.0.0/8", "10.0.0.1/32"})},
      {{"--networks", "example.org"}, "networks", texts({"example.org", "127.0.0.1/32"})},
      {{}, "networks", Value(List{})},
      {{"--admin-networks", "10.0.0.0/8"}, "admin_networks", texts({"10.0.0.0/8", "127.0.0.1/32"})},
      {{"--ssl-ca-permitted-domains", "..b.org", "a.net", ".b.org"}, "ssl_ca_permitted_domains",
       texts({".a.net", ".b.org", "localhost"})},
      {{}, "ssl_ca_permitted_domains", Value(List{})},
      {{"--skip-setup", "all"}, "skip_setup", Value(List(SKIP_SETUP_ACTIONS.begin(), SKIP_SETUP_ACTIONS.end()))},
      {{"--skip-setup", "ssl", "redis", "kelm_ca"}, "skip_setup", texts({"ssl", "redis", "kelm_ca", "server_cert"})},
      {{}, "skip_setup", Value(List{})},
      {{"--disabled-features", "terminal", "status-page"}, "disabled_features",
       texts({"status-page", "messagebus_terminal"})},
      {{}, "disabled_features", Value(List{})},
      {{}, "database_encryption_keys",
       texts({"0=5c0e92d7a1f43b86e0d5c27f9a14b3e68d02f7c59a1e4b360f8d2c7a95e13b4d"})},
      {{}, "ssl_server_cert_sans", Value(List{})},
      {{}, "profiler", Value(List{})},
      {{"--ssl-ca-key-passphrase", ""}, "ssl_ca_key_passphrase", Value()},
      {{"--ssl-server-key-passphrase="}, "ssl_server_key_passphrase", Value()},
      {{}, "ssl_server_key_passphrase", Value("Kodrafmuselyt3wa")},
      {{"--port", "4448"}, "internal_url", Value("https://" + FQDN() + ":4448")},
      {{"--ssl", "false"}, "external_url", Value("http://" + FQDN() + ":4447")},
      {{"--ssl-server-key", ""}, "grafana_data_source_url", Value("http://" + FQDN() + ":4447")},
      {{"--external-url", "https://conf.example.org"}, "external_url", Value("https://conf.example.org")},
      {{}, "action", Value("start")},
      {{"backup-info", "x"}, "action", Value("backup-info")},
      // The files that setup writes lie below the fixed-path root, once.
      {{}, "ssl_ca_key", Value(root + "/etc/kelm/ssl/kelm-ca-key.pem")},
      {{"--ssl-server-cert", root + "/own/cert.pem"}, "ssl_server_cert", Value(root + "/own/cert.pem")},
      {{"--backend-config-dir", "/srv/backends"}, "backend_config_dir", Value(root + "/srv/backends")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + (c.args.empty() ? "" : c.args.front()));
    auto config = make(c.args);
    EXPECT_EQ(config->get(c.attribute), c.expected) << kelm::types::repr(config->get(c.attribute));
  }
}

TEST_F(ConfigTest, GlobalConfigurationAndTemplateDirectory) {
  write_kelm_conf("[groups]\nadmingroup = \"siteadmins\"\n");
  auto config = make({"--static-dir", "/srv/static"});
  EXPECT_EQ(config->get("auth_allowed_groups"), texts({"siteadmins"}));
  EXPECT_EQ(config->jinja_templates_dir(), "/srv/static/templates");
  EXPECT_EQ(kelm::config::kelm_config().config_file(), root_.path() / "etc/kelm/kelm.conf");

  // A placeholder that names no group key ends the start with the global configuration's error.
  EXPECT_THROW(make({"--auth-allowed-groups", "{nokey}"}), ValueError);
}

TEST_F(ConfigTest, AConfigurationNeedsItsGlobalConfiguration) {
  EXPECT_THROW(Config(ConfigSources{.args = {}, .environment = nullptr}), std::invalid_argument);
  EXPECT_THROW(Config(ConfigSources{.args = {}, .environment = nullptr}, kelm::types::Map{}), std::invalid_argument);
  auto config = make({});
  EXPECT_EQ(&config->global_config(), &kelm::config::kelm_config());
}

TEST_F(ConfigTest, SslCertFileFollowsTheOption) {
  make({"--ssl-trusted-certs", "/srv/ca-bundle.pem"});
  ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/srv/ca-bundle.pem");
}

TEST_F(ConfigTest, RedisKey) {
  auto config = make({});
  EXPECT_EQ(config->redis_key("locks"), "vozarerid:locks");
  EXPECT_EQ(config->redis_key(), "vozarerid");
  EXPECT_EQ(config->redis_key(""), "vozarerid");
  EXPECT_EQ(make({}, {{"VOZARERID_REDIS_PREFIX", "other"}})->redis_key("rpccache"), "other:rpccache");
}

TEST_F(ConfigTest, ReadsAndAssignments) {
  auto config = make({"--workers", "3"});
  EXPECT_EQ(config->get("workers"), Value(3));
  EXPECT_EQ(config->get("log-level"), config->get("log_level"));
  EXPECT_TRUE(config->has_option("log-level"));
  EXPECT_FALSE(config->has_option("nope"));
  EXPECT_EQ(config->get_optional_string("cors_origin"), std::nullopt);
  EXPECT_EQ(config->get_string_list("trusted_proxies"), (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
  try {
    config->get("no_such_option");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid option 'no_such_option'");
  }

  // An assignment changes memory only: no post-processing, no file write.
  const std::string before = read_conf();
  config->set("networks", texts({"10.0.0.0/8"}));
  EXPECT_EQ(config->get("networks"), texts({"10.0.0.0/8"}));
  EXPECT_EQ(read_conf(), before);
  EXPECT_THROW(config->set("no_such_option", Value(1)), ValueError);
}

TEST_F(ConfigTest, ItemsRoundTrip) {
  auto manager = make({"--workers", "4", "--networks", "10.0.0.0/8"});
  auto worker = make({});
  worker->set_items(manager->items());
  EXPECT_EQ(worker->items(), manager->items());

  // set_items runs the post-processing.
  Map changed;
  changed.insert_or_assign("networks", texts({"192.168.0.0/24"}));
  changed.insert_or_assign("skip-setup", texts({"all"}));
  worker->set_items(changed);
  EXPECT_EQ(worker->get("networks"), texts({"192.168.0.0/24", "127.0.0.1/32"}));
  EXPECT_EQ(worker->get_string_list("skip_setup").size(), SKIP_SETUP_ACTIONS.size());
  EXPECT_EQ(worker->get_int("workers"), 4);
}

TEST_F(ConfigTest, ReloadSwapsTheValuesAsAWhole) {
  write_conf("workers = 1\nport = 1001\n");
  auto config = make({"stop"});
  const auto old_values = config->snapshot();
  write_conf("workers = 2\nport = 1002\n");
  config->reload();
  EXPECT_EQ(old_values->get_int("workers"), 1);  // a held snapshot never changes
  EXPECT_EQ(config->get_int("workers"), 2);
  EXPECT_EQ(config->get_int("port"), 1002);

  // Readers always see a matching pair while another thread reloads alternating files.
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto values = config->snapshot();
      if (values->get_int("port") != values->get_int("workers") + 1000) ++mismatches;
    }
  });
  for (int i = 0; i < 100; ++i) {
    write_conf(i % 2 ? "workers = 1\nport = 1001\n" : "workers = 2\nport = 1002\n");
    config->reload();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);

  // A reload that fails keeps the old values.
  const auto port = config->get_int("port");
  write_conf("workers = many\n");
  EXPECT_THROW(config->reload(), UsageError);
  EXPECT_EQ(config->get_int("port"), port);
}

TEST_F(ConfigTest, FileWithASecretLosesAccessOfOthers) {
  write_conf("workers = 2\n");
  fs::permissions(conf_path(), fs::perms(0664));
  auto config = make({"stop"});
  config->set_config_in_config_file("workers", Value(3));
  EXPECT_EQ(fs::status(conf_path()).permissions(), fs::perms(0664));
  config->set_config_in_config_file("saml-sp-private-key", Value("c2VjcmV0LWtleQ"));
  EXPECT_EQ(fs::status(conf_path()).permissions(), fs::perms(0640));
}

TEST_F(ConfigTest, UpdateConfigTyped) {
  write_conf("# site settings\nWorkers = 2\n");
  auto config = make({"stop"});
  Map values;
  values.insert_or_assign("max_sessions_excludes", Value(5));
  values.insert_or_assign("workers", Value("3"));
  values.insert_or_assign("networks", Value("10.0.0.0/8"));
  values.insert_or_assign("saml-idp-slo-url", Value());
  config->update_config(values);
  EXPECT_EQ(config->get("max_sessions_excludes"), texts({"5"}));
  EXPECT_EQ(config->get("workers"), Value(3));
  EXPECT_EQ(config->get("networks"), texts({"10.0.0.0/8", "127.0.0.1/32"}));
  EXPECT_EQ(config->get("saml_idp_slo_url"), Value());
  EXPECT_EQ(read_conf(),
            "# site settings\nworkers = 3\n"
            "max-sessions-excludes = [5]\nnetworks = [10.0.0.0/8, 127.0.0.1/32]\nsaml-idp-slo-url =\n");
  // What was written reads back as the same values.
  auto reread = make({"stop"});
  for (const char* name : {"max_sessions_excludes", "workers", "networks", "saml_idp_slo_url"}) {
    EXPECT_EQ(reread->get(name), config->get(name)) << name;
  }
}

TEST_F(ConfigTest, UpdateConfigParsedTexts) {
  auto config = make({"set-config"});
  Map values;
  values.insert_or_assign("log-level", Value("6"));
  values.insert_or_assign("admin-networks", Value("[127.0.0.1/32, 10.10.10.0/24]"));
  config->update_config(values, true);
  EXPECT_EQ(config->get("log_level"), Value(6));
  EXPECT_EQ(config->get("admin_networks"), texts({"127.0.0.1/32", "10.10.10.0/24"}));
  EXPECT_EQ(read_conf(), "log-level = 6\nadmin-networks = [127.0.0.1/32, 10.10.10.0/24]\n");

  Map bad;
  bad.insert_or_assign("log-level", Value("12"));
  EXPECT_THROW(config->update_config(bad, true), UsageError);
  EXPECT_EQ(config->get("log_level"), Value(6));
}

TEST_F(ConfigTest, UpdateConfigErrorsChangeNothing) {
  write_conf("workers = 2\n");
  auto config = make({"stop"});
  const struct {
    const char* name;
    Value value;
    const char* message;
  } cases[] = {
      {"no_such_option", Value(1), "Invalid option 'no_such_option'"},
      {"action", Value("stop"), "Invalid option 'action'"},
      {"workers", Value("many"), "Option 'workers': invalid int value: 'many'"},
      {"log_level", Value(12), "Option 'log_level': invalid choice: 12 (choose from 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)"},
      {"interface", Value("not-an-ip"), nullptr},
      {"admin-networks", texts({"10.0.0.0/8", "x\ny"}), "Option 'admin-networks': line breaks are not allowed"},
      {"cors-origin", Value("https://a\r\nworkers = 99"), "Option 'cors-origin': line breaks are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map values;
    values.insert_or_assign("workers", Value(5));
    values.insert_or_assign(c.name, c.value);
    try {
      config->update_config(values);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      if (c.message != nullptr) {
        EXPECT_EQ(std::string(error.what()), c.message);
      } else {
        EXPECT_TRUE(std::string(error.what()).starts_with("Invalid ip address: not-an-ip: ")) << error.what();
      }
    }
    EXPECT_EQ(config->get_int("workers"), 2);
    EXPECT_EQ(read_conf(), "workers = 2\n");
  }
  Map parsed;
  parsed.insert_or_assign("cors-origin", Value("a\nworkers = 99"));
  EXPECT_THROW(config->update_config(parsed, true), ValueError);
  EXPECT_EQ(read_conf(), "workers = 2\n");
}

TEST_F(ConfigTest, UpdateConfigOnChange) {
  std::vector<OnChange> calls;
  Config::set_daemon_control([&calls](OnChange on_change) { calls.push_back(on_change); });
  write_conf("workers = 2\n");
  auto config = make({"stop"});
  Map same;
  same.insert_or_assign("workers", Value(2));
  config->update_config(same, false, OnChange::reload);
  EXPECT_TRUE(calls.empty());
  Map other;
  other.insert_or_assign("workers", Value(3));
  config->update_config(other, false, OnChange::restart);
  other.insert_or_assign("workers", Value(4));
  config->update_config(other);
  Config::set_daemon_control(nullptr);
  EXPECT_EQ(calls, std::vector<OnChange>{OnChange::restart});

  EXPECT_EQ(on_change_from_value(Value()), OnChange::none);
  EXPECT_EQ(on_change_from_value(Value("reload")), OnChange::reload);
  EXPECT_THROW(on_change_from_value(Value("later")), ValueError);
}

TEST_F(ConfigTest, SetConfigInConfigFile) {
  write_conf("; comment\n  Port = 4447\n");
  auto config = make({"stop"});
  EXPECT_EQ(config->set_config_in_config_file("port", Value(4448)), "; comment\n  port = 4448\n");
  EXPECT_EQ(config->set_config_in_config_file("Workers", Value(true)), "; comment\n  port = 4448\nworkers = true\n");
  EXPECT_EQ(read_conf(), "; comment\n  port = 4448\nworkers = true\n");
  EXPECT_THROW(config->set_config_in_config_file("cors-origin", Value("a\nb")), ValueError);
  EXPECT_THROW(config->set_config_in_config_file("port\nadmin-networks", Value("0.0.0.0/0")), ValueError);
  EXPECT_THROW(config->set_config_in_config_file("port = 1\n#", Value(2)), ValueError);
  EXPECT_EQ(read_conf(), "; comment\n  port = 4448\nworkers = true\n");
}

TEST_F(ConfigTest, ServerRole) {
  const std::string kelm_conf = (root_.path() / "etc/kelm/kelm.conf").string();
  const struct {
    const char* role;
    const char* configserver_error;
    const char* depotserver_error;
  } cases[] = {
      {"configserver", nullptr, nullptr},
      {"depotserver", "Not a configserver (server-role 'depotserver' configured in '", nullptr},
      {"", "Not a configserver (server-role '' configured in '", "Not a depotsever (no server-role configured in '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    write_kelm_conf(std::string("[host]\nid = \"depot.example.org\"\nserver-role = \"") + c.role + "\"\n");
    // A new root per case makes the global configuration read its file again.
    auto config = make({"stop"});
    kelm::config::kelm_config().read_config_file();
    EXPECT_EQ(config->get_server_role(), c.role);
    auto check = [&](auto getter, const char* error) {
      if (error == nullptr) {
        EXPECT_EQ(getter(), "depot.example.org");
        return;
      }
      try {
        getter();
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(error) + kelm_conf + "')");
      }
    };
    check([&] { return config->get_configserver_id(); }, c.configserver_error);
    check([&] { return config->get_depotserver_id(); }, c.depotserver_error);
  }
}

TEST_F(ConfigTest, SecretsAreMaskedInLogs) {
  const std::string key = "1=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto config = make({"--database-encryption-keys", key, "--mysql-internal-url",
                      "mysql://kelm:My%40Secret99@db.example.org/kelm", "--admin-password", "AdminPass123",
                      "--saml-sp-private-key", "PRIVATEKEYDATA"});

  auto handler = std::make_shared<kelm::logging::CaptureHandler>();
  handler->set_formatter(std::make_shared<kelm::logging::ContextSecretFormatter>());
  auto& root = kelm::logging::logger();
  const int level = root.level();
  root.set_level(kelm::logging::INFO);
  root.add_handler(handler);
  root.info("Config: {}", kelm::types::json_encode(Value(config->items())));
  root.remove_handler(handler.get());
  root.set_level(level);

  const auto lines = handler->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines.front();
  EXPECT_NE(line.find("***secret***"), std::string::npos);
  for (const char* secret : {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "My%40Secret99",
                             "My@Secret99", "AdminPass123", "PRIVATEKEYDATA", "Wabnuxelquit4rov", "Kodrafmuselyt3wa"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConfigTest, ValuesHookSeesEveryPostProcessing) {
  // The hook stays for the rest of the process, so it holds its own state.
  struct Seen {
    int calls = 0;
    std::vector<std::string> keys;
  };
  auto seen = std::make_shared<Seen>();
  Config::add_values_hook([seen](const OptionValues& values) {
    ++seen->calls;
    seen->keys = values.get_string_list("database_encryption_keys");
  });
  auto config = make({"stop"});
  EXPECT_EQ(seen->calls, 1);
  Map values;
  values.insert_or_assign("database_encryption_keys", texts({"2=ab"}));
  config->set_items(values);
  EXPECT_EQ(seen->keys, std::vector<std::string>{"2=ab"});
  config->reload();
  EXPECT_EQ(seen->calls, 3);
}

}  // namespace
}  // namespace vozarerid::config
