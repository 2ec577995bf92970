#pragma once
// The thread that restarts the DHCP server after changes of its configuration file. Triggers
// coalesce: those arriving while a restart runs, or during the hold after it, lead to exactly
// one further restart, so restarts are at least the lock's reload hold apart.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/dhcpd/dhcpd_lock.hpp"

namespace vozarerid::dhcpd {

class ReloadThread {
 public:
  // Runs the command; a failure is thrown. The default runs it through the launcher with a 5 s
  // limit, a non-zero exit status counting as failure.
  using Runner = std::function<void(const std::vector<std::string>&)>;
  static void run_command(const std::vector<std::string>& command);

  ReloadThread(std::vector<std::string> reload_config_command, DhcpdLock& lock, Runner runner = run_command);
  // Waits for a restart that runs, then ends the thread.
  ~ReloadThread();
  ReloadThread(const ReloadThread&) = delete;
  ReloadThread& operator=(const ReloadThread&) = delete;

  const std::vector<std::string>& reload_config_command() const { return command_; }
  // A restart is running or holding the lock, or one is requested.
  bool is_busy() const;
  void trigger_reload();

 private:
  void run();

  const std::vector<std::string> command_;
  DhcpdLock& lock_;
  Runner runner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<bool> reloading_{false};
  std::chrono::milliseconds lock_retry_interval_{4000};
  std::thread thread_;
};

}  // namespace vozarerid::dhcpd
