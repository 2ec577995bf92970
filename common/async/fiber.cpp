// Boost.Context switches fibers with its assembly form (fcontext, from the compiled library): the
// ucontext form's swapcontext saves and restores the signal mask, a system call on every switch.
// Under AddressSanitizer the ucontext form is used instead, header-only apart from the per-thread
// record of the running context (defined below), and every switch tells the sanitizer which stack
// is live, or it reports the other stack's frames.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KELM_FIBER_ASAN)
#define KELM_FIBER_ASAN 1
#endif
#if defined(KELM_FIBER_ASAN) && !defined(BOOST_USE_ASAN)
#define BOOST_USE_ASAN 1
#endif
#if defined(KELM_FIBER_ASAN) && !defined(BOOST_USE_UCONTEXT)
#define BOOST_USE_UCONTEXT 1
#endif

#include "common/async/fiber.hpp"
#include "common/async/fiber_share.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <cerrno>
#include <unordered_set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/context/fiber.hpp>

#ifdef KELM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "common/async/sleep.hpp"
#include "common/utils/event_loop_thread.hpp"

#ifdef BOOST_USE_UCONTEXT
namespace boost::context::detail {

namespace {
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t record_users = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (record_users++ == 0) current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--record_users == 0) {
    delete current_record;
    current_record = nullptr;
  }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context, made the first time the thread switches.
  thread_local fiber_activation_record_initializer initializer;
  return current_record;
}

}  // namespace boost::context::detail
#endif

namespace kelm::async {

namespace asio = boost::asio;
namespace context = boost::context;

namespace {

// The backend's reads nest deeply (method wrapper, object family, query builder, statement
// reader) and AddressSanitizer's frames are several times larger. Pages are touched only when
// used, so a generous size costs address space, not memory.
#ifdef KELM_FIBER_ASAN
constexpr std::size_t kStackSize = 4U << 20;
#else
constexpr std::size_t kStackSize = 1U << 20;
#endif
// Stacks kept per thread for the next fibers; more concurrent fibers map and unmap their own.
constexpr std::size_t kKeptStacks = 64;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The free stacks of this thread: each a mapping of a guard page (no access, so an overflow
// faults instead of overwriting memory) followed by the stack.
struct StackCache {
  StackCache() = default;
  StackCache(const StackCache&) = delete;
  StackCache& operator=(const StackCache&) = delete;
  ~StackCache() {
    for (void* base : free) ::munmap(base, kStackSize + page_size());
  }
  std::vector<void*> free;
};

StackCache& stack_cache() {
  thread_local StackCache cache;
  return cache;
}

// The stack allocator of our fibers: stacks come from and go back to the thread's cache.
struct PooledStack {
  context::stack_context allocate() {
    void* base = nullptr;
    StackCache& cache = stack_cache();
    if (!cache.free.empty()) {
      base = cache.free.back();
      cache.free.pop_back();
#ifdef KELM_FIBER_ASAN
      // The frames of the stack's previous fiber may still be marked.
      __asan_unpoison_memory_region(static_cast<char*>(base) + page_size(), kStackSize);
#endif
    } else {
      base = ::mmap(nullptr, kStackSize + page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
      if (base == MAP_FAILED) throw std::system_error(errno, std::system_category(), "Mapping a fiber stack failed");
      if (::mprotect(base, page_size(), PROT_NONE) != 0) {
        const int error = errno;
        ::munmap(base, kStackSize + page_size());
        throw std::system_error(error, std::system_category(), "Guarding a fiber stack failed");
      }
    }
    context::stack_context stack;
    stack.size = kStackSize;
    stack.sp = static_cast<char*>(base) + page_size() + kStackSize;
    return stack;
  }

  void deallocate(context::stack_context& stack) noexcept {
    void* base = static_cast<char*>(stack.sp) - stack.size - page_size();
    StackCache& cache = stack_cache();
    if (cache.free.size() < kKeptStacks) {
      cache.free.push_back(base);
    } else {
      ::munmap(base, stack.size + page_size());
    }
  }
};

constexpr int kMaxFiberLocals = 8;
constinit std::array<FiberLocal, kMaxFiberLocals> fiber_locals{};
constinit std::atomic<int> fiber_local_count{0};

// The C++ runtime's per-thread record of the exceptions being handled (the chain that `throw;`
// and std::current_exception read) and of those in flight. A fiber that waits inside a catch
// block must find its own chain when it resumes, not that of whatever ran on the thread meanwhile.
struct ExceptionState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

ExceptionState* exception_state() noexcept {
  return reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

struct FiberRun {
  std::function<void()> work;
  // What the fiber waits for, set before it switches back to the loop side.
  std::function<asio::awaitable<void>()> pending;
  std::exception_ptr failure;
  std::exception_ptr wait_failure;
  // The loop side (the driving coroutine) while the fiber runs.
  context::fiber loop_side;
  bool done = false;
  // The fiber's values of the fiber locals while it is switched out.
  std::array<void*, kMaxFiberLocals> locals{};
  ExceptionState exceptions;
  // The fiber's time on the loop before its last resume, and that resume's time.
  std::chrono::steady_clock::duration ran{};
  std::chrono::steady_clock::time_point resumed{};
  // Set by bound_fiber_share: only then do checkpoints stop the work.
  bool bounded = false;
};

thread_local FiberRun* running_fiber = nullptr;


// Runs the fiber until it waits or ends, with its fiber locals installed meanwhile.
void enter(FiberRun& run, FiberRun* as_running, context::fiber& fiber) {
  const int count = fiber_local_count.load(std::memory_order_acquire);
  std::array<void*, kMaxFiberLocals> outer{};
  for (int i = 0; i < count; ++i) {
    outer[i] = fiber_locals[i].get();
    fiber_locals[i].set(run.locals[i]);
  }
  ExceptionState* const exceptions = exception_state();
  const ExceptionState outer_exceptions = std::exchange(*exceptions, run.exceptions);
  FiberRun* const previous = std::exchange(running_fiber, as_running);
  const bool loop_thread = kelm::utils::exchange_event_loop_thread(false);
  if (as_running != nullptr) {
    fiber = std::move(fiber).resume();
  } else {
    // Unwinds the fiber's stack: the destructors on it wait the blocking way.
    fiber = context::fiber();
  }
  kelm::utils::exchange_event_loop_thread(loop_thread);
  running_fiber = previous;
  run.exceptions = std::exchange(*exceptions, outer_exceptions);
  for (int i = 0; i < count; ++i) {
    run.locals[i] = fiber_locals[i].get();
    fiber_locals[i].set(outer[i]);
  }
}

// Owns the fiber for its coroutine: one left waiting when the coroutine goes is unwound.
struct FiberOwner {
  FiberOwner(FiberRun& owned_run, context::fiber owned_fiber) : run(owned_run), fiber(std::move(owned_fiber)) {}
  FiberOwner(const FiberOwner&) = delete;
  FiberOwner& operator=(const FiberOwner&) = delete;
  ~FiberOwner() {
    if (fiber) enter(run, nullptr, fiber);
  }
  FiberRun& run;
  context::fiber fiber;
};

context::fiber make_fiber(FiberRun& run) {
  return context::fiber(std::allocator_arg, PooledStack(), [&run](context::fiber&& loop_side) {
    run.loop_side = std::move(loop_side);
    try {
      run.work();
    } catch (const context::detail::forced_unwind&) {
      throw;
    } catch (...) {
      run.failure = std::current_exception();
    }
    run.done = true;
    return std::move(run.loop_side);
  });
}

SocketReady poll_socket(int fd, bool read, bool write, std::optional<std::chrono::milliseconds> timeout) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = static_cast<short>((read ? POLLIN | POLLPRI : 0) | (write ? POLLOUT : 0));
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  SocketReady ready;
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int found = ::poll(&entry, 1, wait_ms);
    if (found < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "Waiting for a socket failed");
    }
    if (found == 0) {
      ready.timed_out = true;
      return ready;
    }
    // An error or a hang-up: the next read or write tells which.
    const bool failed = (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    ready.readable = read && (failed || (entry.revents & POLLIN) != 0);
    ready.writable = write && (failed || (entry.revents & POLLOUT) != 0);
    ready.exceptional = (entry.revents & POLLPRI) != 0;
    return ready;
  }
}

// One wait's time-out. Its handler may run after the wait is over (a later wait on the same
// descriptor may be under way then): `finished` keeps it from cancelling that one.
struct WaitTimeout {
  explicit WaitTimeout(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  asio::posix::stream_descriptor* socket = nullptr;
  bool expired = false;
  bool finished = false;
};

// The loop's wait for `socket` to be ready in the directions asked, up to the time-out.
asio::awaitable<void> wait_for(asio::posix::stream_descriptor& socket, bool read, bool write,
                               std::optional<std::chrono::milliseconds> timeout, SocketReady& ready) {
  const auto executor = co_await asio::this_coro::executor;
  if (read && write) {
    // Rare (a TLS renegotiation): both directions race, with the time-out.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor);
    timer.expires_after(timeout ? std::chrono::steady_clock::duration(*timeout) : std::chrono::hours(24 * 365));
    auto readable = socket.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    auto writable = socket.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
    auto expired = timer.async_wait(asio::use_awaitable);
    const auto which = co_await (std::move(readable) || std::move(writable) || std::move(expired));
    ready.readable = which.index() == 0;
    ready.writable = which.index() == 1;
    ready.timed_out = which.index() == 2;
    co_return;
  }
  // One direction, the usual case: the time-out cancels the wait. The timer's handler may run
  // after this frame is gone, so the state it touches is shared.
  std::shared_ptr<WaitTimeout> limit;
  if (timeout) {
    limit = std::make_shared<WaitTimeout>(executor);
    limit->socket = &socket;
    limit->timer.expires_after(*timeout);
    limit->timer.async_wait([limit](const boost::system::error_code& error) {
      if (error || limit->finished) return;
      limit->expired = true;
      boost::system::error_code ignored;
      (void)limit->socket->cancel(ignored);
    });
  }
  boost::system::error_code error;
  co_await socket.async_wait(read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                             asio::redirect_error(asio::use_awaitable, error));
  if (limit) {
    limit->finished = true;
    if (!limit->expired) limit->timer.cancel();
  }
  if (error != asio::error::operation_aborted) {
    // Ready, or failed: the next read or write tells the client library which.
    ready.readable = read;
    ready.writable = write;
  } else if (limit && limit->expired) {
    ready.timed_out = true;
  } else {
    throw boost::system::system_error(error, "Waiting for a socket");
  }
}

// The loop's wait for a socket that it does not own: registered for the wait only (released,
// not closed, so that the connection's next wait registers the same descriptor again).
asio::awaitable<void> wait_on_loop(int fd, bool read, bool write, std::optional<std::chrono::milliseconds> timeout,
                                   SocketReady& ready) {
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, fd);
  struct Release {
    asio::posix::stream_descriptor& socket;
    ~Release() { (void)socket.release(); }
  } release{socket};
  co_await wait_for(socket, read, write, timeout, ready);
}

// Guards every watch's registration: attached on the loop, dropped by its owner on any thread or
// by the loop's end.
constinit std::mutex watch_mutex;

}  // namespace

struct WatchRegistry;

struct SocketWatch::State {
  // The owner's descriptor number that the duplicate stands for; -1 while unregistered.
  int fd = -1;
  asio::execution_context* context = nullptr;
  std::optional<asio::posix::stream_descriptor> socket;
  WatchRegistry* registry = nullptr;
};

namespace {

// Unregisters and closes the duplicate (release, not close: asio's close would also switch the
// shared socket back to blocking).
void drop_locked(SocketWatch::State& state) noexcept {
  if (state.socket) {
    const int copy = state.socket->release();
    state.socket.reset();
    ::close(copy);
  }
  state.fd = -1;
  state.context = nullptr;
  state.registry = nullptr;
}

}  // namespace

// The watches registered with one loop. Services shut down in the reverse order of their making,
// and this one is made after the loop's reactor (by a watch's first descriptor): when the loop
// goes, the registrations are dropped while the reactor still stands.
struct WatchRegistry : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit WatchRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {
    const std::lock_guard lock(watch_mutex);
    for (SocketWatch::State* state : live) drop_locked(*state);
    live.clear();
  }
  std::unordered_set<SocketWatch::State*> live;
};

namespace {

void forget_locked(SocketWatch::State& state) noexcept {
  if (state.registry != nullptr) state.registry->live.erase(&state);
  drop_locked(state);
}

void attach(SocketWatch::State& state, const asio::any_io_executor& executor, asio::execution_context& context, int fd) {
  const std::lock_guard lock(watch_mutex);
  forget_locked(state);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::system_category(), "Duplicating a socket to watch failed");
  try {
    state.socket.emplace(executor, copy);
  } catch (...) {
    ::close(copy);
    throw;
  }
  state.registry = &asio::use_service<WatchRegistry>(context);
  state.registry->live.insert(&state);
  state.fd = fd;
  state.context = &context;
}

asio::awaitable<void> watch_on_loop(SocketWatch::State& state, int fd, bool read, bool write,
                                    std::optional<std::chrono::milliseconds> timeout, SocketReady& ready) {
  const auto executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!state.socket || state.fd != fd || state.context != &context) attach(state, executor, context, fd);
  co_await wait_for(*state.socket, read, write, timeout, ready);
}

}  // namespace

SocketWatch::SocketWatch() noexcept = default;

SocketWatch::~SocketWatch() { reset(); }

SocketReady SocketWatch::wait(int fd, bool read, bool write, std::optional<std::chrono::milliseconds> timeout) {
  if (!in_fiber()) return poll_socket(fd, read, write, timeout);
  if (!state_) state_ = std::make_shared<State>();
  SocketReady ready;
  std::function<asio::awaitable<void>()> wait = [state = state_.get(), fd, read, write, timeout, &ready] {
    return watch_on_loop(*state, fd, read, write, timeout, ready);
  };
  fiber_await(std::move(wait));
  return ready;
}

void SocketWatch::reset() noexcept {
  if (!state_) return;
  const std::lock_guard lock(watch_mutex);
  forget_locked(*state_);
}

bool in_fiber() noexcept { return running_fiber != nullptr; }

void fiber_await(std::function<asio::awaitable<void>()> operation) {
  FiberRun* const run = running_fiber;
  if (run == nullptr) throw std::logic_error("fiber_await outside a fiber");
  run->pending = std::move(operation);
  run->loop_side = std::move(run->loop_side).resume();
  if (std::exception_ptr failure = std::exchange(run->wait_failure, nullptr)) std::rethrow_exception(failure);
}

asio::awaitable<void> run_in_fiber_void(std::function<void()> work) {
  FiberRun run;
  run.work = std::move(work);
  FiberOwner owner{run, make_fiber(run)};
  for (;;) {
    run.resumed = std::chrono::steady_clock::now();
    enter(run, &run, owner.fiber);
    run.ran += std::chrono::steady_clock::now() - run.resumed;
    if (run.done) break;
    std::function<asio::awaitable<void>()> operation = std::move(run.pending);
    run.pending = nullptr;
    try {
      co_await operation();
    } catch (...) {
      run.wait_failure = std::current_exception();
    }
  }
  if (run.failure) std::rethrow_exception(run.failure);
}

void bound_fiber_share() {
  if (running_fiber != nullptr) running_fiber->bounded = true;
}

void check_fiber_share() {
  const FiberRun* const run = running_fiber;
  if (run == nullptr || !run->bounded) return;
  if (run->ran + (std::chrono::steady_clock::now() - run->resumed) > kFiberShare) throw FiberShareSpent{};
}

SocketReady wait_socket(int fd, bool read, bool write, std::optional<std::chrono::milliseconds> timeout) {
  if (!in_fiber()) return poll_socket(fd, read, write, timeout);
  SocketReady ready;
  std::function<asio::awaitable<void>()> wait = [fd, read, write, timeout, &ready] {
    return wait_on_loop(fd, read, write, timeout, ready);
  };
  fiber_await(std::move(wait));
  return ready;
}

void pause_for(std::chrono::steady_clock::duration duration) {
  if (!in_fiber()) {
    std::this_thread::sleep_for(duration);
    return;
  }
  std::function<asio::awaitable<void>()> sleep = [duration] { return sleep_for(duration); };
  fiber_await(std::move(sleep));
}

bool register_fiber_local(FiberLocal local) {
  const int slot = fiber_local_count.load(std::memory_order_relaxed);
  if (slot >= kMaxFiberLocals) throw std::logic_error("Too many fiber locals");
  fiber_locals[slot] = local;
  fiber_local_count.store(slot + 1, std::memory_order_release);
  return true;
}

}  // namespace kelm::async
