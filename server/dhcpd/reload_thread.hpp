#pragma once
// The thread that restarts the DHCP server after changes of its configuration file. A restart
// waits a moment after the first trigger, so that the writes of that moment share it; triggers
// arriving while a restart runs lead to exactly one further restart.
//
// It takes no DHCP lock: the configuration file is replaced whole by each write, so the DHCP
// server reads either the old or the new file, and writers never wait for a restart.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vozarerid::dhcpd {

class ReloadThread {
 public:
  // Runs the command; a failure is thrown. The default runs it through the launcher with a 5 s
  // limit, a non-zero exit status counting as failure.
  using Runner = std::function<void(const std::vector<std::string>&)>;
  static void run_command(const std::vector<std::string>& command);
  // How long a restart waits after its first trigger for others to join it.
  static constexpr std::chrono::milliseconds kGather{1000};

  explicit ReloadThread(std::vector<std::string> reload_config_command, std::chrono::milliseconds gather = kGather,
                        Runner runner = run_command);
  // Runs a restart that was asked for, then ends the thread.
  ~ReloadThread();
  ReloadThread(const ReloadThread&) = delete;
  ReloadThread& operator=(const ReloadThread&) = delete;

  const std::vector<std::string>& reload_config_command() const { return command_; }
  // A restart is running, or one is requested.
  bool is_busy() const;
  void trigger_reload();

 private:
  void run();

  const std::vector<std::string> command_;
  const std::chrono::milliseconds gather_;
  Runner runner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<bool> reloading_{false};
  std::thread thread_;
};

}  // namespace vozarerid::dhcpd
