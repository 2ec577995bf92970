// The sub-commands get-config, set-config and log-viewer of the built executable: the JSON of the
// options, the rewrite of the configuration file with its failures and the reload of a running
// manager, and the log viewer following the node's log stream until interrupted.
#include "tests/daemon_fixture.hpp"

#include <signal.h>

#include <iterator>
#include <source_location>

#include "common/config/vozarerid_config.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/logging/record.hpp"
#include "server/logging/log_record_map.hpp"

namespace {

using vozarerid::e2e::DaemonTest;
using vozarerid::e2e::StderrLog;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfigCommandsTest : public DaemonTest {
 protected:
  fs::path config_file() const { return dir_.path() / "vozarerid.conf"; }
  // The configuration files on the command line: set-config reads the options without the
  // environment.
  std::vector<std::string> files() const {
    return {"-c", config_file().string(), "--kelm-config", (dir_.path() / "kelm.conf").string()};
  }
  kelm::system::ProcessOutput set_config(const std::vector<std::string>& args) {
    std::vector<std::string> words = files();
    words.push_back("set-config");
    words.insert(words.end(), args.begin(), args.end());
    return run(words);
  }
  std::string file_text() const {
    std::ifstream in(config_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The log viewer of this test's stream, its standard output collected.
  void start_viewer(const std::vector<std::string>& args) {
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), "log-viewer", "--node-name", "e2e", "--redis-internal-url", redis_url_,
                    "--redis-prefix", prefix_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = environment();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    viewer_.emplace(std::move(options));
    viewer_out_.start(viewer_->stdout_fd());
    viewer_err_.start(viewer_->stderr_fd());
  }
  bool wait_for_viewer(const std::string& text, std::chrono::seconds timeout = 40s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (viewer_out_.text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Adds a record of the logger "vozarerid.test" to the stream, as a process in log mode redis does.
  void add_record(const std::string& message, const std::string& client_address, int level = kelm::logging::WARNING) {
    kelm::logging::LogRecord record =
        kelm::logging::make_record("vozarerid.test", level, std::source_location::current(), message);
    record.context.insert_or_assign("client_address", client_address);
    record.contextstring = client_address;
    const std::string encoded = kelm::utils::msgpack_encode(
        kelm::types::Value(vozarerid::logging::log_record_to_dict(record, 5000, false)));
    auto client = vozarerid::redis::RedisAccess(settings()).client();
    client.command("XADD", prefix_ + ":log:e2e", "*", "client_address", client_address, "record", encoded);
  }
  vozarerid::redis::RedisSettings settings() const {
    vozarerid::redis::RedisSettings settings;
    settings.internal_url = redis_url_;
    settings.prefix = prefix_;
    return settings;
  }
  // Ends the viewer as Ctrl-C does; its exit code.
  std::optional<int> interrupt_viewer() {
    viewer_->send_signal(SIGINT);
    const auto code = viewer_->wait_for(kelm::system::Seconds(30));
    viewer_out_.finish(10s);
    viewer_err_.finish(10s);
    return code;
  }
  void TearDown() override {
    if (viewer_ && !viewer_->poll()) {
      viewer_->kill();
      viewer_->wait();
    }
    DaemonTest::TearDown();
  }

  std::optional<kelm::system::Popen> viewer_;
  StderrLog viewer_out_;
  StderrLog viewer_err_;
};

TEST_F(ConfigCommandsTest, GetConfigPrintsSortedJsonWithTheSharedSecretsMasked) {
  std::ofstream(config_file()) << "workers = 2\nssl-ca-key-passphrase = ca-pass-1\nssl-server-key-passphrase = "
                                  "server-pass-1\nssl-ca-subject-cn = Zertifizierungsstelle M\xc3\xbcller\n"
                                  "database-encryption-keys = [key-one-1, key-two-2]\n"
                                  "mysql-internal-url = mysql://kelm:db-pass-1@127.0.0.1:3306/kelm\n";
  const auto output = run({"get-config"});
  ASSERT_EQ(output.exit_code, 0) << output.standard_error;
  const std::string& text = output.standard_output;
  const auto file = dir_.path() / "config.json";
  std::ofstream(file) << text;
  const auto parsed = kelm::system::execute({"python3", "-m", "json.tool", file.string()}, kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(parsed.exit_code, 0) << text;

  const kelm::types::Value json = kelm::types::json_decode(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.as_map()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const auto& map = json.as_map();
  EXPECT_EQ(map.at("action").as_string(), "get-config");
  EXPECT_EQ(map.at("config_file").as_string(), config_file().string());
  EXPECT_EQ(map.at("workers").as_int(), 2);
  EXPECT_EQ(map.at("ssl_ca_key_passphrase").as_string(), "***secret***");
  EXPECT_EQ(map.at("ssl_server_key_passphrase").as_string(), "server-pass-1");
  EXPECT_EQ(map.at("admin_password"), kelm::types::Value());
  EXPECT_EQ(map.at("database_encryption_keys"),
            kelm::types::Value(kelm::types::List{kelm::types::Value("***secret***"), kelm::types::Value("***secret***")}));
  EXPECT_EQ(map.at("mysql_internal_url").as_string(), "mysql://kelm:***secret***@127.0.0.1:3306/kelm");
  EXPECT_EQ(map.at("ssl_ca_subject_cn").as_string(), "Zertifizierungsstelle M\xc3\xbcller");
  EXPECT_THAT(text, HasSubstr("\"ssl_ca_subject_cn\": \"Zertifizierungsstelle M\\u00fcller\""));
  EXPECT_THAT(text, HasSubstr("\n  \"workers\": 2"));
  for (const char* secret : {"ca-pass-1", "key-one-1", "key-two-2", "db-pass-1"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
}

TEST_F(ConfigCommandsTest, SetConfigRewritesTheConfigurationFile) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error;
    std::string file;
  };
  const std::vector<Case> cases = {
      {{"--", "--Log-Level=6"}, 0, "", "workers = 1\nlog-level = 6\n"},
      // Unchanged values are written again, the line stays.
      {{"log-level = 6"}, 0, "", "workers = 1\nlog-level = 6\n"},
      {{}, 1, "No config options passed", "workers = 1\nlog-level = 6\n"},
      {{"log-level"}, 1, "Invalid option value pair: log-level", "workers = 1\nlog-level = 6\n"},
      {{"log-level=5", "no-such-option=1"}, 1, "Invalid option 'no_such_option'", "workers = 1\nlog-level = 6\n"},
      {{"log-level=11"}, 2, "argument --log-level: invalid choice: 11", "workers = 1\nlog-level = 6\n"},
      {{"log-level=3", "log-level=5", "log-filter = client_address=10.1.1.1", "admin-networks = [10.10.10.0/24]"}, 0, "",
       "workers = 1\nlog-level = 5\nlog-filter = client_address=10.1.1.1\nadmin-networks = [10.10.10.0/24, 127.0.0.1/32]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto output = set_config(c.args);
    EXPECT_EQ(output.exit_code, c.exit_code) << output.standard_error;
    EXPECT_EQ(output.standard_output, "");
    if (!c.error.empty()) EXPECT_THAT(output.standard_error, HasSubstr(c.error));
    EXPECT_EQ(file_text(), c.file);
  }
}

// The manager reloads when a value changed and only then; the viewer shows the manager's records.
TEST_F(ConfigCommandsTest, SetConfigReloadsTheRunningManagerAndTheViewerShowsIt) {
  start_daemon({"--log-mode", "redis"});
  ASSERT_TRUE(wait_for_workers()) << log();
  start_viewer({"--log-level-stderr", "6", "--log-format-stderr", "%(message)s"});
  // The viewer shows only records written after it started: the reload is repeated until one shows.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t workers = workers_;
  while (!wait_for_viewer("New Worker(id='e2e:", 2s) && std::chrono::steady_clock::now() < deadline) {
    const auto output = set_config({"workers=" + std::to_string(++workers), "--on-change", "reload"});
    ASSERT_EQ(output.exit_code, 0) << output.standard_error;
  }
  EXPECT_THAT(viewer_out_.text(), HasSubstr("New Worker(id='e2e:"));
  EXPECT_EQ(file_text(), fmt::format("workers = {}\n", workers));
  ASSERT_TRUE(wait_for_log(fmt::format("New Worker(id='e2e:{}'", workers)));

  const std::size_t reloads = count_in_log("Sending SIGHUP to Worker(");
  const auto unchanged = set_config({"workers=" + std::to_string(workers), "--on-change", "reload"});
  EXPECT_EQ(unchanged.exit_code, 0) << unchanged.standard_error;
  const auto without = set_config({"workers=" + std::to_string(workers + 1)});
  EXPECT_EQ(without.exit_code, 0) << without.standard_error;
  // A reload the manager received would show within the time another command takes.
  EXPECT_EQ(run({"get-config"}).exit_code, 0);
  EXPECT_EQ(count_in_log("Sending SIGHUP to Worker("), reloads) << log();
  EXPECT_EQ(interrupt_viewer(), 0) << viewer_err_.text();
}

TEST_F(ConfigCommandsTest, LogViewerFollowsTheStreamWithItsFilter) {
  add_record("written before the viewer", "10.1.1.1");
  start_viewer({"--log-filter", "client_address=10.1.1.1,10.1.1.2", "--log-format-stderr",
                "[%(kelmlevel)d] %(message)s"});
  // Probes until the viewer reads.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!wait_for_viewer("probe", 1s) && std::chrono::steady_clock::now() < deadline) add_record("probe", "10.1.1.1");
  ASSERT_TRUE(wait_for_viewer("probe", 1s)) << viewer_err_.text();
  add_record("from the second client", "10.1.1.2");
  add_record("from another client", "10.9.9.9");
  add_record("without a client", "");
  add_record("too verbose", "10.1.1.1", kelm::logging::INFO);
  add_record("last", "10.1.1.1");
  ASSERT_TRUE(wait_for_viewer("last")) << viewer_out_.text();
  EXPECT_EQ(interrupt_viewer(), 0) << viewer_err_.text();
  const std::string shown = viewer_out_.text();
  EXPECT_THAT(shown, HasSubstr("[4] from the second client\n"));
  EXPECT_THAT(shown, HasSubstr("[4] last\n"));
  for (const char* hidden : {"written before the viewer", "from another client", "without a client", "too verbose"}) {
    EXPECT_THAT(shown, Not(HasSubstr(hidden)));
  }
  EXPECT_THAT(shown, Not(HasSubstr("\x1b[")));
}

}  // namespace

namespace {

// The shared library's lookup of the daemon's settings, running the built executable found on PATH.
TEST_F(ConfigCommandsTest, SettingsLookupOfTheSharedLibraryRunsGetConfig) {
  std::ofstream(config_file()) << "workers = 2\nssl-server-cert = /etc/kelm/ssl/cert.pem\n"
                                  "ssl-server-key = /etc/kelm/ssl/key.pem\nssl-server-key-passphrase = lookup-pass-1\n";
  const std::string path = binary_.parent_path().string() + ":" + vozarerid::e2e::env_or_empty("PATH");
  kelm::testing::ScopedEnv path_env("PATH", path);
  kelm::testing::ScopedEnv config_env("VOZARERID_CONFIG_FILE", config_file().string());
  kelm::testing::ScopedEnv kelm_env("VOZARERID_KELM_CONFIG", (dir_.path() / "kelm.conf").string());
  kelm::config::clear_vozarerid_config_cache();

  // A file the option parser rejects: the run fails and is not cached.
  std::ofstream(config_file(), std::ios::app) << "workers = many\n";
  const kelm::types::Map template_values{
      {"ssl_server_key", ""}, {"ssl_server_cert", ""}, {"ssl_server_key_passphrase", ""}, {"no_such_setting", "kept"}};
  EXPECT_EQ(kelm::config::get_vozarerid_config(&template_values), template_values);
  EXPECT_THROW(kelm::config::get_vozarerid_config(&template_values, false), std::exception);

  std::ofstream(config_file()) << "workers = 2\nssl-server-cert = /etc/kelm/ssl/cert.pem\n"
                                  "ssl-server-key = /etc/kelm/ssl/key.pem\nssl-server-key-passphrase = lookup-pass-1\n";
  const kelm::types::Map settings = kelm::config::get_vozarerid_config(&template_values, false);
  EXPECT_EQ(settings, (kelm::types::Map{{"ssl_server_key", "/etc/kelm/ssl/key.pem"},
                                        {"ssl_server_cert", "/etc/kelm/ssl/cert.pem"},
                                        {"ssl_server_key_passphrase", "lookup-pass-1"},
                                        {"no_such_setting", "kept"}}));
  // The passphrase is masked in log output from now on.
  EXPECT_EQ(kelm::logging::secret_filter().masked("key lookup-pass-1"), "key ***secret***");

  // Cached: a changed file no longer counts, and without a template every setting comes back.
  std::ofstream(config_file()) << "workers = 7\n";
  const kelm::types::Map all = kelm::config::get_vozarerid_config();
  EXPECT_EQ(all.at("workers").as_int(), 2);
  EXPECT_EQ(all.at("action").as_string(), "get-config");
  EXPECT_EQ(all.at("ssl_ca_key_passphrase").as_string(), "***secret***");
  kelm::config::clear_vozarerid_config_cache();
  EXPECT_EQ(kelm::config::get_vozarerid_config().at("workers").as_int(), 7);
  kelm::logging::secret_filter().remove_secrets({"lookup-pass-1"});
}

}  // namespace
