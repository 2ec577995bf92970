/*
 * Starts child processes, feeds and reads their standard streams, and reaps them, with a time
 * limit if wanted. The Popen constructor settles the environment and the program, prepares pipes
 * or a pseudo-terminal, and takes one of two routes: posix_spawn for ordinary children, fork and
 * exec for a user switch, a umask or a detached start. Both routes report a failed start through
 * the same error mapping. The object then owns the parent's descriptors and the child's pid; a
 * stored exit code marks the child as reaped, after which its pid is neither waited for nor
 * signalled.
 */
#include "common/system/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/text.hpp"

namespace kelm::system {
namespace {

// Used for the program lookup when the child's environment has no PATH, as execvp does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

[[noreturn]] void fail_errno(std::string_view what, int error) {
  throw SystemError(fmt::format("{}: {}", what, std::strerror(error)));
}

using Fd = UniqueFd;

// Keeps pipe ends off the numbers 0 to 2, so that moving them onto the child's standard streams
// never overwrites another one of them.
Fd above_standard_streams(int fd) {
  // Takes ownership at once, so that a low number is closed when the moved copy is returned.
  Fd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail_errno("Failed to create pipe", errno);
  return Fd(moved);
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a child started by another thread at that moment
  // does not inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("Failed to create pipe", errno);
  Pipe p;
  p.read_end = above_standard_streams(fds[0]);
  p.write_end = above_standard_streams(fds[1]);
  return p;
}

// The child's side of its three standard streams: a descriptor to move there, /dev/null, or the
// parent's own stream.
struct ChildStreams {
  std::array<Stdio, 3> modes{};
  // Index 0 is stdin, 1 stdout, 2 stderr. The parent holds these ends only until the Popen
  // constructor returns: as long as it has a writer of an output pipe itself, it can never read
  // the end of that pipe.
  std::array<Fd, 3> child_ends;
  // Filled for piped streams only; the Popen constructor moves them into its own members.
  std::array<Fd, 3> parent_ends;
};

ChildStreams make_streams(const ProcessOptions& options) {
  ChildStreams streams;
  streams.modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (streams.modes[i] == Stdio::descriptor) {
      // A copy above the standard streams, moved into place in the child like a pipe end.
      int copy = ::fcntl(options.descriptors[i], F_DUPFD_CLOEXEC, 3);
      if (copy < 0) fail_errno("Failed to pass a descriptor to the child", errno);
      streams.child_ends[i] = Fd(copy);
      continue;
    }
    if (streams.modes[i] != Stdio::pipe) continue;
    Pipe p = make_pipe();
    // The child reads its stdin and writes the other two, so the parent keeps the write end for
    // stdin and the read end for stdout and stderr.
    if (i == 0) {
      streams.child_ends[i] = std::move(p.read_end);
      streams.parent_ends[i] = std::move(p.write_end);
    } else {
      streams.child_ends[i] = std::move(p.write_end);
      streams.parent_ends[i] = std::move(p.read_end);
    }
  }
  return streams;
}

// A new pseudo-terminal: the master for the parent, the slave's path for the child's file
// actions. The slave descriptor is held only until the child has started.
struct Terminal {
  Fd master;
  Fd slave;
  std::string slave_path;
};

Terminal open_terminal(TerminalSize size) {
  int master = -1;
  int slave = -1;
  struct winsize window {};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &window) != 0) fail_errno("Failed to open a pseudo-terminal", errno);
  Terminal terminal;
  terminal.master = Fd(master);
  terminal.slave = Fd(slave);
  // openpty leaves both descriptors open across exec, so they are marked here. Only the master
  // becomes non-blocking: reading it with nothing there fails with EAGAIN instead of stalling the
  // parent.
  for (int fd : {master, slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char name[128];
  if (int rc = ::ptsname_r(master, name, sizeof name); rc != 0) fail_errno("Failed to name the pseudo-terminal", rc);
  terminal.slave_path = name;
  return terminal;
}

// argv and envp for exec, built before the child exists (the forked child may not allocate).
struct ExecArrays {
  // The strings behind `envp`. They must stay where they are until exec, which is why the struct
  // is passed on by reference.
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // `argv` points into `args`, which has to outlive this object. The environment is stored
  // completely before any pointer to it is taken, as a growing vector could move the strings. Both
  // arrays end with the null pointer that exec expects.
  ExecArrays(const std::vector<std::string>& args, const Environment& env) {
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    env_storage.reserve(env.size());
    for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT can mean a missing program or a missing working directory, so the directory is checked
// afterwards to name the right one.
[[noreturn]] void fail_start(const std::vector<std::string>& args, const ProcessOptions& options, int error) {
  if (error == ENOENT) {
    if (options.cwd && !is_directory(*options.cwd)) {
      throw SystemError(fmt::format("Failed to start '{}': working directory '{}' not found", args[0], *options.cwd));
    }
    throw CommandNotFoundError(args[0]);
  }
  throw SystemError(fmt::format("Failed to start '{}': {}", args[0], std::strerror(error)));
}

// Owns both posix_spawn objects, so that a throw while they are being filled still destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) fail_errno("posix_spawn_file_actions_init", rc);
    // The destructor does not run for a constructor that throws, so the first object is destroyed
    // by hand.
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      fail_errno("posix_spawnattr_init", rc);
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// For the posix_spawn family, which returns the error number and does not set errno.
void check(int rc, std::string_view what) {
  if (rc != 0) fail_errno(what, rc);
}

// Describes the child's work as file actions, which run in the order they are added: standard
// streams, passed descriptors, closing the rest, then the directory change.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
                  const ChildStreams& streams, ExecArrays& arrays, const Terminal* terminal) {
  SpawnSetup setup;
  auto* actions = &setup.actions_;
  auto* attr = &setup.attr_;
  const std::string dev_null(paths::kDevNull);
  if (terminal != nullptr) {
    // The session is made before the file actions run, so opening the slave without O_NOCTTY
    // makes it the controlling terminal.
    check(::posix_spawn_file_actions_addopen(actions, 0, terminal->slave_path.c_str(), O_RDWR, 0), "posix_spawn open");
    check(::posix_spawn_file_actions_adddup2(actions, 0, 1), "posix_spawn dup2");
    check(::posix_spawn_file_actions_adddup2(actions, 0, 2), "posix_spawn dup2");
  }
  for (int i = 0; i < 3 && terminal == nullptr; ++i) {
    if (streams.modes[i] == Stdio::pipe || streams.modes[i] == Stdio::descriptor) {
      check(::posix_spawn_file_actions_adddup2(actions, streams.child_ends[i].get(), i), "posix_spawn dup2");
    } else if (streams.modes[i] == Stdio::null) {
      check(::posix_spawn_file_actions_addopen(actions, i, dev_null.c_str(), i == 0 ? O_RDONLY : O_WRONLY, 0),
            "posix_spawn open");
    } else if (streams.modes[i] == Stdio::to_stdout && i == 2) {
      // Stream 1 is already in place, since the loop counts upwards, so stderr goes wherever
      // stdout was sent, be it a pipe or /dev/null.
      check(::posix_spawn_file_actions_adddup2(actions, 1, 2), "posix_spawn dup2");
    }
  }
  // The passed descriptors are first copied above their targets, so that placing one never
  // overwrites another that is still to be placed.
  const int first_free = kPassedDescriptor + static_cast<int>(options.pass_fds.size());
  // Has to live until posix_spawn returns, because the child duplicates from these numbers. With
  // two passed descriptors the copies sit at kPassedDescriptor + 2 or higher and end up at
  // kPassedDescriptor and kPassedDescriptor + 1.
  std::vector<UniqueFd> passed;
  for (std::size_t i = 0; i < options.pass_fds.size(); ++i) {
    passed.emplace_back(::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, first_free));
    if (passed.back().get() < 0) fail_errno("Failed to copy a passed descriptor", errno);
    check(::posix_spawn_file_actions_adddup2(actions, passed.back().get(), kPassedDescriptor + static_cast<int>(i)),
          "posix_spawn dup2");
  }
  // Must follow the dup2 actions, as it closes their sources: everything from first_free up, or
  // from 3 when nothing is passed.
  check(::posix_spawn_file_actions_addclosefrom_np(actions, options.pass_fds.empty() ? 3 : first_free),
        "posix_spawn closefrom");
  // Exec comes after this, so a relative program path with a slash is resolved from the new
  // directory.
  if (options.cwd) check(::posix_spawn_file_actions_addchdir_np(actions, options.cwd->c_str()), "posix_spawn chdir");

  // A blocked or ignored signal would otherwise stay so across exec; the child starts with an
  // empty mask and default actions.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigset_t all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  check(::posix_spawnattr_setsigmask(attr, &empty), "posix_spawnattr_setsigmask");
  check(::posix_spawnattr_setsigdefault(attr, &all), "posix_spawnattr_setsigdefault");
  if (options.new_session || terminal != nullptr) flags |= POSIX_SPAWN_SETSID;
  if (options.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(::posix_spawnattr_setpgroup(attr, *options.process_group), "posix_spawnattr_setpgroup");
  }
  check(::posix_spawnattr_setflags(attr, flags), "posix_spawnattr_setflags");

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), actions, attr, arrays.argv.data(), arrays.envp.data());
  if (rc != 0) fail_start(args, options, rc);
  return pid;
}

// Everything below runs in the forked child of a possibly multi-threaded parent, so it uses only
// async-signal-safe calls and reports a failure as errno through `error_fd`.
[[noreturn]] void child_fail(int error_fd, int error) {
  // An int is far smaller than PIPE_BUF, so it arrives in one piece. _exit leaves out the exit
  // handlers and stdio buffers copied from the parent.
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_forked_child(const char* program, const ProcessOptions& options, const ChildStreams& streams,
                                   const char* dev_null, ExecArrays& arrays, int error_fd) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Exec resets handlers but keeps ignored signals ignored, hence the loop. The calls for SIGKILL
  // and SIGSTOP fail without effect.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (options.new_session && ::setsid() < 0) child_fail(error_fd, errno);
  if (options.process_group && ::setpgid(0, *options.process_group) < 0) child_fail(error_fd, errno);

  // dup2 clears close-on-exec on the target, so 0 to 2 survive exec. Counting upwards puts stdout
  // in place before stderr may copy it.
  for (int i = 0; i < 3; ++i) {
    int source = -1;
    if (streams.modes[i] == Stdio::pipe || streams.modes[i] == Stdio::descriptor) {
      source = streams.child_ends[i].get();
    } else if (streams.modes[i] == Stdio::null) {
      source = ::open(dev_null, i == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) child_fail(error_fd, errno);
    } else if (streams.modes[i] == Stdio::to_stdout && i == 2) {
      source = 1;
    } else {
      continue;
    }
    if (::dup2(source, i) < 0) child_fail(error_fd, errno);
  }
  // Closes all descriptors above 2 except error_fd. For error_fd 7 the ranges are 3 to 6 and 8
  // upwards; for 3 the first one would be 3 to 2, which close_range rejects, so it is skipped.
  if (error_fd > 3) ::close_range(3, static_cast<unsigned>(error_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(error_fd) + 1, ~0U, 0);

  if (options.umask) ::umask(*options.umask);
  if (options.cwd && ::chdir(options.cwd->c_str()) < 0) child_fail(error_fd, errno);
  // setuid is last, because with root given up the group calls would be refused. The directory was
  // changed before, with the parent's rights.
  if (const auto& cred = options.credentials) {
    if (::setgroups(cred->groups.size(), cred->groups.data()) < 0) child_fail(error_fd, errno);
    if (::setgid(cred->gid) < 0) child_fail(error_fd, errno);
    if (::setuid(cred->uid) < 0) child_fail(error_fd, errno);
  }
  ::execve(program, arrays.argv.data(), arrays.envp.data());
  // Reached only when execve failed, since a successful one does not return.
  child_fail(error_fd, errno);
}

// Learns through a pipe whether exec worked. Its write end is close-on-exec, so a successful exec
// shows as end of file, while a failure sends its errno. A detached child holds the write end as
// well, so its failure arrives the same way.
pid_t fork_child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
                 const ChildStreams& streams, ExecArrays& arrays) {
  Pipe errors = make_pipe();
  const std::string dev_null(paths::kDevNull);
  pid_t pid = ::fork();
  if (pid < 0) fail_errno("Failed to start process", errno);
  if (pid == 0) {
    if (options.detached) {
      // The intermediate: it ends at once, and the real child is handed to init.
      pid_t child = ::fork();
      if (child < 0) child_fail(errors.write_end.get(), errno);
      if (child > 0) ::_exit(0);
    }
    run_forked_child(program.c_str(), options, streams, dev_null.c_str(), arrays, errors.write_end.get());
  }

  // The parent's own writer has to be closed first, or the read below would never see the end of
  // the pipe.
  errors.write_end.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(errors.read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // A failed child and the intermediate of a detached start are both reaped here, so that neither
  // stays a zombie.
  if (n == static_cast<ssize_t>(sizeof error) || options.detached) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof error)) fail_start(args, options, error);
  // With -1 the Popen object has no child to wait for, to signal or to kill in its destructor.
  return options.detached ? -1 : pid;
}

// Sets the number to -1, so a second call does nothing and cannot close an unrelated descriptor
// that got the same number.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is ready; closes the descriptor at its end.
void read_available(int& fd, std::string& into) {
  // One read of at most 65536 bytes per call, so a busy stream does not hold up the other. EINTR
  // and EAGAIN leave the descriptor open for the next round.
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    close_fd(fd);
  } else if (errno != EINTR && errno != EAGAIN) {
    fail_errno("Failed to read child output", errno);
  }
}

int poll_timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto remaining = *deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
}

// Tells command_text which characters may stand outside quotes. Any byte beyond this ASCII set,
// such as a space or part of a UTF-8 letter, gets the argument quoted.
bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

void set_terminal_size(int fd, TerminalSize size) {
  struct winsize window {};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &window) != 0) fail_errno("Failed to set the terminal size", errno);
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Here the
// signal is blocked for the calling thread, so the write just fails with EPIPE, and the signal it
// left behind is taken away before the old mask returns.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigset_t pending;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::sigpending(&pending);
  bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, size);
  int error = errno;
  // A SIGPIPE that was pending before is not ours and stays. The zero timeout takes a pending
  // signal without waiting for one.
  if (n < 0 && error == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The calls after the write may have changed errno, and communicate() decides by it.
  errno = error;
  return n;
}

// Rejects conflicting options before anything is opened. Passed descriptors and terminals are
// handled only in spawn_child, users, umasks and detached starts only in fork_child, so the two
// groups exclude each other.
Popen::Popen(ProcessOptions options) : args_(std::move(options.args)) {
  if (args_.empty()) throw SystemError("Cannot start a process without a command");
  if (!options.pass_fds.empty() && (options.credentials || options.umask)) {
    throw SystemError("A passed descriptor cannot be combined with a user or umask switch");
  }
  if (options.terminal && (options.credentials || options.umask)) {
    throw SystemError("A terminal cannot be combined with a user or umask switch");
  }
  if (options.detached && (!options.pass_fds.empty() || options.terminal)) {
    throw SystemError("A detached child cannot take a passed descriptor or a terminal");
  }
  Environment env = get_subprocess_environment(std::move(options.env));
  // The program is searched in the PATH that the child itself will get, after duplicates are
  // removed.
  std::string search_path(kDefaultSearchPath);
  if (auto path = env.find("PATH"); path != env.end()) {
    path->second = deduplicate_search_path(path->second);
    search_path = path->second;
  }
  auto program = find_program(args_[0], search_path);
  if (!program) throw CommandNotFoundError(args_[0]);

  std::optional<Terminal> terminal;
  if (options.terminal) {
    terminal = open_terminal(*options.terminal);
    // Keeps make_streams from creating pipes; spawn_child puts the slave on all three streams.
    options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::inherit;
  }
  ChildStreams streams = make_streams(options);
  ExecArrays arrays(args_, env);
  // posix_spawn has no attribute for a umask or for another user's ids, so these cases need the
  // fork.
  if (options.credentials || options.umask || options.detached) {
    pid_ = fork_child(*program, args_, options, streams, arrays);
  } else {
    pid_ = spawn_child(*program, args_, options, streams, arrays, terminal ? &*terminal : nullptr);
  }
  if (terminal) terminal_fd_ = terminal->master.release();
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  stdin_fd_ = streams.parent_ends[0].release();
  stdout_fd_ = streams.parent_ends[1].release();
  stderr_fd_ = streams.parent_ends[2].release();
}

// Leaves -1 in the source, so that its destructor has nothing to close or kill.
Popen::Popen(Popen&& other) noexcept
    : args_(std::move(other.args_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      terminal_fd_(std::exchange(other.terminal_fd_, -1)),
      exit_code_(other.exit_code_) {}

Popen& Popen::operator=(Popen&& other) noexcept {
  if (this != &other) {
    // Takes over the present child; at the end of this block its destructor kills and reaps that
    // child if it has not been waited for.
    Popen old(std::move(*this));
    args_ = std::move(other.args_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    terminal_fd_ = std::exchange(other.terminal_fd_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Popen::~Popen() {
  close_all();
  // A detached child has no pid here and lives on. After reaping, the pid may already belong to
  // another process and must not be killed.
  if (pid_ > 0 && !exit_code_) {
    // An unwaited child would stay a zombie (or run on unowned): end it here.
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Popen::close_all() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(terminal_fd_);
  close_fd(pidfd_);
}

void Popen::close_stdin() { close_fd(stdin_fd_); }

// Folds the wait status into one number: exit(3) gives 3, death by SIGKILL gives -9. The pidfd has
// no further use once the child is reaped.
void Popen::reap(int status) {
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_code_ = -WTERMSIG(status);
  } else {
    exit_code_ = -1;
  }
  close_fd(pidfd_);
}

std::optional<int> Popen::poll() {
  // The stored code is repeated without another waitpid, which would fail for a reaped child.
  // Without a child of its own the object answers with no value.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  for (;;) {
    int status;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) return std::nullopt;
    if (rc == pid_) {
      reap(status);
      return exit_code_;
    }
    if (errno != EINTR) fail_errno(fmt::format("Failed to wait for process {}", pid_), errno);
  }
}

int Popen::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) throw SystemError("No process to wait for");
  for (;;) {
    int status;
    if (::waitpid(pid_, &status, 0) == pid_) {
      reap(status);
      return *exit_code_;
    }
    if (errno != EINTR) fail_errno(fmt::format("Failed to wait for process {}", pid_), errno);
  }
}

std::optional<int> Popen::wait_for(Seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  for (;;) {
    if (auto code = poll()) return code;
    int wait_ms = poll_timeout_ms(deadline);
    // Time is up: one last look catches a child that ended since the check above. A zero or
    // negative timeout gets here in the first round.
    if (wait_ms == 0) return poll();
    // The pidfd becomes readable when the child ends, so the wait stops at once. Where none could
    // be opened, the loop looks again every 10 ms at most.
    if (pidfd_ >= 0) {
      struct pollfd p {pidfd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) fail_errno("Failed to wait for process", errno);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
    }
  }
}

void Popen::send_signal(int signal_number) {
  // poll() reaps a child that has already ended, and then nothing is sent. One that ends after
  // this check stays a zombie and keeps its pid, so the signal cannot reach another process.
  if (pid_ <= 0 || poll()) return;
  if (::kill(pid_, signal_number) != 0 && errno != ESRCH) {
    fail_errno(fmt::format("Failed to signal process {}", pid_), errno);
  }
}

void Popen::terminate() { send_signal(SIGTERM); }

void Popen::kill() { send_signal(SIGKILL); }

// A child that dies of the SIGTERM gives -15, one that outlasts the grace period -9, and one that
// handles the signal its own exit code.
int Popen::stop(Seconds grace) {
  if (auto code = poll()) return *code;
  terminate();
  if (auto code = wait_for(grace)) return *code;
  kill();
  return wait();
}

// Writes the input and collects both outputs in one loop, since a child blocked on a full output
// pipe would stop reading its input. A terminal's master is not served here.
ProcessOutput Popen::communicate(std::string_view input, std::optional<Seconds> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) {
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  }
  // Ends the child before throwing, so a timeout leaves no process behind; output collected so far
  // is dropped.
  auto fail_timeout = [&]() -> ProcessOutput {
    stop();
    close_all();
    throw CommandTimeoutError(
        fmt::format("Command '{}' timed out after {} seconds", command_text(args_), timeout->count()));
  };

  ProcessOutput output;
  if (stdin_fd_ >= 0) {
    // Closing at once lets a child that reads its stdin see the end of it. With input, the pipe is
    // made non-blocking, because a write larger than its free space would otherwise stall the
    // loop.
    if (input.empty()) {
      close_stdin();
    } else {
      ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
    }
  }
  std::size_t written = 0;
  // Runs until the streams end, not until the child does: a grandchild that keeps stdout open
  // holds the loop as well.
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    std::array<struct pollfd, 3> fds{};
    nfds_t count = 0;
    // Closed streams leave no gap in `fds`, so the index does not tell the stream. With stdin
    // closed, entry 0 is stdout, and owners[0] points to the member that close_fd resets.
    int* owners[3];
    if (stdin_fd_ >= 0) {
      fds[count] = {stdin_fd_, POLLOUT, 0};
      owners[count++] = &stdin_fd_;
    }
    if (stdout_fd_ >= 0) {
      fds[count] = {stdout_fd_, POLLIN, 0};
      owners[count++] = &stdout_fd_;
    }
    if (stderr_fd_ >= 0) {
      fds[count] = {stderr_fd_, POLLIN, 0};
      owners[count++] = &stderr_fd_;
    }
    int wait_ms = poll_timeout_ms(deadline);
    if (deadline && wait_ms == 0) return fail_timeout();
    int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_errno("Failed to wait for child output", errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-up and error events count too: the read or write that follows then finds the end or
      // the error.
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &stdin_fd_) {
        ssize_t n = write_without_sigpipe(fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A child that closed its input has read all it wants: the rest is dropped.
        if (written == input.size() || (n < 0 && errno == EPIPE)) close_stdin();
        else if (n < 0 && errno != EAGAIN && errno != EINTR) fail_errno("Failed to write child input", errno);
      } else {
        read_available(fd, &fd == &stdout_fd_ ? output.standard_output : output.standard_error);
      }
    }
  }
  // A child may close its streams and go on running, so waiting for its exit uses up what is left
  // of the same deadline.
  if (deadline) {
    auto code = wait_for(*deadline - std::chrono::steady_clock::now());
    if (!code) return fail_timeout();
    output.exit_code = *code;
  } else {
    output.exit_code = wait();
  }
  return output;
}

// Joins the arguments with spaces for messages, in a form that can be pasted into a shell. An
// empty argument becomes '', so it stays visible.
std::string command_text(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    bool safe = !arg.empty();
    for (char c : arg) safe = safe && is_shell_safe(c);
    if (safe) {
      text += arg;
      continue;
    }
    text += '\'';
    for (char c : arg) {
      if (c == '\'') {
        // A single quote cannot stand inside single quotes, so they are closed, the quote is added
        // in double quotes, and they are opened again: it's becomes 'it'"'"'s'.
        text += "'\"'\"'";
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

std::optional<std::string> find_program(const std::string& program, std::string_view search_path) {
  // A name with a slash is a path and skips the search unchecked; if nothing is there, the start
  // itself fails.
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return std::nullopt;
  for (const auto& dir : utils::split(search_path, ':')) {
    // An empty entry in the search path stands for the current directory: with ":/bin" the name ls
    // is tried as ./ls, then as /bin/ls.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    // Directories can carry the execute bit too, so only a regular file counts; otherwise the
    // search moves on to the next entry.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace kelm::system
