// One JSON-RPC call of a method that answers from memory (auditHardware_getConfig) by a client
// agent of a running daemon: through its bus client, the daemon's broker and a configuration-server
// worker (Messagebus::jsonrpc), beside the same call through ServiceClient::jsonrpc over HTTPS to
// the same daemon, in one run. The daemon is the built executable beside this program, started as
// configuration server with one worker on a database of its own. Prints calls per second and
// their ratio (aim: the bus at least half as fast as HTTPS); calls per second count real time.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_bus_jsonrpc
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_mysql.hpp"
#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/system/process.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/ssl/issuing.hpp"
#include "tests/setup_skips.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vozarerid;
using kelm::types::List;
using kelm::types::Map;

constexpr const char* kMethod = "auditHardware_getConfig";
constexpr const char* kClientKey = "0123456789abcdef0123456789abcdef";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The daemon and the client agent's connected client, for the whole program.
struct Daemon {
  Daemon() {
    redis_url = env_or_empty("VOZARERID_REDIS_INTERNAL_URL");
    database = bench::make_bench_database(fmt::format("bench_bus_jsonrpc_{}", ::getpid()));
    if (redis_url.empty() || !database) return;
    const auto ca = kelm::testing::make_test_ca("bench CA");
    auto issued = kelm::ssl::create_server_cert(Map{{"CN", "localhost"}}, 1, {"127.0.0.1"}, {"localhost"}, ca.key.get(),
                                          ca.cert.get(), nullptr, 2048);
    kelm::testing::write_file(dir / "key.pem", kelm::ssl::as_pem(issued.key.get()));
    kelm::testing::write_file(dir / "cert.pem", kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(dir / "ca.pem", ca.pem());
    kelm::testing::write_file(dir / "acl.conf", "auditHardware_.* : kelm_client\n.* : sys_group(kelmadmin); kelm_depotserver\n");
    kelm::testing::write_file(dir / "kelm.conf",
                              "[host]\nid = \"cs.bench.local\"\nkey = \"fedcba9876543210fedcba9876543210\"\n"
                              "server-role = \"configserver\"\n");
    kelm::testing::write_file(dir / "vozarerid.conf", "workers = 1\n");
    fs::permissions(dir / "kelm.conf", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "vozarerid.conf", fs::perms::owner_read | fs::perms::owner_write);

    const std::string base = env_or_empty("VOZARERID_MYSQL_INTERNAL_URL");
    const std::string mysql_url = base.substr(0, base.rfind('/') + 1) + database->database;
    port = bench::free_port();
    kelm::system::ProcessOptions options;
    options.args = {(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "vozarerid").string(),
                    "--log-mode", "local", "--log-level-stderr", "1", "--run-as-user", "", "--node-name", "bench",
                    "--interface", "127.0.0.1", "--port", std::to_string(port), "--redis-internal-url", redis_url,
                    "--redis-prefix", fmt::format("bench-bus-jsonrpc-{}", ::getpid()), "--ssl-ca-cert",
                    (dir / "ca.pem").string(), "--ssl-server-cert", (dir / "cert.pem").string(), "--ssl-server-key",
                    (dir / "key.pem").string(), "--ssl-server-key-passphrase", "", "--mysql-internal-url", mysql_url,
                    "--acl-file", (dir / "acl.conf").string(), "--extension-config-dir", (dir / "extend.d").string(),
                    "--check-running", "false"};
    const auto skips = vozarerid::e2e::skip_setup_args({"ssl"});
    options.args.insert(options.args.begin() + 1, skips.begin(), skips.end());
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir / "kelm.conf").string();
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    vozarerid::bench::ServerLayout::get().start_server([&] { process.emplace(std::move(options)); });
    bench::wait_for_port(static_cast<std::uint16_t>(port));

    kelm::client::ServiceClientOptions client_options;
    client_options.address = {fmt::format("https://localhost:{}", port)};
    client_options.username = bench::kBenchHostId;
    client_options.password = kClientKey;
    client_options.ca_cert_file = (dir / "ca.pem").string();
    client_options.maker_ca_cert_file = "/nonexistent/maker.pem";
    client_options.proxy_url = "";
    client = std::make_unique<kelm::client::ServiceClient>(std::move(client_options));
    // The workers may still be starting.
    for (int attempt = 0; attempt < 60; ++attempt) {
      try {
        client->connect();
        client->connect_messagebus();
        break;
      } catch (const std::exception& error) {
        if (attempt == 59) std::fprintf(stderr, "Failed to connect to the daemon: %s\n", error.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  }
  ~Daemon() {
    if (client) client->stop();
    if (process && !process->poll()) {
      process->send_signal(SIGTERM);
      process->wait_for(kelm::system::Seconds(30));
    }
    bench::drop_bench_database(database.get());
  }

  bool ready() const { return client && client->messagebus().connected(); }

  kelm::testing::TempDir dir;
  std::string redis_url;
  std::unique_ptr<backend::mysql::MySQLSettings> database;
  int port = 0;
  std::optional<kelm::system::Popen> process;
  std::unique_ptr<kelm::client::ServiceClient> client;
};

// Owned by main, which ends the daemon and the client's threads before the process exits: a
// static would be destroyed after the thread-locals and pools that its clean-up still uses.
Daemon* running_daemon = nullptr;

Daemon& daemon() { return *running_daemon; }

void BM_MessagebusJsonrpc(benchmark::State& state) {
  if (!daemon().ready()) {
    state.SkipWithError("set VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL (scripts/test-services)");
    return;
  }
  kelm::client::Messagebus& bus = daemon().client->messagebus();
  for (auto _ : state) benchmark::DoNotOptimize(bus.jsonrpc(kMethod, List{}));
  state.SetItemsProcessed(state.iterations());
}

void BM_ServiceClientJsonrpc(benchmark::State& state) {
  if (!daemon().ready()) {
    state.SkipWithError("set VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL (scripts/test-services)");
    return;
  }
  kelm::client::ServiceClient& client = *daemon().client;
  for (auto _ : state) benchmark::DoNotOptimize(client.jsonrpc(kMethod));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MessagebusJsonrpc)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceClientJsonrpc)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Daemon owned;
  running_daemon = &owned;
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("bus_jsonrpc", "BM_MessagebusJsonrpc", "BM_ServiceClientJsonrpc", 0.5);
  const int code = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  running_daemon = nullptr;
  return code;
}
