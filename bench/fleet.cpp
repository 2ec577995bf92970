// A fleet of agents against one daemon: how many agents two workers hold, and how they answer.
//
// The daemon of this build runs with 2 workers; it, its Redis server and its MariaDB server (both
// private to this program) are bound to the daemon's processors (--daemon-cores, by default the
// servers' processors of bench/server_layout.hpp); the simulated agents run on threads bound to
// other processors (--sim-cores, by default the clients' processors there), one event loop per
// processor. Each agent is a client host (created in bulk in the database before the
// run) that logs in with its id and host key, keeps one bus WebSocket open, writes a software
// inventory of three entries once its first bus connection is up (auditSoftware_updateObjects,
// then auditSoftwareOnClient_updateObjects) and asks for its config values (configState_getValues
// of its own id) every period ± 20 %, each call on a fresh TLS connection offering the agent's
// last TLS session (see bench/fleet_agents.hpp).
//
// The fleet grows in steps; each step starts the new agents at the ramp rate and prints:
//   held        bus connections up at the end of the step, of the agents;
//   goodput     agents fully up (bus connection and inventory) per second during the ramp;
//   config      p50 and p99 of the config calls made during the hold (a period and a quarter, so
//               that every agent calls about once; a call counts in the phase it started in, and
//               the hold's calls are all waited for), failed calls and the share of resumed TLS
//               sessions; and the p99 of the calls that agents already up made during the ramp;
//   storm       every bus connection dropped at once: seconds until all agents are back (a run
//               not all back by --storm-timeout counts as the worst in the median);
//   inventory   whether the database holds the three findings of every agent;
//   cpu         the daemon's processes, its Redis and MariaDB servers, and this simulator, in %
//               of one processor during the ramp and during the hold (the simulator's own limit
//               must never be taken for the daemon's), and how much of the time the daemon's
//               threads waited for a processor that others held (a shared machine shows there).
// The curve ends after the step whose config p99 passed 1 s or that did not hold every agent's
// bus connection. The whole curve runs --runs times (default 3), each on a fresh daemon and
// database; the summary gives the median of the runs with min..max and the machine's load.
//
// The daemon's caps per client address stand aside, for the simulator connects from one address
// where a real fleet comes from thousands: --max-connections-per-ip 0 and
// --messagebus-max-connections-per-address 0 switch the connection caps off, and
// --max-auth-failures 1000000 lifts the guard that also holds the logins in flight from one
// address to that number (at its default of 10, most first bus connections of a ramp were refused
// with 403 "Client '127.0.0.1' is blocked"). The daemon's open-files limit is this program's,
// raised to the hard limit before it starts.
//
//   bench_fleet --quick        steps 100 and 200, a 3 s period and 4 s holds: under 2 minutes
//   bench_fleet                steps 500,1000,2000,5000,10000, 60 s period, ramp 500 agents/s
// Options: --steps A,B,..  --ramp-rate AGENTS_PER_S  --period S  --hold S  --runs N
//          --daemon-cores LIST  --sim-cores LIST  --storm-timeout S
//          --perf-step N [--perf-out FILE]   perf record -g of the workers for 20 s in that step's hold
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/fleet_agents.hpp"
#include "bench/fleet_cpu.hpp"
#include "bench/fleet_servers.hpp"
#include "bench/ratio_reporter.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/session.hpp"

// g++ 12 with optimisation takes Asio's coroutine-frame allocator for a mismatched delete: a false
// positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using namespace vozarerid;
using bench::fleet::Clock;

std::string or_default(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

struct Options {
  std::vector<int> steps = {500, 1000, 2000, 5000, 10000};
  double ramp_rate = 500;
  double period = 60;
  std::optional<double> hold;
  int runs = 3;
  // The layout's processors (bench/server_layout.hpp) unless the options say otherwise.
  std::string daemon_cores = or_default(bench::ServerLayout::get().server_cpus(), "0-1");
  std::string sim_cores = or_default(bench::ServerLayout::get().client_cpus(), "2-3");
  double storm_timeout = 120;
  int perf_step = 0;
  std::string perf_out = "perf-fleet.data";
};

// The figures of one step of one run.
struct Step {
  int agents = 0;
  int held = 0;
  double goodput = 0;
  double bus_p50 = 0;  // seconds from connect to the broker's first message, during the ramp
  double bus_p99 = 0;
  double storm_bus_p99 = 0;  // the same during the storm
  double p50 = 0;
  double p99 = 0;
  double ramp_p99 = 0;  // config calls started during the ramp
  long calls = 0;
  long failed_calls = 0;
  double resumed = 0;  // share of the config calls whose TLS session was resumed
  std::optional<double> storm;  // seconds until all were back; none when they were not
  double storm_back = 0;        // share back when the storm's time ran out
  long inventory_rows = 0;
  // % of one processor during the ramp, and during the hold
  double daemon_cpu = 0;
  double servers_cpu = 0;
  double sim_cpu = 0;
  double hold_daemon_cpu = 0;
  double hold_servers_cpu = 0;
  double hold_sim_cpu = 0;
  // Seconds per second that the daemon's threads spent runnable but waiting for a processor
  // (summed over its threads), over the ramp and the hold: above a few %, the machine was busy.
  double daemon_wait = 0;
  long bus_failures = 0;
  long bus_lost = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "bench_fleet: %s (see the head comment of bench/fleet.cpp)\n", problem.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      options.steps = {100, 200};
      options.period = 3;
      options.hold = 4;
    } else if (arg == "--steps") {
      options.steps.clear();
      std::istringstream in(value());
      for (std::string part; std::getline(in, part, ',');) options.steps.push_back(std::stoi(part));
    } else if (arg == "--ramp-rate") {
      options.ramp_rate = std::stod(value());
    } else if (arg == "--period") {
      options.period = std::stod(value());
    } else if (arg == "--hold") {
      options.hold = std::stod(value());
    } else if (arg == "--runs") {
      options.runs = std::stoi(value());
    } else if (arg == "--daemon-cores") {
      options.daemon_cores = value();
    } else if (arg == "--sim-cores") {
      options.sim_cores = value();
    } else if (arg == "--storm-timeout") {
      options.storm_timeout = std::stod(value());
    } else if (arg == "--perf-step") {
      options.perf_step = std::stoi(value());
    } else if (arg == "--perf-out") {
      options.perf_out = value();
    } else {
      usage("unknown option " + arg);
    }
  }
  if (options.steps.empty() || !std::is_sorted(options.steps.begin(), options.steps.end()) || options.runs < 1 ||
      options.ramp_rate <= 0 || options.period <= 0) {
    usage("steps must rise, and runs, ramp rate and period be positive");
  }
  return options;
}

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The client hosts of the fleet, written in one statement per thousand.
void create_hosts(backend::mysql::MySQLSettings& settings, int count) {
  backend::mysql::MySQLConnection mysql(settings);
  mysql.connect();
  auto scope = mysql.session();
  for (int first = 0; first < count; first += 1000) {
    std::string sql =
        "INSERT INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`, `ipAddress`, `created`, `lastSeen`, "
        "`kelmHostKey`) VALUES ";
    for (int i = first; i < std::min(count, first + 1000); ++i) {
      if (i > first) sql += ',';
      sql += fmt::format("('{}', 'KelmClient', 'fleet agent', '02:00:00:{:02x}:{:02x}:{:02x}', '10.{}.{}.{}', NOW(), "
                         "NOW(), '{}')",
                         bench::fleet::agent_id(i), (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, (i >> 16) & 0xff,
                         (i >> 8) & 0xff, i & 0xff, bench::fleet::agent_key(i));
    }
    scope->execute(sql);
  }
  scope.close();
}

// The "Max open files" line of a process's limits.
std::string open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return line.substr(std::string("Max open files").size());
  }
  return "unknown";
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::vector<pid_t> worker_pids(pid_t manager) {
  std::vector<pid_t> workers;
  for (const pid_t pid : bench::process_tree(manager)) {
    if (pid != manager && bench::parent_pid(pid) == manager) workers.push_back(pid);
  }
  return workers;
}

// One run of the curve on a fresh daemon; the steps it reached.
std::vector<Step> run_curve(const Options& options, const bench::FleetServers& servers, int run) {
  const int largest = options.steps.back();
  // The daemon and what it starts run on the daemon's processors; this thread goes back to the
  // simulator's before the agents start.
  bench::pin_this_thread(options.daemon_cores);
  const fs::path acl = fs::path(VOZARERID_SOURCE_DIR) / "data" / "etc" / "backendManager" / "acl.conf";
  bench::BenchDaemon daemon(
      "bench_fleet", [largest](backend::mysql::MySQLSettings& settings) { create_hosts(settings, largest); },
      {"--workers", "2", "--max-connections-per-ip", "0", "--messagebus-max-connections-per-address", "0",
       "--max-auth-failures", "1000000", "--acl-file", acl.string()});
  bench::pin_this_thread(options.sim_cores);
  if (!daemon.ready()) throw std::runtime_error(daemon.failure());
  const std::vector<pid_t> workers = worker_pids(daemon.manager_pid());
  std::printf("run %d: daemon %d, workers", run, static_cast<int>(daemon.manager_pid()));
  for (const pid_t worker : workers) std::printf(" %d", static_cast<int>(worker));
  std::printf(", open files of a worker:%s\n", workers.empty() ? " none" : open_files_limit(workers.front()).c_str());
  std::fflush(stdout);

  backend::mysql::MySQLConnection mysql(daemon.database());
  mysql.connect();
  const auto inventory_rows = [&mysql] {
    auto scope = mysql.session();
    const long rows = scope->query_value("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `clientId` LIKE 'fleet-%'").as_int();
    scope.close();
    return rows;
  };

  bench::fleet::FleetSettings settings;
  settings.port = daemon.port();
  settings.period = options.period;
  cpu_set_t sim_set = bench::parse_cpu_list(options.sim_cores);
  bench::fleet::Fleet fleet(settings, CPU_COUNT(&sim_set));
  auto& stats = fleet.stats();
  const double hold = options.hold.value_or(options.period * 1.25);

  std::vector<Step> steps;
  for (const int agents : options.steps) {
    Step step;
    step.agents = agents;
    const int before = fleet.size();
    const long failures_before = stats.bus_failures;
    const long lost_before = stats.bus_lost;
    const long calls_before = stats.config_calls;
    const long failed_before = stats.config_failures;
    const long resumed_before = stats.resumed;
    // Processor seconds of the daemon's tree, its servers and the simulator.
    const auto cpu_now = [&] {
      return std::array<double, 3>{
          bench::tree_cpu_seconds(daemon.manager_pid()),
          bench::process_cpu_seconds(servers.redis_pid()) + bench::process_cpu_seconds(servers.mysql_pid()),
          bench::process_cpu_seconds(::getpid())};
    };
    const auto ramp_cpu = cpu_now();
    const double wait_before = bench::tree_wait_seconds(daemon.manager_pid());
    const auto start = Clock::now();
    (void)stats.take_bus_latencies();
    (void)stats.take_failures();

    // The ramp: the new agents at the ramp rate, then until all are up or none came up for 30 s.
    fleet.grow_to(agents, options.ramp_rate);
    int last_count = stats.fully_up;
    auto last_progress = Clock::now();
    while (stats.fully_up < agents && Clock::now() - last_progress < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (stats.fully_up != last_count) {
        last_count = stats.fully_up;
        last_progress = Clock::now();
      }
    }
    const auto last_up = Clock::time_point(Clock::duration(stats.last_up_ns.load()));
    const double ramp_seconds = std::chrono::duration<double>(std::max(last_up, start) - start).count();
    step.goodput = ramp_seconds > 0 ? (stats.fully_up - before) / ramp_seconds : 0;
    const std::vector<double> bus_latencies = stats.take_bus_latencies();
    step.bus_p50 = quantile(bus_latencies, 0.5);
    step.bus_p99 = quantile(bus_latencies, 0.99);
    const auto hold_cpu = cpu_now();
    const auto hold_start = Clock::now();
    const double ramp_elapsed = std::chrono::duration<double>(hold_start - start).count();
    step.daemon_cpu = 100 * (hold_cpu[0] - ramp_cpu[0]) / ramp_elapsed;
    step.servers_cpu = 100 * (hold_cpu[1] - ramp_cpu[1]) / ramp_elapsed;
    step.sim_cpu = 100 * (hold_cpu[2] - ramp_cpu[2]) / ramp_elapsed;

    // The hold: the config calls of a period and a quarter, perf on the workers if asked.
    const bool profile = options.perf_step == agents && !workers.empty();
    std::optional<kelm::system::Popen> perf;
    if (profile) {
      std::string pids;
      for (const pid_t worker : workers) pids += (pids.empty() ? "" : ",") + std::to_string(worker);
      kelm::system::ProcessOptions perf_options;
      perf_options.args = {"perf", "record", "-g", "-p", pids, "-o", options.perf_out, "--", "sleep", "20"};
      perf_options.stdin_mode = kelm::system::Stdio::null;
      perf_options.stdout_mode = kelm::system::Stdio::null;
      perf_options.stderr_mode = kelm::system::Stdio::null;
      perf.emplace(std::move(perf_options));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(profile ? std::max(hold, 22.0) : hold));
    const auto hold_end = Clock::now();
    const auto end_cpu = cpu_now();
    if (perf) perf->wait();
    // The hold's last calls end within their time-out.
    while (stats.calls_running_from_before(hold_end) &&
           Clock::now() - hold_end < bench::fleet::kCallTimeout + std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<double> ramp_latencies = stats.take_latencies(start, hold_start);
    const std::vector<double> latencies = stats.take_latencies(hold_start, hold_end);
    step.p50 = quantile(latencies, 0.5);
    step.p99 = quantile(latencies, 0.99);
    step.ramp_p99 = quantile(ramp_latencies, 0.99);
    step.held = stats.held;
    step.daemon_wait = 100 * (bench::tree_wait_seconds(daemon.manager_pid()) - wait_before) /
                       std::chrono::duration<double>(Clock::now() - start).count();
    const double hold_elapsed = std::chrono::duration<double>(hold_end - hold_start).count();
    step.hold_daemon_cpu = 100 * (end_cpu[0] - hold_cpu[0]) / hold_elapsed;
    step.hold_servers_cpu = 100 * (end_cpu[1] - hold_cpu[1]) / hold_elapsed;
    step.hold_sim_cpu = 100 * (end_cpu[2] - hold_cpu[2]) / hold_elapsed;
    step.calls = stats.config_calls - calls_before;
    step.failed_calls = stats.config_failures - failed_before;
    step.resumed = step.calls > 0 ? static_cast<double>(stats.resumed - resumed_before) / static_cast<double>(step.calls) : 0;
    step.inventory_rows = inventory_rows();

    // The storm: every bus connection dropped at once, until all are back.
    const auto storm_start = Clock::now();
    fleet.storm();
    while (stats.storm_back < agents &&
           Clock::now() - storm_start < std::chrono::duration<double>(options.storm_timeout)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    step.storm_bus_p99 = quantile(stats.take_bus_latencies(), 0.99);
    if (stats.storm_back >= agents) step.storm = std::chrono::duration<double>(Clock::now() - storm_start).count();
    step.storm_back = static_cast<double>(stats.storm_back) / agents;
    step.bus_failures = stats.bus_failures - failures_before;
    step.bus_lost = stats.bus_lost - lost_before;

    std::printf(
        "run %d, %5d agents: held %5d, goodput %6.0f agents/s (bus up p50 %.0f ms p99 %.0f ms), config p50 %7.1f ms p99 "
        "%7.1f ms (%ld calls, %ld failed, %.0f %% resumed; ramp p99 %.1f ms), storm %s (bus up p99 %.0f ms), inventory %ld/%d rows, cpu "
        "ramp/hold: daemon %.0f/%.0f %% servers %.0f/%.0f %% simulator %.0f/%.0f %%, daemon waited for a processor "
        "%.0f %%, bus failures %ld lost %ld\n",
        run, agents, step.held, step.goodput, step.bus_p50 * 1e3, step.bus_p99 * 1e3, step.p50 * 1e3, step.p99 * 1e3,
        step.calls, step.failed_calls,
        100 * step.resumed, step.ramp_p99 * 1e3, step.storm ? fmt::format("{:.2f} s", *step.storm).c_str()
                                       : fmt::format("{:.0f} % back after {:.0f} s", 100 * step.storm_back,
                                                     options.storm_timeout).c_str(),
        step.storm_bus_p99 * 1e3, step.inventory_rows, 3 * agents, step.daemon_cpu, step.hold_daemon_cpu,
        step.servers_cpu, step.hold_servers_cpu, step.sim_cpu, step.hold_sim_cpu, step.daemon_wait, step.bus_failures,
        step.bus_lost);
    for (const auto& [what, count] : stats.take_failures()) std::printf("    %6ld x %s\n", count, what.c_str());
    std::fflush(stdout);
    steps.push_back(step);
    if (step.p99 > 1.0 || step.held < agents) break;
  }
  fleet.stop();
  return steps;
}

// "12.5 (11.0..13.1)" of one figure over the runs.
std::string spread(const std::vector<double>& values, const char* format) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return fmt::format(fmt::runtime(fmt::format("{} ({}..{})", format, format, format)), bench::median(values), *low,
                     *high);
}

// The storm's seconds over the runs: a run whose agents were not all back counts as the worst, so
// that a storm that fails to come back moves the median instead of leaving it.
std::string storm_spread(const std::vector<const Step*>& steps) {
  std::vector<double> seconds;
  for (const Step* step : steps) seconds.push_back(step->storm.value_or(std::numeric_limits<double>::infinity()));
  const auto text = [](double value) {
    return std::isinf(value) ? std::string("not back") : fmt::format("{:.2f}", value);
  };
  std::sort(seconds.begin(), seconds.end());
  // The upper middle of an even count: a failed run is never averaged away.
  const double median = seconds.empty() ? 0 : seconds[seconds.size() / 2];
  return fmt::format("{} ({}..{})", text(median), text(seconds.front()), text(seconds.back()));
}

void summary(const Options& options, const std::vector<std::vector<Step>>& runs) {
  std::printf("\nmedians of %d runs (min..max), daemon and its servers on processors %s, simulator on %s, period %.0f s, "
              "ramp %.0f agents/s, %s\n",
              options.runs, options.daemon_cores.c_str(), options.sim_cores.c_str(), options.period, options.ramp_rate,
              bench::load_average_text().c_str());
  for (std::size_t s = 0; s < options.steps.size(); ++s) {
    std::vector<const Step*> reached;
    for (const auto& run : runs) {
      if (s < run.size()) reached.push_back(&run[s]);
    }
    if (reached.empty()) break;
    const auto figure = [&](auto get) {
      std::vector<double> values;
      for (const Step* step : reached) values.push_back(static_cast<double>(get(*step)));
      return values;
    };
    const auto all_back = std::count_if(reached.begin(), reached.end(), [](const Step* step) { return step->storm.has_value(); });
    const bool inventories = std::all_of(reached.begin(), reached.end(),
                                         [](const Step* step) { return step->inventory_rows == 3L * step->agents; });
    std::printf("%6d agents (%zu runs): held %s, goodput %s agents/s, bus up p99 %s ms, config p50 %s ms, p99 %s ms, "
                "ramp p99 %s ms, failed calls %s, resumed %s %%, storm %s s%s, inventories %s, cpu in the ramp: daemon %s %%, servers %s "
                "%%, simulator %s %%; in the hold: daemon %s %%, servers %s %%, simulator %s %%; daemon waited for a "
                "processor %s %%\n",
                options.steps[s], reached.size(), spread(figure([](const Step& x) { return x.held; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.goodput; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.bus_p99 * 1e3; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.p50 * 1e3; }), "{:.1f}").c_str(),
                spread(figure([](const Step& x) { return x.p99 * 1e3; }), "{:.1f}").c_str(),
                spread(figure([](const Step& x) { return x.ramp_p99 * 1e3; }), "{:.1f}").c_str(),
                spread(figure([](const Step& x) { return x.failed_calls; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return 100 * x.resumed; }), "{:.0f}").c_str(),
                storm_spread(reached).c_str(),
                static_cast<std::size_t>(all_back) == reached.size()
                    ? ""
                    : fmt::format(" ({} of {} runs all back)", all_back, reached.size()).c_str(),
                inventories ? "all stored" : "NOT all stored",
                spread(figure([](const Step& x) { return x.daemon_cpu; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.servers_cpu; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.sim_cpu; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.hold_daemon_cpu; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.hold_servers_cpu; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.hold_sim_cpu; }), "{:.0f}").c_str(),
                spread(figure([](const Step& x) { return x.daemon_wait; }), "{:.0f}").c_str());
  }
}

int run(const Options& options) {
  raise_descriptor_limit();
  bench::ServerLayout::configure(options.daemon_cores, options.sim_cores);
  std::printf("bench_fleet: steps");
  for (const int step : options.steps) std::printf(" %d", step);
  std::printf(", %d runs, %s\n", options.runs, bench::load_average_text().c_str());
  std::fflush(stdout);
  bench::pin_this_thread(options.daemon_cores);
  bench::FleetServers servers;
  ::setenv("VOZARERID_REDIS_INTERNAL_URL", servers.redis_url().c_str(), 1);
  ::setenv("VOZARERID_MYSQL_INTERNAL_URL", servers.mysql_url().c_str(), 1);
  std::vector<std::vector<Step>> runs;
  for (int r = 1; r <= options.runs; ++r) runs.push_back(run_curve(options, servers, r));
  summary(options, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_fleet: %s\n", error.what());
    return 1;
  }
}
