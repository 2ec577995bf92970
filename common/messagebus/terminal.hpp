#pragma once
// Remote terminals: a shell in a pseudo-terminal per terminal id, speaking the terminal messages.
// Every terminal message that reaches a runner goes through `process_messagebus_message`, which
// finds the terminal by its `terminal_id` in one process-wide registry.
//
// A `Terminal` belongs to the event loop that started it: the master of its pseudo-terminal is
// read there, and its input is written there by one writer in the order the messages arrived.
// The registry is also read from other threads (the server's workers, shutdown), hence its mutex.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/utils/text.hpp"
#include "common/messagebus/runner.hpp"
#include "common/system/process.hpp"

namespace kelm::messagebus::terminal {

inline constexpr int kDefaultRows = 30;
inline constexpr int kDefaultColumns = 120;
inline constexpr int kMaxRows = 100;
inline constexpr int kMaxColumns = 300;
inline constexpr std::size_t kReadBlockSize = 16384;

// The times of a terminal's life; tests shorten them.
struct TerminalTimings {
  // Closed after this long without input, output, resize or open.
  std::chrono::milliseconds idle_timeout{std::chrono::hours(8)};
  // How often the idle time is checked.
  std::chrono::milliseconds idle_check_interval{1000};
  // Before the shell starts.
  std::chrono::milliseconds start_delay{0};
  // After the hangup, before the shell is killed.
  std::chrono::milliseconds stop_grace{1000};
};
void set_terminal_timings(const TerminalTimings& timings);
TerminalTimings terminal_timings();

// Rows: the given number, 30 when none or 0, then at least 1 and at most 100; columns likewise
// with 120 and 300.
system::TerminalSize terminal_size(std::optional<std::int64_t> rows, std::optional<std::int64_t> cols);

using utils::split_shell_words;

// A shell running in a pseudo-terminal.
class Pty {
 public:
  virtual ~Pty() = default;
  virtual pid_t pid() const = 0;
  // Up to `max` bytes of output; empty at the end of the output (the shell and everything that
  // held the terminal have ended). boost::system::system_error on other failures.
  virtual boost::asio::awaitable<std::string> read(std::size_t max) = 0;
  // Queues input; the writes happen in the order of the calls.
  virtual void write(std::string data) = 0;
  virtual void set_size(system::TerminalSize size) = 0;
  // Hangs the terminal up and ends the shell (SIGKILL after the stop grace).
  virtual boost::asio::awaitable<void> stop() = 0;
};

// Starts `shell` (split by shell quoting rules) in a new pseudo-terminal on the calling task's
// loop, with the child environment plus `env`, TERM "xterm-256color" unless given, and SHELL the
// program. std::runtime_error "Failed to start pty with shell '<shell>': <error>".
std::unique_ptr<Pty> start_pty(const std::string& shell, const boost::asio::any_io_executor& executor,
                               system::TerminalSize size, const std::optional<std::string>& cwd,
                               const std::map<std::string, std::string>& env);

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  Terminal(Message open_request, SendMessage send, RunnerAddress address, std::string default_shell = "bash");
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& terminal_id() const { return terminal_id_; }
  system::TerminalSize size() const { return size_; }
  bool closing() const { return closing_; }

  // Starts the shell and sends the open event; a shell that cannot start is reported and the
  // terminal closed. std::runtime_error "No shell specified" without shell.
  boost::asio::awaitable<void> start();
  // A further open request: its viewer gets everything from now on; the shell redraws.
  boost::asio::awaitable<void> reuse(Message open_request);
  void set_size(std::optional<std::int64_t> rows, std::optional<std::int64_t> cols);
  // The working directory of the shell, or of the last of its descendants whose directory can be
  // read; none when the shell does not run.
  std::optional<std::string> get_cwd() const;
  boost::asio::awaitable<void> process_message(Message message);
  // Sends the close event once, leaves the registry and stops the shell.
  boost::asio::awaitable<void> close(std::optional<Message> close_request = std::nullopt);

 private:
  boost::asio::awaitable<void> send_open_event();
  boost::asio::awaitable<void> watch_idle();
  boost::asio::awaitable<void> read_output();
  Message reply(MessageType type, types::Map fields) const;
  void touch();

  Message request_;
  std::string terminal_id_;
  SendMessage send_;
  RunnerAddress address_;
  std::string default_shell_;
  system::TerminalSize size_;
  std::chrono::steady_clock::time_point last_usage_;
  std::unique_ptr<Pty> pty_;
  bool closing_ = false;
  bool close_event_sent_ = false;
};

// The one entry point of every terminal message for this runner. Failures are answered with a
// "terminal_error" ("Failed to create new terminal: <error>" when no terminal of that id existed
// before the message, else "Terminal error: <error>"), and the terminal, if any, is closed.
boost::asio::awaitable<void> process_messagebus_message(Message message, SendMessage send, RunnerAddress address);

std::shared_ptr<Terminal> find_terminal(const std::string& terminal_id);
void remove_terminal(const std::string& terminal_id);
// Closes every registered terminal and takes them out of the registry (the worker's shutdown:
// the registry must not hold them past their loop).
boost::asio::awaitable<void> stop_running_terminals();

// The working directory that /proc shows for a process, none when it cannot be read.
std::optional<std::string> process_cwd(pid_t pid);
// Children, grandchildren and so on, level by level, from "/proc/<pid>/task/*/children".
std::vector<pid_t> process_descendants(pid_t pid);

}  // namespace kelm::messagebus::terminal
