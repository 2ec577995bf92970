// Finding and running outside programs: `which`, the child environment, `execute` in its normal,
// handle and detached modes, and `terminateProcess`.

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using kelm::system::Popen;
using kelm::system::ProcessOptions;
using kelm::system::Stdio;
using kelm::system::SystemError;
using util::general_logger;

// Used when the process has no PATH, as a shell would.
constexpr std::string_view kFallbackSearchPath = "/bin:/usr/bin";

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts. The regular-file test is needed because
  // access also grants X_OK on directories that may be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The encoding of the program's locale; "utf-8" in place of ASCII, which is what the "C" locale
// (a program's locale until it sets another) reports.
std::string preferred_encoding() {
  const std::string codeset = ::nl_langinfo(CODESET);
  const std::string lower = utils::to_lower(codeset);
  if (lower.empty() || lower == "ansi_x3.4-1968" || lower == "ascii" || lower == "us-ascii") return "utf-8";
  return codeset;
}

// Undecodable bytes are replaced instead of failing the call: a lone byte E9 read as UTF-8 becomes
// U+FFFD, while as Latin-1 it is U+00E9.
std::string decode(std::string_view bytes, const std::string& encoding) {
  const std::string lower = utils::to_lower(encoding);
  if (lower == "utf-8" || lower == "utf8") return kelm::system::utf8_text(bytes);
  return utils::decode_text(bytes, encoding, "replace");
}

// Starts the child; a missing program is CommandNotFoundException, any other start failure a
// runtime error naming the command.
Popen start(ProcessOptions options, const std::string& shown) {
  // Copied before options is moved from, for the not-found message. front() needs a non-empty
  // args, which launcher_arguments ensures by refusing an empty list.
  const std::string program = options.args.front();
  try {
    return Popen(std::move(options));
  } catch (const kelm::system::CommandNotFoundError&) {
    throw util::CommandNotFoundException(fmt::format("Command '{}' not found in PATH", program));
  } catch (const SystemError& error) {
    throw SystemError(fmt::format("Command '{}' failed:\n{}", shown, error.what()));
  }
}

// Appends everything the descriptor has ready; closes it at its end. False on a read failure.
bool read_ready(int& fd, std::string& into) {
  char buffer[65536];
  // Reads until the pipe is empty, so the descriptor must be non-blocking, or the caller would
  // hang until the child writes or ends. The -1 set at the end of the data keeps the caller from
  // polling it again and makes later calls return true at once.
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      fd = -1;
    } else if (errno == EINTR) {
      continue;
    } else {
      return errno == EAGAIN;
    }
  }
  return true;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// SIGKILL through the child's handle, else through its pid; failures are only logged.
void kill_child(Popen& child) {
  try {
    child.kill();
  } catch (const std::exception& error) {
    general_logger().debug("Killing process {} failed: {}", child.pid(), error.what());
    if (::kill(child.pid(), SIGKILL) != 0) {
      general_logger().debug("Sending SIGKILL to pid {} failed: {}", child.pid(), std::strerror(errno));
    }
  }
}

// Normal mode: runs the child to its end, one pass over its pipes per wake-up (output ready,
// the child ended, or the time-out due), and returns the output lines.
std::vector<std::string> run_to_end(std::vector<std::string> args, std::optional<Environment> env,
                                    const ExecuteOptions& options, const std::string& shown,
                                    std::chrono::steady_clock::time_point started) {
  ProcessOptions process;
  process.args = std::move(args);
  process.env = std::move(env);
  process.stdin_mode = options.stdin_data.empty() ? Stdio::inherit : Stdio::pipe;
  process.stdout_mode = Stdio::pipe;
  process.stderr_mode = options.captureStderr ? Stdio::pipe : Stdio::null;
  Popen child = start(std::move(process), shown);

  const std::string encoding = options.encoding.value_or(preferred_encoding());
  general_logger().info("Using encoding '{}'", encoding);

  // Private copies of the pipe ends: the loop closes them as they reach their ends, and the
  // Popen closes its own.
  int out = child.stdout_fd() >= 0 ? ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 3) : -1;
  int err = child.stderr_fd() >= 0 ? ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 3) : -1;
  struct Closer {
    int* fds[2];
    // Runs on every way out, including the throws below; read_ready leaves -1 in a descriptor it
    // has closed, so none is closed twice.
    ~Closer() {
      for (int* fd : fds) {
        if (*fd >= 0) ::close(*fd);
      }
    }
  } closer{{&out, &err}};
  set_nonblocking(out);
  set_nonblocking(err);

  std::size_t written = 0;
  // Sends as much as the pipe takes and keeps the position in written. EAGAIN and EINTR leave the
  // rest for the next wake-up; EPIPE means that the child no longer reads, which is not treated as
  // a failure.
  auto write_input = [&] {
    if (child.stdin_fd() < 0) return;
    set_nonblocking(child.stdin_fd());
    const ssize_t n = kelm::system::write_without_sigpipe(child.stdin_fd(), options.stdin_data.data() + written,
                                                          options.stdin_data.size() - written);
    if (n > 0) written += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EPIPE) {
      throw SystemError(fmt::format("Command '{}' failed:\n{}", shown, std::strerror(errno)));
    }
    // The input ends with the data: a child that reads to its end then goes on.
    if (written == options.stdin_data.size() || (n < 0 && errno == EPIPE)) child.close_stdin();
  };
  // The first portion goes out before the loop and the rest at later wake-ups, so that input and
  // output larger than a pipe's capacity cannot block each other.
  write_input();

  const auto limit = std::chrono::seconds(options.timeout);
  std::string buffer;
  std::string error_output;
  for (;;) {
    // Asked before the pipes are read: what the child wrote before it ended is then already in
    // them, and this pass collects it. Asking afterwards could lose output written in between. A
    // background process that keeps the pipe open does not hold the call up, since the child's end
    // leaves the loop.
    const bool ended = child.poll().has_value();
    bool ok = read_ready(out, buffer);
    if (options.captureStderr) {
      // Holds the stderr of this pass alone. It is appended after the stdout of the same pass, so
      // lines of the two streams written close together may not keep their order.
      error_output.clear();
      ok = read_ready(err, error_output) && ok;
      if (!error_output.empty()) {
        if (options.exitOnStderr) {
          throw SystemError(fmt::format("Command '{}' failed: {}", shown, decode(error_output, encoding)));
        }
        buffer += error_output;
      }
    }
    if (!ok) throw SystemError(fmt::format("Command '{}' failed:\n{}", shown, std::strerror(errno)));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // A timeout of 0 or less means no limit. This test precedes the one for the child's end, so a
    // child seen to have ended only after the limit still counts as timed out.
    if (options.timeout > 0 && elapsed >= limit) {
      kill_child(child);
      throw SystemError(fmt::format("Command '{}' timed out atfer {} seconds", shown,
                                    std::chrono::duration<double>(elapsed).count()));
    }
    if (ended) break;

    // Room for stdout, stderr, the pidfd and stdin. Closed descriptors are left out, as -1 marks
    // them.
    pollfd fds[4];
    nfds_t count = 0;
    for (int fd : {out, err, child.pidfd()}) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }
    if (child.stdin_fd() >= 0) fds[count++] = {child.stdin_fd(), POLLOUT, 0};
    int wait_ms = -1;
    if (options.timeout > 0) {
      // Rounded up: with 0.4 ms left, 1 is waited instead of 0, which would make the loop spin
      // until the limit. The max below matters because poll takes a negative value as no limit.
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(limit - (std::chrono::steady_clock::now() - started)).count());
      wait_ms = std::max(wait_ms, 0);
    }
    // Without a pidfd nothing tells of the child's end: look again every millisecond.
    if (child.pidfd() < 0) wait_ms = wait_ms < 0 ? 1 : std::min(wait_ms, 1);
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
      throw SystemError(fmt::format("Command '{}' failed:\n{}", shown, std::strerror(errno)));
    }
    if (child.stdin_fd() >= 0) write_input();
  }

  std::vector<std::string> lines;
  // Output that ends in a line end yields a last empty line ("a\nb\n" gives "a", "b" and ""), and
  // no output yields no lines.
  if (!buffer.empty()) {
    for (const auto& piece : utils::split(buffer, '\n')) {
      lines.push_back(decode(piece, encoding));
      general_logger().debug(">>> {}", lines.back());
    }
  }
  // Has a value, as the loop is left only after poll gave one.
  const int exit_code = *child.poll();
  general_logger().debug("Exit code: {}", exit_code);
  if (!exit_code_accepted(exit_code, options.ignoreExitCode)) {
    throw SystemError(fmt::format("Command '{}' failed ({}):\n{}", shown, exit_code, fmt::join(lines, "\n")));
  }
  return lines;
}

}  // namespace

namespace posix {

std::vector<std::string> launcher_arguments(const Command& cmd, bool shell) {
  if (const auto* line = std::get_if<std::string>(&cmd)) {
    if (shell) return {"/bin/sh", "-c", *line};
    // Without a shell the whole line is the program's name: "ls -l" is not split into a program
    // and its option.
    return {*line};
  }
  const auto& args = std::get<std::vector<std::string>>(cmd);
  if (args.empty()) throw exceptions::ValueError("Empty command");
  if (!shell) return args;
  general_logger().warning("Cmd as list should not be combined with shell=True");
  // The shell takes the first element as its command line and the others as $0, $1 and so on.
  std::vector<std::string> launched = {"/bin/sh", "-c"};
  launched.insert(launched.end(), args.begin(), args.end());
  return launched;
}

std::string find_in_path(const std::string& cmd) {
  if (cmd.find('/') != std::string::npos) {
    if (is_executable_file(cmd)) return cmd;
  } else if (!cmd.empty()) {
    const char* path = ::getenv("PATH");
    for (const auto& dir : utils::split(path != nullptr ? std::string_view(path) : kFallbackSearchPath, ':')) {
      // An empty PATH entry means the current directory. The first executable found wins, and an
      // empty cmd goes straight to the exception.
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + cmd;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  throw util::CommandNotFoundException(fmt::format("Command '{}' not found in PATH", cmd));
}

Environment get_subprocess_environment(const System& /*self*/, std::optional<Environment> env, bool add_lc_all_C,
                                       bool add_path_sbin) {
  Environment result = kelm::system::get_subprocess_environment(std::move(env));
  if (add_lc_all_C) result.insert_or_assign("LC_ALL", std::string(1, 'C'));
  if (add_path_sbin) {
    // Without a PATH, the system directories alone.
    std::vector<std::string> entries;
    if (auto path = result.find("PATH"); path != result.end() && !path->second.empty()) {
      entries = utils::split(path->second, ':');
    }
    for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
      // Directories are appended, so existing entries keep their precedence, and one already
      // listed is not repeated.
      if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.emplace_back(dir);
    }
    result["PATH"] = fmt::format("{}", fmt::join(entries, ":"));
  }
  return result;
}

ExecuteResult execute(const System& self, const Command& cmd, const ExecuteOptions& options) {
  const std::string shown = command_repr(cmd);
  // Built before the mode is chosen, so an empty list is refused in each of the three.
  std::vector<std::string> args = launcher_arguments(cmd, options.shell);
  bool nowait = options.nowait;
  if (options.waitForEnding) {
    general_logger().debug("Detected kwarg 'waitForEnding'. Overwriting nowait.");
    // waitForEnding wins when it is set: true turns nowait off, and false turns it on.
    nowait = !*options.waitForEnding;
  }
  // The launcher cleans the child environment; `env` only adds to (or replaces in) it.
  std::optional<Environment> env;
  if (!options.env.empty()) {
    env = kelm::system::current_environment();
    for (const auto& [name, value] : options.env) (*env)[name] = value;
  }
  const auto started = std::chrono::steady_clock::now();
  general_logger().info("Executing: {}", shown);

  ExecuteResult result;
  // Detached mode is tested first and so wins over getHandle. It runs the line with bash -c
  // whatever options.shell says, and gives back neither lines nor a handle.
  if (nowait) {
    const auto* line = std::get_if<std::string>(&cmd);
    if (line == nullptr) throw exceptions::ValueError("A detached command must be a command line");
    ProcessOptions process;
    process.args = {self.which("bash"), "-c", *line};
    process.env = std::move(env);
    process.detached = true;
    start(std::move(process), shown);
    return result;
  }
  // The caller gets the running child and takes over what run_to_end does otherwise: the time-out,
  // stdin_data, decoding and the exit code are not dealt with here.
  if (options.getHandle) {
    ProcessOptions process;
    process.args = std::move(args);
    process.env = std::move(env);
    process.stdin_mode = Stdio::pipe;
    process.stdout_mode = Stdio::pipe;
    process.stderr_mode = options.captureStderr ? Stdio::to_stdout : Stdio::inherit;
    result.handle.emplace(start(std::move(process), shown));
    return result;
  }
  result.lines = run_to_end(std::move(args), std::move(env), options, shown, started);
  return result;
}

void terminateProcess(const System& /*self*/, std::optional<std::int64_t> processId) {
  // 0 would make kill signal the caller's whole process group.
  if (!processId || *processId == 0) throw exceptions::ValueError("Process id must be given");
  if (::kill(static_cast<pid_t>(*processId), SIGKILL) != 0) {
    // Saved because the logger may change errno before the exception text is built.
    const int error = errno;
    general_logger().warning("Sending SIGKILL to pid {} failed: {}", *processId, std::strerror(error));
    throw SystemError(fmt::format("Sending SIGKILL to pid {} failed: {}", *processId, std::strerror(error)));
  }
}

}  // namespace posix
}  // namespace kelm::legacy::system
