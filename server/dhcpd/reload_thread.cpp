#include "server/dhcpd/reload_thread.hpp"

#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"

namespace vozarerid::dhcpd {
namespace {

kelm::logging::KELMLogger& reload_logger() { return kelm::logging::get_logger("vozarerid.dhcpd"); }

std::string joined_command(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& word : command) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

void ReloadThread::run_command(const std::vector<std::string>& command) {
  kelm::system::execute(command, {}, kelm::system::Seconds(5.0));
}

ReloadThread::ReloadThread(std::vector<std::string> reload_config_command, std::chrono::milliseconds gather,
                           Runner runner)
    : command_(std::move(reload_config_command)), gather_(gather), runner_(std::move(runner)),
      thread_([this] { run(); }) {}

ReloadThread::~ReloadThread() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ReloadThread::is_busy() const {
  std::lock_guard guard(mutex_);
  return reloading_ || requested_;
}

void ReloadThread::trigger_reload() {
  reload_logger().debug("Reload triggered");
  {
    std::lock_guard guard(mutex_);
    requested_ = true;
  }
  wake_.notify_all();
}

void ReloadThread::run() {
  for (;;) {
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [this] { return requested_ || stopping_; });
      if (!requested_) return;
      // A stop cuts the wait short but not the restart: the last change would otherwise not be
      // served until some later one.
      wake_.wait_for(guard, gather_, [this] { return stopping_; });
      reloading_ = true;
      requested_ = false;
    }
    reload_logger().notice("Reloading dhcpd config using command: '{}'", joined_command(command_));
    try {
      runner_(command_);
    } catch (const std::exception& error) {
      // Also a command that cannot start or runs past its limit: the thread stays for later
      // triggers.
      reload_logger().error("Failed to reload dhcpd config: {}", error.what());
    }
    std::lock_guard guard(mutex_);
    reloading_ = false;
  }
}

}  // namespace vozarerid::dhcpd
