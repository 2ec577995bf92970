#include "server/grafana/grafana_setup.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/kelm_config.hpp"
#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/config.hpp"
#include "server/grafana/data_source.hpp"
#include "server/grafana/grafana_stand_in_testing.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::grafana {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(GrafanaSetup, TheInternalUrlGivesBaseUrlAndCredentials) {
  const GrafanaAddress plain = grafana_address("http://localhost:3000");
  EXPECT_EQ(plain.base_url, "http://localhost:3000");
  EXPECT_EQ(plain.user, std::nullopt);
  const GrafanaAddress full = grafana_address("https://vozarerid:p%40ss%3Aw@grafana.example:8443/sub/");
  EXPECT_EQ(full.base_url, "https://grafana.example:8443");
  EXPECT_EQ(full.host, "grafana.example");
  EXPECT_EQ(full.user, "vozarerid");
  EXPECT_EQ(full.password, "p@ss:w");
  EXPECT_THROW(grafana_address("grafana:3000"), std::invalid_argument);

  const auto authorization = [](std::string url) {
    GrafanaOptions options;
    options.internal_url = std::move(url);
    return grafana_admin_session(options).authorization;
  };
  EXPECT_EQ(authorization("http://localhost:3000"), std::nullopt);
  EXPECT_EQ(authorization("http://api-key-123@localhost:3000"), "Bearer api-key-123");
  // "user:p@ss" in base64.
  EXPECT_EQ(authorization("http://user:p%40ss@localhost:3000"), "Basic dXNlcjpwQHNz");
}

TEST(GrafanaSetup, PasswordHashesAndVersions) {
  EXPECT_EQ(grafana_password_hash("secret").size(), 100u);
  const std::string python = kelm::system::execute(
      {"python3", "-c",
       "import hashlib; print(hashlib.pbkdf2_hmac('sha256', b'secret', b'qarnevtul', 10000, 50).hex(), end='')"})
                                 .standard_output;
  EXPECT_EQ(grafana_password_hash("secret"), python);
  EXPECT_TRUE(version_lower("0.6.2", "0.6.3"));
  EXPECT_TRUE(version_lower("0.5.10", "0.6.3"));
  EXPECT_FALSE(version_lower("0.6.3", "0.6.3"));
  EXPECT_FALSE(version_lower("0.6.10", "0.6.3"));
  EXPECT_FALSE(version_lower("1.0", "0.6.3"));
  EXPECT_FALSE(version_lower("0.6.3.0", "0.6.3"));
}

// A machine of its own below a fixed-path root: stub programs, Grafana's files, the daemon's
// configuration file.
class GrafanaSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_.program_at(std::string(kGrafanaCli), "grafana-cli");
    fs::create_directories(stubs_.root() + "/var/lib/grafana/plugins");
    fs::create_directories(stubs_.root() + "/etc/grafana");
    stubs_.exit_code("systemctl", 3);
  }

  std::unique_ptr<config::Config> make_config(const std::string& internal_url) {
    stubs_.system_file("/etc/kelm/vozarerid.conf", "# local settings\ngrafana-internal-url = " + internal_url + "\n");
    config::ConfigSources sources;
    sources.args = {"setup"};
    sources.global = &kelm::config::kelm_config();
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return std::make_unique<config::Config>(std::move(sources));
  }

  std::string ini() const { return kelm::testing::read_file(stubs_.root() + "/etc/grafana/grafana.ini"); }
  void write_ini(const std::string& text) { stubs_.system_file("/etc/grafana/grafana.ini", text); }

  // Grafana's user tables, with or without the uid column.
  void make_database(bool with_uid) {
    exec(std::string("CREATE TABLE user (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, login TEXT NOT NULL, "
                     "email TEXT NOT NULL, name TEXT, password TEXT, salt TEXT, org_id INTEGER NOT NULL, is_admin INTEGER "
                     "NOT NULL, created DATETIME NOT NULL, updated DATETIME NOT NULL") +
         (with_uid ? ", uid TEXT)" : ")"));
    exec("CREATE TABLE org_user (id INTEGER PRIMARY KEY AUTOINCREMENT, org_id INTEGER NOT NULL, user_id INTEGER NOT NULL, "
         "role TEXT NOT NULL, created DATETIME NOT NULL, updated DATETIME NOT NULL)");
    exec("INSERT INTO user(version, login, email, org_id, is_admin, created, updated) VALUES "
         "(0, 'admin', 'admin@localhost', 1, 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  }

  // The rows of a query, columns joined by "|".
  std::vector<std::string> exec(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((stubs_.root() + std::string(kGrafanaDb)).c_str(), &db), SQLITE_OK);
    std::vector<std::string> rows;
    char* error = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          std::string row;
          for (int i = 0; i < columns; ++i) row += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, &error);
    EXPECT_EQ(error, nullptr) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return rows;
  }

  utils::testing::StubSystem stubs_;
  kelm::testing::ScopedEnv restart_wait_{"VOZARERID_GRAFANA_RESTART_WAIT", "0"};
};

TEST_F(GrafanaSetupTest, TheRootUrlGoesIntoGrafanaIni) {
  kelm::testing::LogCapture log("vozarerid.grafana");
  // Added as the section's first line; comments, blank lines and order stay.
  write_ini("##### grafana #####\napp_mode = production\n\n[server]\n# The http port\n;http_port = 3000\nprotocol = http\n\n[paths]\n;data = /var/lib/grafana\n");
  // The new text replaces the file whole (a new file renamed over it) and keeps its mode.
  const std::string file = stubs_.root() + "/etc/grafana/grafana.ini";
  ::chmod(file.c_str(), 0640);
  struct stat old_file {};
  ASSERT_EQ(::stat(file.c_str(), &old_file), 0);
  set_grafana_root_url();
  struct stat new_file {};
  ASSERT_EQ(::stat(file.c_str(), &new_file), 0);
  EXPECT_NE(new_file.st_ino, old_file.st_ino);
  EXPECT_EQ(new_file.st_mode & 07777, 0640u);
  EXPECT_EQ(ini(),
            "##### grafana #####\napp_mode = production\n\n[server]\nroot_url = %(protocol)s://%(domain)s:%(http_port)s/grafana\n"
            "# The http port\n;http_port = 3000\nprotocol = http\n\n[paths]\n;data = /var/lib/grafana\n");
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE, "Adding root_url to /etc/grafana/grafana.ini"));
  // Grafana does not run: no restart.
  EXPECT_THAT(stubs_.calls(), ElementsAre("systemctl [is-active] [--quiet] [grafana-server.service]"));

  // In place: nothing changes and nobody is asked.
  stubs_.clear_calls();
  const std::string before = ini();
  set_grafana_root_url();
  EXPECT_EQ(ini(), before);
  EXPECT_TRUE(stubs_.calls().empty());

  // Another value is changed; a root_url elsewhere goes; a running Grafana is restarted.
  stubs_.exit_code("systemctl", 0);
  write_ini("[server]\nroot_url = http://old/\n[auth]\nroot_url = x\n");
  set_grafana_root_url();
  EXPECT_EQ(ini(), "[server]\nroot_url = %(protocol)s://%(domain)s:%(http_port)s/grafana\n[auth]\n");
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE, "Changing root_url in /etc/grafana/grafana.ini"));
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE, "Removing root_url from /etc/grafana/grafana.ini in section 'auth'"));
  EXPECT_THAT(stubs_.calls(), ElementsAre("systemctl [is-active] [--quiet] [grafana-server.service]",
                                          "systemctl [restart] [grafana-server.service]"));

  // The right value with a stray one elsewhere: written back without the latter.
  stubs_.clear_calls();
  write_ini("[server]\nroot_url = %(protocol)s://%(domain)s:%(http_port)s/grafana\n[other]\nroot_url = y\nz = 1\n");
  set_grafana_root_url();
  EXPECT_EQ(ini(), "[server]\nroot_url = %(protocol)s://%(domain)s:%(http_port)s/grafana\n[other]\nz = 1\n");
  EXPECT_EQ(stubs_.calls().size(), 2u);

  // Two sections "server": the first goes.
  write_ini("[server]\nhttp_port = 1\n\n[server]\nhttp_port = 2\n");
  set_grafana_root_url();
  EXPECT_EQ(ini(), "[server]\nroot_url = %(protocol)s://%(domain)s:%(http_port)s/grafana\nhttp_port = 2\n");
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Duplicate section in /etc/grafana/grafana.ini: server"));

  write_ini("[paths]\n");
  EXPECT_THROW(set_grafana_root_url(), std::runtime_error);
}

TEST_F(GrafanaSetupTest, ThePluginIsInstalledOrUpgradedWhenNeeded) {
  auto config = make_config("http://localhost:3000");
  make_database(true);
  write_ini("[server]\nroot_url = %(protocol)s://%(domain)s:%(http_port)s/grafana\n");
  const std::string plugin_dir = stubs_.root() + "/var/lib/grafana/plugins";
  const auto commands = [&](const std::string& action) {
    return std::vector<std::string>{"grafana-cli [plugins] [" + action + "] [simpod-json-datasource]",
                                    "chown [-R] [grafana:grafana] [" + plugin_dir + "]",
                                    "service [grafana-server] [restart]"};
  };
  struct Case {
    std::optional<std::string> manifest;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {std::nullopt, commands("install")},
      {R"({"plugin": "simpod-json-datasource", "version": "0.6.2"})", commands("upgrade")},
      {"{\n  \"version\" : \"0.6.3\",\n  \"files\": {}\n}", {}},
      {R"({"version": "1.4.0"})", {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(plugin_dir + "/simpod-json-datasource");
    if (c.manifest) stubs_.system_file(std::string(kGrafanaPluginDir) + "/simpod-json-datasource/MANIFEST.txt", *c.manifest);
    stubs_.clear_calls();
    setup_grafana(*config);
    std::vector<std::string> calls;
    for (const std::string& call : stubs_.calls()) {
      if (!call.starts_with("systemctl")) calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls) << c.manifest.value_or("no manifest");
  }

  // A failing grafana-cli ends the plugin step with a warning; the user step still runs.
  kelm::testing::LogCapture log("vozarerid.grafana");
  config = make_config("http://localhost:3000");
  fs::remove_all(plugin_dir);
  stubs_.exit_code("grafana-cli", 1);
  stubs_.clear_calls();
  setup_grafana(*config);
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Grafana plugin dir '/var/lib/grafana/plugins' not found"));
  const auto warnings = log.at_least(kelm::logging::WARNING);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const auto& record) {
    return record.message.starts_with("Failed to install grafana plugin 'simpod-json-datasource' via grafana-cli: ");
  }));
  EXPECT_THAT(stubs_.calls(), ElementsAre("grafana-cli [plugins] [install] [simpod-json-datasource]"));
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE, "Setup grafana vozarerid user"));
}

TEST_F(GrafanaSetupTest, ARemoteGrafanaIsLeftAlone) {
  kelm::testing::LogCapture log("vozarerid.grafana");
  make_database(true);
  for (const char* url : {"http://grafana.example:3000", "http://localhost.example:3000"}) {
    auto config = make_config(url);
    setup_grafana(*config);
  }
  auto local = make_config("http://127.0.0.1:3000");
  GrafanaOptions options = GrafanaOptions::from_config(*local);
  EXPECT_TRUE(grafana_is_local(options));
  fs::remove(stubs_.root() + std::string(kGrafanaDb));
  EXPECT_FALSE(grafana_is_local(options));
  std::vector<std::string> lines;
  for (const auto& record : log.records()) lines.push_back(record.message);
  EXPECT_THAT(lines, ElementsAre("Setup grafana", "Grafana is not local, skipping setup", "Setup grafana",
                                 "Grafana is not local, skipping setup"));
  EXPECT_TRUE(stubs_.calls().empty());
}

TEST_F(GrafanaSetupTest, TheServiceUserIsWrittenAndItsCredentialsStored) {
  for (const bool with_uid : {true, false}) {
    fs::remove(stubs_.root() + std::string(kGrafanaDb));
    make_database(with_uid);
    auto config = make_config("https://localhost:3000/grafana/");
    kelm::testing::LogCapture log;
    create_vozarerid_user(*config);
    const std::string url = config->get_string("grafana_internal_url");
    const GrafanaAddress address = grafana_address(url);
    ASSERT_EQ(address.user, "vozarerid");
    ASSERT_TRUE(address.password);
    const std::string password = *address.password;
    EXPECT_EQ(password.size(), 16u);
    EXPECT_EQ(url, "https://vozarerid:" + password + "@localhost:3000/grafana/");
    EXPECT_THAT(kelm::testing::read_file(stubs_.root() + "/etc/kelm/vozarerid.conf"),
                HasSubstr("grafana-internal-url = " + url));
    for (const auto& record : log.records()) EXPECT_THAT(record.message, ::testing::Not(HasSubstr(password)));

    const auto rows = exec(with_uid ? "SELECT id, login, password, salt, org_id, is_admin, version, length(uid) FROM user WHERE login = 'vozarerid'"
                                    : "SELECT id, login, password, salt, org_id, is_admin, version FROM user WHERE login = 'vozarerid'");
    ASSERT_EQ(rows.size(), 1u);
    const std::string hash = kelm::system::execute(
        {"python3", "-c",
         "import hashlib,sys; print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), b'qarnevtul', 10000, 50).hex(), end='')",
         password}).standard_output;
    EXPECT_EQ(rows[0], "2|vozarerid|" + hash + "|qarnevtul|1|1|0" + std::string(with_uid ? "|14" : ""));
    EXPECT_THAT(exec("SELECT org_id, user_id, role FROM org_user"), ElementsAre("1|2|Admin"));

    // Without recreating, an existing user stays; recreated, it is replaced (keeping its uid).
    const auto uid_before = with_uid ? exec("SELECT uid FROM user WHERE login = 'vozarerid'") : std::vector<std::string>{};
    create_vozarerid_user(*config);
    EXPECT_EQ(config->get_string("grafana_internal_url"), url);
    create_vozarerid_user(*config, true);
    EXPECT_NE(config->get_string("grafana_internal_url"), url);
    EXPECT_THAT(exec("SELECT id FROM user WHERE login = 'vozarerid'"), ElementsAre("3"));
    EXPECT_THAT(exec("SELECT org_id, user_id, role FROM org_user"), ElementsAre("1|3|Admin"));
    if (with_uid) {
      EXPECT_EQ(exec("SELECT uid FROM user WHERE login = 'vozarerid'"), uid_before);
    }
  }
}

// The API calls against the stand-in, with the daemon's own workers in Redis for the dashboard.
class GrafanaApiTest : public redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    if (IsSkipped()) return;
    auto access = redis::testing::test_access();
    access.client().command("HSET", access.key("state") + ":workers:srv1:1", "pid", "1");
    settings_ = std::make_unique<GrafanaSettings>(GrafanaSettings{
        .options = [this] { return options_; },
        .redis = access,
        .registry = std::make_shared<metrics::MetricsRegistry>(access.key("stats")),
        .depot_ids = {},
        .pool = pool_.get_executor()});
    options_.internal_url = "http://admin:s3cret@127.0.0.1:" + std::to_string(stand_in_.port());
    options_.data_source_url = "https://cs.example.org:4447";
  }
  void TearDown() override {
    pool_.join();
    PrefixedRedisTest::TearDown();
  }

  // Runs the operation on the loop, which also serves the stand-in, until it is done.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(
        loop_,
        [&]() -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(operation);
            } else {
              result.emplace(co_await std::move(operation));
            }
          } catch (...) {
            failure = std::current_exception();
          }
          done = true;
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) loop_.run_for(std::chrono::milliseconds(10));
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("the operation did not end");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  asio::io_context loop_;
  asio::thread_pool pool_{1};
  testing::GrafanaStandIn stand_in_{loop_};
  GrafanaOptions options_;
  std::unique_ptr<GrafanaSettings> settings_;
};

TEST_F(GrafanaApiTest, TheDashboardUserIsCreatedThenGivenNewPasswords) {
  const auto [login, password] = run(create_dashboard_user(*settings_));
  EXPECT_EQ(login, "kelmdashboard");
  ASSERT_EQ(stand_in_.users().size(), 1u);
  EXPECT_EQ(stand_in_.users()[0].password, password);
  const auto second = run(create_dashboard_user(*settings_));
  EXPECT_NE(second.second, password);
  ASSERT_EQ(stand_in_.users().size(), 1u);
  EXPECT_EQ(stand_in_.users()[0].password, second.second);
  const auto requests = stand_in_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/users/lookup?loginOrEmail=kelmdashboard");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Basic YWRtaW46czNjcmV0");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /api/admin/users");
  EXPECT_EQ(requests[3].method + " " + requests[3].target, "PUT /api/admin/users/1/password");

  options_.internal_url = "http://admin@127.0.0.1:" + std::to_string(redis::testing::free_port());
  try {
    run(create_dashboard_user(*settings_));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to connect to grafana api 'http://127.0.0.1:"));
  }
}

TEST_F(GrafanaApiTest, TheDataSourceAndDashboardAreInstalled) {
  run(create_grafana_datasource(*settings_));
  auto sources = stand_in_.datasources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources.begin()->second.as_map().at("url").as_string(), "https://cs.example.org:4447/metrics/grafana/");
  const auto dashboards = stand_in_.dashboards();
  ASSERT_EQ(dashboards.count("vozarerid_main"), 1u);
  EXPECT_EQ(dashboards.at("vozarerid_main").as_map().at("panels").as_list().size(), 23u);

  // Again: the record is updated by its id, the dashboard overwritten.
  options_.data_source_url = "https://other.example.org:4447";
  run(create_grafana_datasource(*settings_));
  sources = stand_in_.datasources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources.begin()->second.as_map().at("url").as_string(), "https://other.example.org:4447/metrics/grafana/");
  auto requests = stand_in_.requests();
  EXPECT_EQ(requests[requests.size() - 2].method + " " + requests[requests.size() - 2].target,
            "PUT /api/datasources/" + std::to_string(sources.begin()->first));

  // A refused update leaves the dashboard alone.
  kelm::testing::LogCapture log("vozarerid.grafana");
  stand_in_.set_datasource_status(500);
  const std::size_t before = stand_in_.requests().size();
  run(create_grafana_datasource(*settings_));
  requests = stand_in_.requests();
  EXPECT_EQ(requests.size(), before + 2);
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, R"(Failed to create grafana datasource: 500 - {"message":"refused"})"));
}

}  // namespace
}  // namespace vozarerid::grafana
