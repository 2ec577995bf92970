/*
 * Turns the process into a daemon, locates DHCP server files, finds the unit names of DHCP and
 * Samba, runs commands in user sessions and sets the clock. Service lookups and session calls go
 * through the layer passed as `self`, so replaced table entries take effect. Fixed files are
 * tested below the fixed-path root. The two service names, once found, are kept for the whole
 * process behind one mutex until forget_service_names clears them; a search that finds nothing is
 * not kept.
 */
#include "legacy/system/posix/services.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logging_config.hpp"
#include "common/system/errors.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/posix/sysinfo.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using kelm::system::SystemError;
using util::general_logger;

constexpr std::string_view kDhcpdConfigs[] = {"/etc/dhcpd.conf", "/etc/dhcp/dhcpd.conf", "/etc/dhcp3/dhcpd.conf"};
constexpr std::string_view kDhcpdInits[] = {"/etc/init.d/dhcpd", "/etc/init.d/isc-dhcp-server",
                                            "/etc/init.d/dhcp3-server"};

// The remembered service names; written once each, read by any thread.
struct RememberedNames {
  std::mutex mutex;
  // Empty means not found yet, not that the host lacks the service.
  std::optional<std::string> dhcp;
  std::optional<std::string> samba;
};

RememberedNames& remembered() {
  static RememberedNames names;
  return names;
}

std::optional<std::string> first_existing(std::span<const std::string_view> paths) {
  for (const std::string_view path : paths) {
    std::error_code error;
    // The error_code form does not throw, so a path that cannot be examined counts as absent. The
    // path is returned without the fixed-path root.
    if (std::filesystem::exists(utils::fixed_path(path), error)) return std::string(path);
  }
  return std::nullopt;
}

std::string current_user_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The name in `entry` points into `buffer`, so it is copied into the result before the buffer
  // goes. A failed lookup or a user without an entry gives the number as text, such as "1000".
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(::geteuid());
}

std::string command_shown(const Command& command) {
  if (const auto* line = std::get_if<std::string>(&command)) return *line;
  return command_repr(command);
}

// Reads what the non-blocking pipe holds now; read errors end the read.
void read_available(int fd, std::string& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // 0 means the writers have closed the pipe, and -1 covers a pipe that is empty for now. On a
    // blocking descriptor the loop would wait here for the child's next output.
    if (n <= 0) return;
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Returns only in the grandchild of the calling process. The caller and the first child leave
// through _exit, which runs no exit handlers and flushes no stdio buffers. Other threads do not
// survive the fork.
void daemonize() {
  pid_t pid = ::fork();
  if (pid < 0) throw SystemError(fmt::format("First fork failed: {}", std::strerror(errno)));
  if (pid > 0) ::_exit(0);
  if (::chdir("/") != 0) general_logger().debug("Failed to change to '/': {}", std::strerror(errno));
  ::setsid();
  // After setsid the first child leads a session and could gain a controlling terminal; its own
  // child does not lead one and cannot. A failure here is thrown after the caller's process has
  // gone.
  pid = ::fork();
  if (pid < 0) throw SystemError(fmt::format("Second fork failed: {}", std::strerror(errno)));
  if (pid > 0) ::_exit(0);
  // Logging to stderr ends before descriptor 2 is closed, so log lines cannot reach a file that
  // gets that number later.
  logging::LoggingConfig config;
  config.stderr_level = logging::NONE;
  logging::logging_config(config);
  ::close(0);
  ::close(1);
  ::close(2);
  // open returns the lowest free descriptor, which is 0 after the three closes, so standard input
  // needs no dup2 of its own.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
}

std::string locateDHCPDConfig(const std::optional<std::string>& default_path) {
  // An existing file wins over the default, and the default is returned without a test that it
  // exists.
  if (auto found = first_existing(kDhcpdConfigs)) return *found;
  if (default_path) return *default_path;
  throw SystemError("Could not locate dhcpd.conf.");
}

std::string locateDHCPDInit(const std::optional<std::string>& default_path) {
  if (auto found = first_existing(kDhcpdInits)) return *found;
  if (default_path) return *default_path;
  throw SystemError("Could not locate dhcpd init file.");
}

std::set<std::string> getServiceNames(const System& self, const std::optional<std::vector<std::string>>& lines) {
  // "ssh.service enabled" gives ssh, and "getty@.service" gives getty@. A dot is not among the
  // allowed characters, so "a.b.service" gives b.
  static const types::Pattern kUnit(R"(([\w@-]+)\.service)", types::PatternMode::search);
  std::vector<std::string> listed;
  if (lines) {
    listed = *lines;
  } else {
    ExecuteOptions options;
    options.shell = false;
    listed = self.execute(std::vector<std::string>{self.which("systemctl"), "list-unit-files"}, options).lines;
  }
  std::set<std::string> names;
  types::MatchGroups groups;
  for (const std::string& line : listed) {
    if (kUnit.match(utils::trim(line), groups)) names.emplace(utils::trim(groups[1]));
  }
  general_logger().debug("Found the following services: {}", fmt::join(names, ", "));
  return names;
}

std::optional<std::string> getDHCPServiceName(const System& self) {
  RememberedNames& names = remembered();
  {
    // The lock covers only the look at the memo, since listing the units runs a program. Two
    // threads may therefore both search and both store a name.
    std::lock_guard lock(names.mutex);
    if (names.dhcp) return names.dhcp;
  }
  std::set<std::string> units;
  try {
    units = getServiceNames(self);
  } catch (const std::exception& failure) {
    general_logger().debug("Failed to list the service units: {}", failure.what());
    return std::nullopt;
  }
  for (const char* candidate : {"dhcpd", "univention-dhcp", "isc-dhcp-server", "dhcp3-server"}) {
    if (units.contains(candidate)) {
      std::lock_guard lock(names.mutex);
      names.dhcp = candidate;
      return names.dhcp;
    }
  }
  return std::nullopt;
}

std::string getDHCPDRestartCommand(const System& self, const std::optional<std::string>& default_command) {
  if (const auto service_name = getDHCPServiceName(self)) {
    try {
      // Gives for example "/usr/sbin/service dhcpd restart". When `which` throws, the init scripts
      // are tried next, and the default comes last.
      return fmt::format("{} {} restart", self.which("service"), *service_name);
    } catch (const std::exception& failure) {
      general_logger().debug("Ooops, getting the path to service failed: {}", failure.what());
    }
  }
  if (auto script = first_existing(kDhcpdInits)) return *script + " restart";
  if (default_command) {
    general_logger().debug("Could not find dhcpd restart command but default is given. Making use of default: {}",
                           *default_command);
    return *default_command;
  }
  throw SystemError("Could not find DHCPD restart command.");
}

std::string getSambaServiceName(const System& self, const std::optional<std::string>& default_name,
                                bool staticFallback) {
  RememberedNames& names = remembered();
  {
    std::lock_guard lock(names.mutex);
    if (names.samba) return *names.samba;
  }
  const Distribution distribution;
  const std::string name(utils::trim(distribution.distribution()));
  // Stores the name and returns it. The static fallbacks and the default below do not pass through
  // here, so the next call lists the units again.
  const auto remember = [&names](std::string found) {
    std::lock_guard lock(names.mutex);
    names.samba = found;
    return found;
  };
  if (name == "SUSE Linux Enterprise Server") return remember("smb");
  const std::set<std::string> units = getServiceNames(self);
  for (const char* candidate : {"samba", "smb", "smbd"}) {
    if (units.contains(candidate)) return remember(candidate);
  }
  if (staticFallback) {
    const std::string lower = utils::to_lower(name);
    if (lower == "debian") {
      const auto version = distribution.version();
      return !version.empty() && version.front() == 6 ? "samba" : "smbd";
    }
    if (lower == "ubuntu") return "smbd";
    if (lower == "opensuse" || lower == "centos" || lower == "red hat enterprise linux server") return "smb";
  }
  if (default_name) return *default_name;
  throw SystemError("Could not get samba service name.");
}

void forget_service_names() {
  RememberedNames& names = remembered();
  std::lock_guard lock(names.mutex);
  names.dhcp.reset();
  names.samba.reset();
}

std::optional<std::string> getActiveSessionId(const System& self) {
  const auto ids = self.getActiveSessionIds();
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

std::optional<std::string> getActiveConsoleSessionId(const System& self) { return getActiveSessionId(self); }

std::vector<SessionInformation> getActiveSessionInformation(const System& self) {
  std::vector<SessionInformation> information;
  for (const std::string& id : self.getActiveSessionIds()) information.push_back(self.getSessionInformation(id));
  return information;
}

SessionCommandResult runCommandInSession(const System& self, const Command& command,
                                         const SessionCommandOptions& options) {
  general_logger().notice("Executing: '{}'", command_shown(command));
  // Stays in use without a session id and also when granting access fails; the command runs in
  // either case.
  Environment environment = kelm::system::get_subprocess_environment();
  if (options.sessionId) {
    const std::string user = current_user_name();
    try {
      environment = self.grant_session_access(user, *options.sessionId);
    } catch (const std::exception& failure) {
      general_logger().log_exception(logging::ERROR, std::current_exception(),
                                     "Failed to grant access to session {} to user {}: {}", *options.sessionId, user,
                                     failure.what());
    }
  }
  kelm::system::ProcessOptions process_options;
  process_options.args = posix::launcher_arguments(command, options.shell);
  process_options.env = std::move(environment);
  process_options.stdin_mode = kelm::system::Stdio::pipe;
  process_options.stdout_mode = kelm::system::Stdio::pipe;
  // Both streams share one pipe, so a single descriptor has to be drained.
  process_options.stderr_mode = kelm::system::Stdio::to_stdout;
  kelm::system::Popen process(std::move(process_options));
  ::fcntl(process.stdout_fd(), F_SETFL, ::fcntl(process.stdout_fd(), F_GETFL) | O_NONBLOCK);
  const pid_t pid = process.pid();
  general_logger().info("Process started, pid: {}", pid);
  // The caller takes over the running process and the reading of its pipe, which is already
  // non-blocking. `pid` was copied before the move.
  if (!options.waitForProcessEnding) return SessionCommandResult{std::move(process), pid};

  general_logger().info("Waiting for process ending: {} (timeout: {} seconds)", pid, options.timeoutSeconds);
  // Counts the sleeps, not a clock: 0.1 per round, so a timeout of 5 ends the wait after about
  // fifty rounds. With a timeout of 0 or less the wait has no limit.
  double counted = 0.0;
  std::string output;
  while (!process.poll()) {
    if (options.timeoutSeconds > 0 && counted >= static_cast<double>(options.timeoutSeconds)) {
      try {
        self.terminateProcess(pid);
      } catch (const std::exception&) {
        process.kill();
      }
      // Collects the ended child so that no zombie stays. The output gathered so far is dropped.
      process.wait();
      throw SystemError(
          fmt::format("Timed out after {} seconds while waiting for process {}", types::format_double(counted), pid));
    }
    if (options.timeoutSeconds > 0) counted += 0.1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Emptying the pipe in each round keeps the child from blocking on a full one and never
    // ending.
    read_available(process.stdout_fd(), output);
  }
  // Catches what the child wrote between the last read and its end.
  read_available(process.stdout_fd(), output);
  const int exit_code = *process.poll();
  const std::string text = utils::decode_text(output, "utf-8", "replace");
  general_logger().log(exit_code == 0 ? logging::INFO : logging::WARNING, "Process output:\n{}", text);
  general_logger().log(exit_code == 0 ? logging::NOTICE : logging::WARNING, "Process {} ended with exit code {}", pid,
                       exit_code);
  // The output went to the log only. A non-zero exit code raises the log level and throws nothing,
  // so the caller cannot see it here.
  return {};
}

std::string date_set_argument(const std::string& timestring) {
  static const types::Pattern kTime(R"((\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d{1,6})$)");
  types::MatchGroups groups;
  if (!kTime.match(timestring, groups)) {
    throw exceptions::ValueError(
        fmt::format("time data {} does not match format '%Y-%m-%d %H:%M:%S.%f'", types::quote(timestring)));
  }
  const auto number = [&groups](std::size_t i) { return std::stoll(std::string(groups[i])); };
  std::string micro(groups[7]);
  // Pads on the right because these are digits of a fraction: ".5" becomes 500000 microseconds,
  // and ".085661" stays as it is.
  micro.resize(6, '0');
  return fmt::format("--set={}-{}-{} {}:{}:{}.{}", number(1), number(2), number(3), number(4), number(5), number(6),
                     micro);
}

void setLocalSystemTime(const System& /*self*/, const std::string& timestring) {
  if (timestring.empty()) {
    // Thrown outside the try block, so it reaches the caller. A string of the wrong form fails
    // inside it, in date_set_argument, and ends as a log line.
    throw exceptions::ValueError("Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  }
  try {
    const std::string argument = date_set_argument(timestring);
    general_logger().info("Setting Systemtime Time to {}", timestring);
    kelm::system::ProcessOptions process_options;
    process_options.args = {"date", argument};
    process_options.stdin_mode = kelm::system::Stdio::null;
    process_options.stdout_mode = kelm::system::Stdio::null;
    process_options.stderr_mode = kelm::system::Stdio::null;
    kelm::system::Popen(std::move(process_options)).wait();
  } catch (const std::exception& failure) {
    general_logger().error("Failed to set System Time: {}", failure.what());
  }
}

}  // namespace kelm::legacy::system
