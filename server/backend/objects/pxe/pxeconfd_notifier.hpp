#pragma once
// Telling the PXE configuration daemon which clients' boot configurations to update or remove.
//
// One `PxeControl` per process holds the settings ("kelmpxeconfd.conf") and the pending commands:
// a command waits `delay` (3 s) for another command for the same client, which replaces it and
// starts the wait again, so that a burst of writes sends one command. Commands go to the daemon's
// unix socket one exchange at a time per process, on the control's own thread and loop; queueing
// takes only a short lock, so request threads never wait for the daemon. A command for a client
// whose wait has ended starts a new wait. Failures are logged, never retried.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace vozarerid::backend::pxe {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/kelmpxeconfd/kelmpxeconfd.socket";

struct PxeSettings {
  // The change hooks act only when true; false when the settings file is missing.
  bool enabled = true;
  // Send each command to the daemon of the client's responsible depot instead of this server's.
  bool on_depot = true;
  std::string socket_path = std::string(kDefaultSocketPath);
};

// `current` with the keys of the settings file applied ("enabled", "onDepot" or
// "kelmpxeconfdOnDepot", "socketPath", or their snake_case forms; others ignored). A missing file
// logs an error and disables the control; a file without "enabled" gets the line added. An
// unreadable or invalid file raises the reader's error.
PxeSettings read_pxe_settings(const std::filesystem::path& file, PxeSettings current);

// One exchange with the daemon: sends `command`, reads the reply until the daemon closes the
// connection. std::runtime_error "Failed to connect to socket '<path>': <error>" for a failure to
// connect, send or receive (a receive failure reading "Failed to receive: <error>"), "Command
// '<command>' failed: <reply>" for a reply containing "ERROR". Blocking; `timeout` bounds it all.
std::string send_pxe_command(const std::string& socket_path, const std::string& command,
                             std::chrono::seconds timeout = std::chrono::seconds(60));

class PxeControl {
 public:
  struct Timing {
    std::chrono::milliseconds delay{3000};
    std::chrono::seconds exchange_timeout{60};
    // How long shutdown waits for each pending command.
    std::chrono::milliseconds shutdown_wait{3000};
  };

  // The settings start at their defaults; `read_settings` reads `settings_file`.
  explicit PxeControl(std::filesystem::path settings_file);
  PxeControl(std::filesystem::path settings_file, Timing timing);
  ~PxeControl();
  PxeControl(const PxeControl&) = delete;
  PxeControl& operator=(const PxeControl&) = delete;

  std::shared_ptr<const PxeSettings> settings() const;
  // Reads the settings file over the current settings; on failure they stay and the error is raised.
  void read_settings();
  const std::filesystem::path& settings_file() const { return file_; }

  // Queues "<command> <client id>" for the daemon at the current socket path.
  void queue(const std::string& client_id, std::string_view command);
  // Waits for each pending command to be sent, at most `shutdown_wait` each.
  void shutdown();
  // Commands waiting or being sent.
  std::size_t pending() const;

 private:
  struct State;
  std::filesystem::path file_;
  std::shared_ptr<State> state_;
};

}  // namespace vozarerid::backend::pxe
