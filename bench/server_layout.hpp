#pragma once
// The processor layout of the benchmarks that start servers, so that every figure is measured on
// the same small server: the daemon, its peer (nginx, a bare server of the same work) and the
// Redis and MariaDB servers share two processors, the clients (wrk, this program's client threads)
// two others. VOZARERID_BENCH_SERVER_CPUS and VOZARERID_BENCH_CLIENT_CPUS change the lists
// (taskset's form: "0-1", "2,3"); without them the layout is 0-1 and 2-3 on a machine that has
// those processors, and nothing is pinned on a smaller one. The layout is printed with the figures.
//
// The Redis and MariaDB servers of the tests (scripts/test-services) are shared with the tests of
// the machine: they are placed on the servers' processors for as long as a `ServerPlacement`
// lives, and given their own processors back when it goes.

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"

namespace vozarerid::bench {

// The CPU list "0-1" or "2,3" as a set for sched_setaffinity.
inline cpu_set_t parse_cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) throw std::invalid_argument("no processor in \"" + text + "\"");
  return set;
}

// Binds the calling thread (and what it starts from now on: threads, child processes) to `cpus`.
inline void pin_this_thread(const std::string& cpus) {
  const cpu_set_t set = parse_cpu_list(cpus);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed for " + cpus);
}

// Binds every thread of process `pid` to `set`; false when the process is gone.
inline bool pin_process_threads(pid_t pid, const cpu_set_t& set) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (::sched_setaffinity(tid, sizeof set, &set) == 0) any = true;
  }
  return any;
}

inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class ServerLayout {
 public:
  // From the environment, or the default layout where the machine has its processors.
  static const ServerLayout& get() { return instance(); }

  // Sets the layout from a benchmark's own options, before its servers start.
  static void configure(std::string server_cpus, std::string client_cpus) {
    instance().server_cpus_ = std::move(server_cpus);
    instance().client_cpus_ = std::move(client_cpus);
  }

  // Empty: not pinned.
  const std::string& server_cpus() const { return server_cpus_; }
  const std::string& client_cpus() const { return client_cpus_; }

  // The line printed with the figures.
  std::string describe() const {
    return fmt::format("layout: servers (daemon, peer, Redis, MariaDB) on CPUs {}, clients on CPUs {} of {}; {}",
                       server_cpus_.empty() ? "any" : server_cpus_, client_cpus_.empty() ? "any" : client_cpus_,
                       ::sysconf(_SC_NPROCESSORS_ONLN), load_average_text());
  }
  void print() const {
    std::printf("%s\n", describe().c_str());
    std::fflush(stdout);
  }

  // Runs `start` on the servers' processors: the processes it starts keep them, and the calling
  // thread gets its processors back afterwards. The first time, this program (the clients) moves to
  // the clients' processors and the layout is printed.
  template <class Start>
  auto start_server(Start&& start) const {
    struct Placed {
      const ServerLayout& layout;
      cpu_set_t before;
      ~Placed() {
        if (!layout.server_cpus_.empty()) ::sched_setaffinity(0, sizeof before, &before);
        if (layout.clients_placed_.exchange(true)) return;
        layout.pin_clients();
        layout.print();
      }
    } placed{*this, {}};
    if (!server_cpus_.empty()) {
      ::sched_getaffinity(0, sizeof placed.before, &placed.before);
      pin_this_thread(server_cpus_);
    }
    return start();
  }

  // Binds every thread of this process to the clients' processors; the threads and processes it
  // starts later keep them (started servers go through `start_server`).
  void pin_clients() const {
    if (!client_cpus_.empty()) pin_process_threads(::getpid(), parse_cpu_list(client_cpus_));
  }

 private:
  ServerLayout() {
    server_cpus_ = env_text("VOZARERID_BENCH_SERVER_CPUS");
    client_cpus_ = env_text("VOZARERID_BENCH_CLIENT_CPUS");
    if (!server_cpus_.empty() || !client_cpus_.empty()) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_ISSET(0, &allowed) && CPU_ISSET(1, &allowed) &&
        CPU_ISSET(2, &allowed) && CPU_ISSET(3, &allowed)) {
      server_cpus_ = "0-1";
      client_cpus_ = "2-3";
    }
  }
  static ServerLayout& instance() {
    static ServerLayout layout;
    return layout;
  }

  std::string server_cpus_;
  std::string client_cpus_;
  mutable std::atomic<bool> clients_placed_{false};
};

// The process that listens on the loopback TCP port `port` (from /proc/net/tcp and the
// descriptors of the processes); none when it is not found (another user's, or gone).
inline std::optional<pid_t> listening_pid(std::uint16_t port) {
  std::string inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (inode.empty() && std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
      if (state != "0A") continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      inode = node;
    }
  }
  if (inode.empty()) return std::nullopt;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == target) return std::stoi(name);
    }
  }
  return std::nullopt;
}

// The port of a server URL ("redis://127.0.0.1:16379/0", "mysql://user:pw@127.0.0.1:13306/db").
inline std::optional<std::uint16_t> url_port(const std::string& url) {
  const auto at = url.rfind('@');
  const auto host = at == std::string::npos ? url.find("://") + 3 : at + 1;
  const auto colon = url.find(':', host);
  if (colon == std::string::npos) return std::nullopt;
  try {
    return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The servers of the test services (VOZARERID_REDIS_INTERNAL_URL, VOZARERID_MYSQL_INTERNAL_URL)
// on the layout's servers' processors while this lives; their processors before are given back.
class ServerPlacement {
 public:
  ServerPlacement() {
    const ServerLayout& layout = ServerLayout::get();
    if (layout.server_cpus().empty()) return;
    const cpu_set_t set = parse_cpu_list(layout.server_cpus());
    for (const char* variable : {"VOZARERID_REDIS_INTERNAL_URL", "VOZARERID_MYSQL_INTERNAL_URL"}) {
      const auto port = url_port(env_text(variable));
      const auto pid = port ? listening_pid(*port) : std::nullopt;
      if (!pid) continue;
      Placed placed{*pid, {}};
      if (::sched_getaffinity(*pid, sizeof placed.before, &placed.before) != 0) continue;
      if (pin_process_threads(*pid, set)) placed_.push_back(placed);
    }
  }
  ~ServerPlacement() {
    for (const Placed& placed : placed_) pin_process_threads(placed.pid, placed.before);
  }
  ServerPlacement(const ServerPlacement&) = delete;
  ServerPlacement& operator=(const ServerPlacement&) = delete;

 private:
  struct Placed {
    pid_t pid;
    cpu_set_t before;
  };
  std::vector<Placed> placed_;
};

}  // namespace vozarerid::bench
