#pragma once
// The daemon of this build for the benchmarks that measure it from outside: a configuration
// server with one worker on a loopback port, a certificate authority, a Redis prefix and a
// database of its own (dropped at the end), started with "--check-running false" so that other
// daemons on the machine neither stop it nor are stopped by it. An administrator "benchadmin"
// logs in with Basic credentials.

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_mysql.hpp"
#include "bench/local_server.hpp"
#include "bench/server_layout.hpp"
#include "common/crypto/password_hash.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "common/ssl/issuing.hpp"
#include "tests/setup_skips.hpp"

namespace vozarerid::bench {

inline constexpr const char* kBenchAdmin = "benchadmin";
inline constexpr const char* kBenchAdminPassword = "bench-admin-secret";

class BenchDaemon {
 public:
  // `name` names the database and the Redis prefix (the process id is added); `prepare` fills the
  // database before the daemon starts; `options` are added to the daemon's command line and
  // `environment` to its environment (say VOZARERID_FIXED_PATH_ROOT). Not ready() when the test
  // services are not configured, or when the daemon ended or did not answer.
  explicit BenchDaemon(const std::string& name,
                       const std::function<void(backend::mysql::MySQLSettings&)>& prepare = {},
                       const std::vector<std::string>& options = {},
                       const kelm::system::Environment& environment = {}) {
    redis_url_ = env_or_empty("VOZARERID_REDIS_INTERNAL_URL");
    const std::string mysql_base = env_or_empty("VOZARERID_MYSQL_INTERNAL_URL");
    if (redis_url_.empty() || mysql_base.empty()) {
      failure_ = "VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL must be set (scripts/test-services)";
      return;
    }
    database_ = make_bench_database(fmt::format("{}_{}", name, ::getpid()));
    prefix_ = fmt::format("{}-{}", name, ::getpid());
    // The backend calls of this process (the administrator's row, `prepare`) reach the daemon's
    // Redis under its prefix: writes clear the RPC cache there. Left at the defaults, the process
    // would wait for ever on a server at redis://localhost.
    {
      redis::RedisSettings settings = *redis::redis_settings();
      settings.internal_url = redis_url_;
      settings.prefix = prefix_;
      redis::set_redis_settings(std::move(settings));
    }
    {
      auto backend = make_bench_backend(*database_);
      (void)backend->registry().call(backend::acl::CallContext::internal(), "user_insertObject",
                                     {kelm::types::Value(kelm::types::Map{
                                         {"type", "User"},
                                         {"id", kBenchAdmin},
                                         {"passwordHash", kelm::crypto::create_password_hash(kBenchAdminPassword)},
                                         {"groups", kelm::types::List{"kelmadmin"}}})});
    }
    if (prepare) prepare(*database_);

    const auto ca = kelm::testing::make_test_ca("bench CA");
    auto issued = kelm::ssl::create_server_cert(kelm::types::Map{{"CN", "localhost"}}, 1, {"127.0.0.1"}, {"localhost"},
                                          ca.key.get(), ca.cert.get(), nullptr, 2048);
    kelm::testing::write_file(key_file(), kelm::ssl::as_pem(issued.key.get()));
    kelm::testing::write_file(cert_file(), kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(ca_file(), ca.pem());
    kelm::testing::write_file(dir_ / "acl.conf", ".* : sys_group(kelmadmin)\n");
    kelm::testing::write_file(dir_ / "kelm.conf",
                              "[host]\nid = \"cs.bench.local\"\nkey = \"fedcba9876543210fedcba9876543210\"\n"
                              "server-role = \"configserver\"\n");
    kelm::testing::write_file(dir_ / "vozarerid.conf", "workers = 1\n");
    std::filesystem::permissions(dir_ / "kelm.conf", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(dir_ / "vozarerid.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    port_ = free_port();
    kelm::system::ProcessOptions process;
    process.args = {
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "vozarerid").string(),
        "--log-mode", "local", "--log-level-stderr", "1", "--run-as-user", "", "--node-name", "bench", "--interface",
        "127.0.0.1", "--port", std::to_string(port_), "--redis-internal-url", redis_url_, "--redis-prefix", prefix_,
        "--ssl-ca-cert", ca_file(), "--ssl-server-cert", cert_file(), "--ssl-server-key", key_file(),
        "--ssl-server-key-passphrase", "", "--ssl-ciphers", kBenchTlsCiphers, "--mysql-internal-url",
        mysql_base.substr(0, mysql_base.rfind('/') + 1) + database_->database, "--acl-file",
        (dir_ / "acl.conf").string(), "--extension-config-dir", (dir_ / "extend.d").string(), "--check-running",
        "false"};
    const auto skips = vozarerid::e2e::skip_setup_args({"ssl"});
    process.args.insert(process.args.begin() + 1, skips.begin(), skips.end());
    process.args.insert(process.args.end(), options.begin(), options.end());
    kelm::system::Environment env;
    for (const auto& [variable, value] : kelm::system::current_environment()) {
      if (!variable.starts_with("VOZARERID_")) env[variable] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_ / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_ / "kelm.conf").string();
    for (const auto& [variable, value] : environment) env[variable] = value;
    process.env = std::move(env);
    process.stdin_mode = kelm::system::Stdio::null;
    process.stdout_mode = kelm::system::Stdio::null;
    // The daemon on the servers' processors, this program (its clients) on the clients'.
    ServerLayout::get().start_server([&] { process_.emplace(std::move(process)); });
    const auto ended = [this] {
      const auto code = process_->poll();
      if (code) failure_ = fmt::format("the daemon ended with exit code {} before it answered", *code);
      return code.has_value();
    };
    // A daemon on busy processors may take longer than a quiet machine's few seconds to listen.
    if (!wait_for_port(port_, [&ended] { return !ended(); }, 60)) {
      if (failure_.empty()) failure_ = "the daemon did not open its port";
      return;
    }
    // The worker answers once its backend is built; the manager's port is open before that.
    for (int attempt = 0; attempt < 240; ++attempt) {
      if (ended()) return;
      const auto answer = kelm::system::execute(
          {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", ca_file(), "-u",
           fmt::format("{}:{}", kBenchAdmin, kBenchAdminPassword), "-H", "Content-Type: application/json", "-d",
           R"({"id":1,"method":"backend_getInterface","params":[]})", url() + "/rpc"},
          kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(10));
      if (answer.standard_output == "200") {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    failure_ = "the daemon did not answer";
  }

  ~BenchDaemon() {
    if (process_ && !process_->poll()) {
      process_->send_signal(SIGTERM);
      process_->wait_for(kelm::system::Seconds(30));
    }
    if (!prefix_.empty()) {
      try {
        redis::RedisSettings settings;
        settings.internal_url = redis_url_;
        settings.prefix = prefix_;
        auto client = redis::RedisAccess(settings).client();
        redis::delete_recursively(client, prefix_);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed to delete the Redis keys under %s: %s\n", prefix_.c_str(), error.what());
      }
    }
    drop_bench_database(database_.get());
  }

  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  bool ready() const { return ready_; }
  // Why the daemon is not ready.
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("https://localhost:{}", port_); }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const backend::mysql::MySQLSettings& database() const { return *database_; }
  // The daemon's Redis server and key prefix.
  const std::string& redis_url() const { return redis_url_; }
  const std::string& redis_prefix() const { return prefix_; }
  pid_t manager_pid() const { return process_ ? process_->pid() : 0; }

  // The session cookie ("<name>=<value>") that a login of the administrator gets with
  // `user_agent` (without one the daemon keeps no session).
  std::string log_in(const std::string& user_agent) const {
    const auto output = kelm::system::execute(
        {"curl", "-sS", "-D", "-", "-o", "/dev/null", "--cacert", ca_file(), "-A", user_agent, "-u",
         fmt::format("{}:{}", kBenchAdmin, kBenchAdminPassword), "-H", "Content-Type: application/json", "-d",
         R"({"id":1,"method":"backend_getInterface","params":[]})", url() + "/rpc"},
        kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(30));
    std::istringstream head(output.standard_output);
    for (std::string line; std::getline(head, line);) {
      if (line.size() < 11 || strncasecmp(line.c_str(), "set-cookie:", 11) != 0) continue;
      const auto start = line.find_first_not_of(' ', 11);
      return line.substr(start, line.find(';') - start);
    }
    throw std::runtime_error("the login set no session cookie");
  }

  // The worker's process: the manager's one child.
  pid_t worker_pid() const {
    const auto output = kelm::system::execute({"pgrep", "-P", std::to_string(manager_pid())},
                                              kelm::system::AllowedExitCodes{0, 1});
    std::istringstream in(output.standard_output);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  static std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  }

  // First: the test servers stay on the servers' processors until the daemon has gone.
  ServerPlacement placement_;
  kelm::testing::TempDir dir_;
  std::string redis_url_;
  std::string prefix_;
  std::unique_ptr<backend::mysql::MySQLSettings> database_;
  std::uint16_t port_ = 0;
  std::optional<kelm::system::Popen> process_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace vozarerid::bench
