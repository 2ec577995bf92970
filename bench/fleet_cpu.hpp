#pragma once
// Processor time of processes read from /proc, for the fleet benchmark: the daemon's process tree,
// its servers and the simulator itself, each measured on its own so that a saturated simulator is
// never taken for a saturated daemon.

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/proc_stat.hpp"
#include "bench/server_layout.hpp"

namespace vozarerid::bench {

// The process `root` and all its descendants now.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all;
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents.emplace_back(pid, parent_pid(pid));
  }
  all.push_back(root);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == all[i]) all.push_back(pid);
    }
  }
  return all;
}

inline double tree_cpu_seconds(pid_t root) {
  double total = 0;
  for (const pid_t pid : process_tree(root)) total += process_cpu_seconds(pid);
  return total;
}

// Seconds that the threads of the process `pid` have so far spent runnable but waiting for a
// processor (the second field of each thread's schedstat): on a shared machine it shows how much of
// the time the daemon wanted a processor that others held.
inline double process_wait_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0;
    unsigned long long wait = 0;
    if (in >> run >> wait) total += static_cast<double>(wait) * 1e-9;
  }
  return total;
}

inline double tree_wait_seconds(pid_t root) {
  double total = 0;
  for (const pid_t pid : process_tree(root)) total += process_wait_seconds(pid);
  return total;
}

}  // namespace vozarerid::bench
