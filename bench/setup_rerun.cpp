// `vozarerid setup --non-interactive` on an installation that needs nothing (a first run made it),
// beside the outside programs looking at the same state: a `mariadb` login with SHOW TABLES,
// `redis-cli PING` and `openssl verify` of the server certificate, in one run. Prints both times
// and the ratio (aim: ours at most 5x the outside programs together, a ratio of at least 0.2).
//
// The installation lies below a temporary fixed-path root; the steps that would change the machine
// itself (users, groups, limits, systemd, directories and rights, Samba, sudoers, DHCP) are left
// out. Needs the test services (VOZARERID_MYSQL_INTERNAL_URL, VOZARERID_REDIS_INTERNAL_URL) and
// runs the `vozarerid` of this build.

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/settings.hpp"
#include "server/backend/mysql/statement.hpp"
#include "tests/setup_skips.hpp"

namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class SetupInstallation {
 public:
  SetupInstallation() {
    redis_url_ = env_or_empty("VOZARERID_REDIS_INTERNAL_URL");
    const std::string mysql_url = env_or_empty("VOZARERID_MYSQL_INTERNAL_URL");
    if (redis_url_.empty() || mysql_url.empty()) {
      failure_ = "VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL must be set (scripts/test-services)";
      return;
    }
    vozarerid::backend::mysql::apply_mysql_url(settings_, mysql_url);
    settings_.database = "bench_setup_rerun_" + std::to_string(::getpid());
    database_url_ = mysql_url.substr(0, mysql_url.rfind('/') + 1) + settings_.database;
    prefix_ = "bench-setup-rerun-" + std::to_string(::getpid());
    binary_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "vozarerid";
    const fs::path root = dir_.path();
    for (const char* dir : {"etc/kelm/ssl", "etc/ssl/certs", "usr/local/share/ca-certificates"}) {
      fs::create_directories(root / dir);
    }
    kelm::testing::write_file(root / "etc/kelm/kelm.conf",
                              "[host]\nid = \"cs.bench.local\"\nserver-role = \"configserver\"\n", 0600);
    kelm::testing::write_file(root / "etc/kelm/vozarerid.conf", "", 0600);
    kelm::testing::write_file(root / "etc/kelm/acl.conf", ".*: sys_group(kelmadmin)\n");
    for (const char* release : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (fs::exists(release)) {
        kelm::testing::write_file(root / "etc/os-release", kelm::testing::read_file(release));
        break;
      }
    }
    if (auto error = setup()) failure_ = "first setup run: " + *error;
  }
  ~SetupInstallation() {
    try {
      vozarerid::backend::mysql::MySQLConnection mysql(settings_);
      mysql.connect(false);
      auto scope = mysql.session();
      scope->execute("DROP DATABASE IF EXISTS " + vozarerid::backend::mysql::quote_identifier(settings_.database));
      scope.close();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Failed to drop %s: %s\n", settings_.database.c_str(), error.what());
    }
  }

  const std::optional<std::string>& failure() const { return failure_; }

  std::optional<std::string> setup() const {
    const fs::path root = dir_.path();
    const std::string ssl = (root / "etc/kelm/ssl").string();
    std::vector<std::string> args = {binary_.string(), "setup", "--non-interactive", "--log-level-stderr", "3"};
    const auto skips = vozarerid::e2e::skip_setup_args({"grafana"});
    args.insert(args.end(), skips.begin(), skips.end());
    args.insert(args.end(), {"--redis-internal-url", redis_url_, "--redis-prefix", prefix_, "--mysql-internal-url",
                             database_url_, "--acl-file", (root / "etc/kelm/acl.conf").string(), "--extension-config-dir",
                             (root / "etc/kelm/extend.d").string(), "--ssl-ca-cert", ssl + "/kelm-ca-cert.pem",
                             "--ssl-ca-key", ssl + "/kelm-ca-key.pem", "--ssl-server-cert", ssl + "/vozarerid-cert.pem",
                             "--ssl-server-key", ssl + "/vozarerid-key.pem"});
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_FIXED_PATH_ROOT"] = root.string();
    return run(std::move(args), std::move(env));
  }

  // The outside programs on the same state.
  std::optional<std::string> outside() const {
    const std::string ssl = (dir_.path() / "etc/kelm/ssl").string();
    const auto redis_port = redis_url_.substr(redis_url_.rfind(':') + 1, redis_url_.rfind('/') - redis_url_.rfind(':') - 1);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"mariadb", "--no-defaults", "-h", settings_.address, "-P", std::to_string(settings_.port),
              "-u" + settings_.username, "-p" + settings_.password, settings_.database, "-e", "SHOW TABLES"},
             {"redis-cli", "-p", redis_port, "PING"},
             {"openssl", "verify", "-CAfile", ssl + "/kelm-ca-cert.pem", ssl + "/vozarerid-cert.pem"}}) {
      if (auto error = run(cmd, std::nullopt)) return error;
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> run(std::vector<std::string> args, std::optional<kelm::system::Environment> env) {
    kelm::system::ProcessOptions options;
    options.args = std::move(args);
    if (env) options.env = std::move(*env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    const auto output = process.communicate({}, kelm::system::Seconds(600));
    if (output.exit_code == 0) return std::nullopt;
    return fmt::format("exit code {}: {}{}", output.exit_code, output.standard_output, output.standard_error);
  }

  kelm::testing::TempDir dir_;
  std::string redis_url_;
  std::string database_url_;
  std::string prefix_;
  vozarerid::backend::mysql::MySQLSettings settings_;
  fs::path binary_;
  std::optional<std::string> failure_;
};

SetupInstallation& installation() {
  static SetupInstallation instance;
  return instance;
}

void BM_SetupRerun(benchmark::State& state) {
  if (installation().failure()) {
    state.SkipWithError(installation().failure()->c_str());
    return;
  }
  for (auto _ : state) {
    if (auto error = installation().setup()) {
      state.SkipWithError(error->c_str());
      return;
    }
  }
}
BENCHMARK(BM_SetupRerun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OutsidePrograms(benchmark::State& state) {
  if (installation().failure()) {
    state.SkipWithError(installation().failure()->c_str());
    return;
  }
  for (auto _ : state) {
    if (auto error = installation().outside()) {
      state.SkipWithError(error->c_str());
      return;
    }
  }
}
BENCHMARK(BM_OutsidePrograms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("setup rerun vs. mariadb + redis-cli + openssl", "BM_SetupRerun", "BM_OutsidePrograms", 0.2);
  reporter.run_rounds();
  benchmark::Shutdown();
  return 0;
}
