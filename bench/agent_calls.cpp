// hostControl_kelmclientdRpc in direct mode to 200 client agents on loopback (stand-ins of
// tests/agent_stand_in.hpp, each on a port of its own, found through the clients' port config
// states), beside `curl --parallel --parallel-max 200` posting the same JSON-RPC request with the
// same credentials to the same agents, in the same run. Needs the database server of
// VOZARERID_MYSQL_INTERNAL_URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "tests/agent_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Value;

// The number also stands as plain text in curl's --parallel-max and in the benchmark names, so a
// change here has to be repeated there.
constexpr int kAgents = 200;
constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef";

// Index 7 gives "agent-007.example.org". The shared "agent-" start is what the pattern "agent-*"
// in the measured call selects.
std::string client_id(int index) { return fmt::format("agent-{:03}.example.org", index); }

// State shared by both benchmarks. ports[i] belongs to client_id(i), and `database` stays null
// when no test database could be made.
struct Fixture {
  fs::path dir;
  std::unique_ptr<vozarerid::backend::mysql::MySQLSettings> database;
  std::unique_ptr<vozarerid::testing::AgentServers> agents;
  std::vector<std::uint16_t> ports;
  std::string request_body;
};

// Built on the first call and kept for the process, so both benchmarks reach the same agents.
// main() calls it once more to take the parts down.
Fixture& fixture() {
  static Fixture made = [] {
    Fixture f;
    f.dir = fs::temp_directory_path() / fmt::format("bench-agent-calls-{}", ::getpid());
    fs::create_directories(f.dir);
    kelm::system::execute({std::string(VOZARERID_SOURCE_DIR) + "/scripts/make-certs", (f.dir / "ssl").string(), "localhost"});
    f.agents = std::make_unique<vozarerid::testing::AgentServers>((f.dir / "ssl/server-key.pem").string(),
                                                                  (f.dir / "ssl/server-cert.pem").string(),
                                                                  std::make_shared<vozarerid::testing::AgentRecord>());
    // The agents start before the database is filled, because their ports are known only then and
    // go into the config states below.
    for (int i = 0; i < kAgents; ++i) f.ports.push_back(f.agents->add(client_id(i), std::string(kHostKey)));
    f.database = vozarerid::bench::make_bench_database(fmt::format("bench_agent_calls_{}", ::getpid()));
    // host_control_rpc tests this null pointer and skips itself.
    if (!f.database) return f;
    vozarerid::backend::mysql::MySQLConnection mysql(*f.database);
    mysql.connect(false);
    auto scope = mysql.session();
    scope->execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelmclientd.control_server.port', 'UnicodeConfig')");
    for (int i = 0; i < kAgents; ++i) {
      scope->execute(
          "INSERT INTO `HOST` (`hostId`, `type`, `ipAddress`, `kelmHostKey`, `created`, `lastSeen`) VALUES "
          "(:id, 'KelmClient', '127.0.0.1', :key, NOW(), NOW())",
          {{"id", client_id(i)}, {"key", std::string(kHostKey)}});
      // The value is stored as a JSON list with one number: port 40123 becomes "[40123]". This is
      // how the backend learns a separate port for each client.
      scope->execute(
          "INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
          "('kelmclientd.control_server.port', :id, :values)",
          {{"id", client_id(i)}, {"values", fmt::format("[{}]", f.ports[static_cast<std::size_t>(i)])}});
    }
    scope.close();
    // What the service client posts for the call (its id aside).
    f.request_body = R"({"jsonrpc":"2.0","id":1,"method":"uptime","params":[]})";
    return f;
  }();
  return made;
}

// Calls the method on a backend inside this process, so the time covers finding the clients and
// ports and calling the agents, but no HTTP request to a daemon.
void host_control_rpc(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.database) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  vozarerid::backend::mysql::MySQLConnection mysql(*f.database);
  mysql.connect(true);
  vozarerid::backend::rpc::testing::TestBackend backend(mysql);
  // The host, config and config state methods are registered beside the host control group,
  // because the call has to resolve clients and their port states.
  for (auto* group : {&vozarerid::backend::rpc::register_host_methods, &vozarerid::backend::rpc::register_config_methods,
                      &vozarerid::backend::rpc::register_config_state_methods,
                      vozarerid::backend::hostcontrol::kHostControlGroup.register_methods}) {
    group(backend, backend.registry());
  }
  boost::asio::thread_pool pool(4);
  backend.registry().set_executor(pool.get_executor());
  auto holder = std::make_shared<vozarerid::backend::hostcontrol::HostControlSettingsHolder>(f.dir / "hostcontrol.conf");
  vozarerid::backend::hostcontrol::HostControlSettings settings;
  settings.use_messagebus = vozarerid::backend::hostcontrol::MessagebusMode::direct;
  holder->set(settings);
  backend.services.host_control = holder;
  for (auto _ : state) {
    const Value result = backend.call("hostControl_kelmclientdRpc", {"uptime", Value(), "agent-*"});
    std::size_t answered = 0;
    // An agent counts as answered when its entry has a null error. With 199 such entries the
    // benchmark ends with an error, so failed calls can't pass for a fast run.
    for (const auto& [id, entry] : result.as_map()) answered += entry.as_map().at("error").is_null() ? 1 : 0;
    if (answered != kAgents) {
      state.SkipWithError(fmt::format("{} of {} agents answered: {}", answered, kAgents,
                                      kelm::types::json_encode(result).substr(0, 400)).c_str());
      break;
    }
  }
  // Waits for work still queued on the pool before the backend and its connection go out of scope.
  pool.join();
  // Items are agent calls, not iterations: 3 iterations count as 600.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAgents);
}

// One curl process makes all the transfers, and its start is part of the time. --fail turns HTTP
// errors into a failing exit code, and -k accepts the certificate made for the fixture.
void curl_parallel(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> args{"curl", "-sS", "-k", "--parallel", "--parallel-max", "200", "--fail",
                                "-u", fmt::format(":{}", kHostKey), "-H", "Content-Type: application/json",
                                "--data-binary", f.request_body};
  // An -o covers a single URL, so each address brings its own.
  for (const std::uint16_t port : f.ports) {
    args.push_back(fmt::format("https://127.0.0.1:{}/kelmclientd", port));
    args.push_back("-o");
    args.push_back("/dev/null");
  }
  for (auto _ : state) kelm::system::execute(args);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kAgents);
}

}  // namespace

int main(int argc, char** argv) {
  // The names must equal the strings given to compare() below. Real time is used because the work
  // happens on other threads and, for curl, in another process, which this thread's CPU time would
  // miss.
  benchmark::RegisterBenchmark("agent_calls/hostControl_kelmclientdRpc, 200 agents", host_control_rpc)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("agent_calls/curl --parallel-max 200", curl_parallel)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("agent calls", "agent_calls/hostControl_kelmclientdRpc, 200 agents",
                   "agent_calls/curl --parallel-max 200", 0.5);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  Fixture& f = fixture();
  // The agents stop before the folder with their key and certificate is removed. An error while
  // removing it is ignored and leaves the result unchanged.
  f.agents.reset();
  vozarerid::bench::drop_bench_database(f.database.get());
  std::error_code ignored;
  fs::remove_all(f.dir, ignored);
  return result;
}
