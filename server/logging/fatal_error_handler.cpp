/*
 * Prints the stacks of a crashing process and then hands the signal on to the action that was set
 * before. The installer registers two handlers: on_fatal_signal for the crash itself, and
 * on_dump_request, which runs in each other thread that dump_other_threads signals and prints that
 * thread's stack. The two sides meet in g_dumped, which the crashing thread clears before a
 * request and polls afterwards. Text goes out through plain write calls, without stdio or heap.
 */
#include "server/logging/fatal_error_handler.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vozarerid::logging {
namespace {

// The position of a signal here is also its slot in g_previous.
constexpr std::array kFatalSignals = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};
constexpr int kMaxFrames = 64;

std::atomic<bool> g_installed{false};
std::atomic<bool> g_crashing{false};
std::atomic<int> g_dumped{0};
struct sigaction g_previous[kFatalSignals.size()];

// A function and not a constant, because SIGRTMIN is determined at run time by the C library.
int dump_signal() { return SIGRTMIN + 4; }

void write_text(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    // write may take only part of the text, so the loop goes on with the rest; an error ends the
    // output quietly.
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Fills the buffer from its end: 307 is stored as 7, 0, 3 and reads correctly from the last
// position written. The do loop gives "0" for zero. Values must not be negative; the callers pass
// process and thread ids.
void write_number(long value) {
  char digits[24];
  int at = sizeof digits - 1;
  digits[at] = '\0';
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && at > 0);
  write_text(digits + at);
}

const char* signal_text(int number) {
  switch (number) {
    case SIGSEGV: return "Segmentation fault";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    default: return "Fatal signal";
  }
}

// The kernel's thread id, the same number that names the entries of /proc/self/task and that
// tgkill expects.
long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

void dump_stack(const char* title) {
  write_text("\n");
  write_text(title);
  write_text(" ");
  write_number(thread_id());
  write_text(" (most recent call first):\n");
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void on_dump_request(int) {
  // The handler interrupts arbitrary code, which must find its errno unchanged.
  const int saved = errno;
  dump_stack("Thread");
  // Set only after the stack is written, so that the next thread is not asked while this one still
  // prints.
  g_dumped.store(1);
  errno = saved;
}

// Asks every other thread for its stack, reading the thread list with raw getdents64 calls.
void dump_other_threads() {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = thread_id();
  const pid_t pid = ::getpid();
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      // Skips "." and "..".
      if (name[0] < '0' || name[0] > '9') continue;
      long tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == self) continue;
      // Cleared before the signal goes out; clearing it afterwards could wipe out a quick answer
      // and cost the full wait.
      g_dumped.store(0);
      // Fails, for example, when the thread ended after the directory was read; there is no answer
      // to wait for then.
      if (::syscall(SYS_tgkill, pid, tid, dump_signal()) != 0) continue;
      // A thread that blocks the signal or hangs is left out after 0.2 s.
      for (int wait = 0; wait < 200 && g_dumped.load() == 0; ++wait) {
        const timespec millisecond{0, 1000000};
        ::nanosleep(&millisecond, nullptr);
      }
    }
  }
  ::close(dir);
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
  const int saved = errno;
  std::size_t index = 0;
  while (index < kFatalSignals.size() && kFatalSignals[index] != number) ++index;
  // Only the first arrival prints; later ones go straight to the previous action.
  if (!g_crashing.exchange(true)) {
    write_text("Fatal error: ");
    write_text(signal_text(number));
    write_text(" in process ");
    write_number(static_cast<long>(::getpid()));
    write_text("\n");
    dump_stack("Current thread");
    dump_other_threads();
    write_text("\n");
  }
  // The previous action takes over: a fault happens again on return, a sent signal is sent again.
  if (index < kFatalSignals.size()) {
    struct sigaction previous = g_previous[index];
    // With SIG_IGN a sent signal would be dropped and the process would run on; the default action
    // ends it.
    if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
    ::sigaction(number, &previous, nullptr);
  }
  // Codes of 0 and below mark signals sent by a process, as by kill or abort, which do not recur
  // by themselves. The signal is blocked during its own handler, so the raised one is delivered on
  // return.
  if (info == nullptr || info->si_code <= 0) ::raise(number);
  errno = saved;
}

}  // namespace

void install_fatal_error_handler() {
  // A second pass would save on_fatal_signal as its own previous action, and a crash would then
  // never reach the real one.
  if (g_installed.exchange(true)) return;
  // backtrace() loads its unwinder on first use, which is not safe inside a signal handler.
  void* warm_up[1];
  (void)::backtrace(warm_up, 1);

  // Registered before the fatal handlers: without a handler, the request signal's default action
  // would end the process in the middle of a dump.
  struct sigaction dump{};
  dump.sa_handler = on_dump_request;
  dump.sa_flags = SA_RESTART;
  ::sigemptyset(&dump.sa_mask);
  ::sigaction(dump_signal(), &dump, nullptr);

  struct sigaction fatal{};
  fatal.sa_sigaction = on_fatal_signal;
  fatal.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigemptyset(&fatal.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &fatal, &g_previous[i]);
}

}  // namespace vozarerid::logging
