#pragma once
// Blocking-style code run on an event loop without blocking it. `run_in_fiber(work)` runs `work`
// on a stack of its own on the awaiting coroutine's thread; wherever `work` would wait, it calls
// `fiber_await(operation)`, which switches back to the coroutine. The coroutine co_awaits the
// operation on the loop (other tasks run meanwhile, the coroutine keeps its log context) and then
// switches back into the fiber, which goes on where it stopped.
//
// Code that may run both on a pool thread and in a fiber asks `in_fiber()` and waits the blocking
// way outside one: `wait_socket` and `pause_for` below do exactly that.
//
// Thread-local state that follows one line of work (the open database sessions of a thread, the
// timings of the running call) must follow the fiber instead, as other fibers run on the same
// thread while it waits: such a thread-local registers with `register_fiber_local`, and every
// switch into a fiber installs the fiber's own value and every switch out restores the thread's.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kelm::async {

// True inside a fiber that `run_in_fiber` runs on this thread.
bool in_fiber() noexcept;

// Inside a fiber: has the coroutine that drives it co_await `operation()` and returns when it
// completed; its failure is thrown here. std::logic_error outside a fiber.
void fiber_await(std::function<boost::asio::awaitable<void>()> operation);

// Runs `work` in a fiber on the awaiting coroutine's thread; its failure is rethrown to the
// awaiting coroutine. Destroying the coroutine while the fiber waits unwinds the fiber's stack.
boost::asio::awaitable<void> run_in_fiber_void(std::function<void()> work);

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_in_fiber(F work) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    std::function<void()> job = std::move(work);
    co_await run_in_fiber_void(std::move(job));
  } else {
    std::optional<Result> result;
    std::function<void()> job = [&result, &work] { result.emplace(work()); };
    co_await run_in_fiber_void(std::move(job));
    co_return std::move(*result);
  }
}

// What a socket wait found ready.
struct SocketReady {
  bool readable = false;
  bool writable = false;
  // Out-of-band data or an error condition.
  bool exceptional = false;
  bool timed_out = false;
};

// Waits until `fd` is readable (`read`) or writable (`write`), or `timeout` passed (none: without
// end). In a fiber the loop waits; elsewhere poll(2) does. A failing poll throws system_error.
SocketReady wait_socket(int fd, bool read, bool write, std::optional<std::chrono::milliseconds> timeout);

// A socket's registration with the loop, kept across the waits of one owner (a database
// connection that waits in fibers call after call): a wait then costs no registering and
// unregistering of the socket, two system calls (each wait still re-arms it, which reports a
// socket that is ready already). It watches a duplicate of the descriptor: the owner may close its own whenever it likes
// (a client library does on a failure), and the number, soon another socket's, is never touched
// here. One wait at a time; `reset` and the destructor may run on any thread while no wait is
// under way, also after the loop has gone.
class SocketWatch {
 public:
  SocketWatch() noexcept;
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // As `wait_socket`; in a fiber `fd` stays registered with the fiber's loop afterwards. A wait
  // for another descriptor number or on another loop registers anew.
  SocketReady wait(int fd, bool read, bool write, std::optional<std::chrono::milliseconds> timeout);
  // Drops the registration. Due before the watched number may name another socket for the owner
  // (a new connection on the same handle).
  void reset() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Pauses for `duration`: the fiber on a timer of the loop, any other caller in a sleep.
void pause_for(std::chrono::steady_clock::duration duration);

// A thread-local pointer that belongs to the fiber running on a thread: `get` reads this thread's
// value, `set` replaces it. Register during static initialisation (before any fiber runs); at
// most a handful exist. Returns true, for use as a static's initialiser.
struct FiberLocal {
  void* (*get)();
  void (*set)(void*);
};
bool register_fiber_local(FiberLocal local);

}  // namespace kelm::async
