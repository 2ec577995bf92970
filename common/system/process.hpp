#pragma once
// The one launcher of child processes. A child is started from an argument vector, never through
// a shell: args[0] names the program, as a path or as a name looked up on the PATH of the child's
// environment. The child's environment is always `get_subprocess_environment()` of the one given
// (or of the process's own) with PATH deduplicated; the child starts with default signal
// handling, an empty signal mask and no file descriptors besides its three standard streams and,
// when asked for, one passed descriptor.
//
// Children start through posix_spawn; only a child that must switch its user or umask first, or
// that is detached, is started by fork and exec, since posix_spawn cannot do either. A `Popen` owns its child: it is
// moved, never copied, and when it is destroyed a child that has not been waited for is killed and
// reaped. The pipe ends and the pidfd are plain descriptors, so an event loop can watch them
// (e.g. as Asio stream descriptors) instead of the blocking `communicate()`.
//
// Terminal mode runs the child as an interactive program: a new session whose controlling
// terminal and standard streams are the slave of a new pseudo-terminal (opened by the spawn's file
// actions, so the parent never holds it after the start); the parent keeps the master.
//
// One thread at a time may use a `Popen`; different `Popen` objects are independent.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system/subprocess_environment.hpp"

namespace kelm::system {

using Seconds = std::chrono::duration<double>;

// Where a standard stream of the child goes. `descriptor`: onto a descriptor of the parent's
// (`ProcessOptions::descriptors`), such as a file or one end of a pipe to another child; the
// parent keeps its descriptor and closes it when it likes. `to_stdout`, for standard error only:
// wherever standard output goes, so both arrive mixed in one pipe.
enum class Stdio { inherit, pipe, null, descriptor, to_stdout };

// The user a child runs as: it sets its groups, group id and user id to these before the program
// starts (see drop_privileges in common/system/privileges.hpp).
struct ChildCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The window size of a pseudo-terminal.
struct TerminalSize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

struct ProcessOptions {
  std::vector<std::string> args;
  // Null: a copy of the process environment. Cleaned in either case.
  std::optional<Environment> env;
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // For streams in mode `descriptor`: standard input, output and error, in that order.
  std::array<int, 3> descriptors{-1, -1, -1};
  std::optional<ChildCredentials> credentials;
  std::optional<mode_t> umask;
  bool new_session = false;
  // 0 puts the child into a new process group of its own.
  std::optional<pid_t> process_group;
  // Descriptors of the parent that the child gets as its descriptors 3 (kPassedDescriptor), 4, …
  // in this order, e.g. the read end of a pipe carrying the child's start-up data. Not with
  // `credentials` or `umask`.
  std::vector<int> pass_fds;
  // Terminal mode with this window size: the stream modes and `new_session` are then ignored. Not
  // with `credentials` or `umask`.
  std::optional<TerminalSize> terminal;
  // Detached mode: the child is started through a short-lived intermediate process, so that it
  // becomes a child of the system's init (or subreaper) and never waits as a zombie for this
  // process. The `Popen` then holds no process: pid() is -1, the child is neither awaited nor
  // signalled, and it runs on when the `Popen` is destroyed. Not with `pass_fds` or `terminal`.
  bool detached = false;
};

// The number of the passed descriptor in the child.
inline constexpr int kPassedDescriptor = 3;

// What a finished child left: its exit code (the negative signal number when a signal ended it)
// and everything it wrote to its piped standard output and error.
struct ProcessOutput {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// How long a child that was asked to stop (SIGTERM) may take before it is killed (SIGKILL).
inline constexpr Seconds kTerminateGrace{1.0};

class Popen {
 public:
  // Starts the child. A program that cannot be found fails with CommandNotFoundError, any other
  // failure to start with SystemError.
  explicit Popen(ProcessOptions options);
  Popen(Popen&& other) noexcept;
  Popen& operator=(Popen&& other) noexcept;
  Popen(const Popen&) = delete;
  Popen& operator=(const Popen&) = delete;
  ~Popen();

  const std::vector<std::string>& args() const { return args_; }
  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child ends; -1 where the kernel offers none.
  int pidfd() const { return pidfd_; }
  // The parent's pipe ends; -1 for a stream that is not piped or already closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // The pseudo-terminal's master in terminal mode, else -1. Non-blocking, closed on exec.
  int terminal_fd() const { return terminal_fd_; }
  void close_stdin();

  // The exit code once the child has ended, without waiting.
  std::optional<int> poll();
  int wait();
  // The exit code, or no value when the child still runs after `timeout`.
  std::optional<int> wait_for(Seconds timeout);

  // Signals are only sent to a child that has not been reaped, so never to a reused pid.
  void send_signal(int signal_number);
  void terminate();
  void kill();
  // SIGTERM, then SIGKILL when the child has not ended after `grace`; returns the exit code.
  int stop(Seconds grace = kTerminateGrace);

  // Writes `input` to the piped standard input and closes it, reads the piped standard output and
  // error to their ends and waits for the child. When `timeout` passes first, the child is
  // stopped and CommandTimeoutError "Command '<command>' timed out after <timeout> seconds" raised.
  ProcessOutput communicate(std::string_view input = {}, std::optional<Seconds> timeout = std::nullopt);

 private:
  void close_all() noexcept;
  void reap(int status);

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int terminal_fd_ = -1;
  std::optional<int> exit_code_;
};

// Sets the window size of the pseudo-terminal whose master (or slave) is `fd`; its foreground
// process group gets SIGWINCH. SystemError on failure.
void set_terminal_size(int fd, TerminalSize size);

// write(2) that lets a closed pipe fail with EPIPE instead of raising SIGPIPE in this process:
// the signal is blocked for the write and one it raised is taken out of the pending set again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// The command as one line for messages: arguments separated by blanks, an argument that is empty
// or holds blanks, quotes or other shell characters written in single quotes.
std::string command_text(const std::vector<std::string>& args);

// The path of `program` as the child's PATH finds it (a name with "/" is returned as given);
// no value when no executable file of that name is on the path.
std::optional<std::string> find_program(const std::string& program, std::string_view search_path);

}  // namespace kelm::system
