/*
 * Keeps one flag per thread that says whether the thread runs an event loop; the scope, the
 * exchange function and the debug assertion share it, so marking one thread leaves the others
 * unmarked.
 */
#include "common/utils/event_loop_thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelm::utils {

namespace {
thread_local bool event_loop_thread = false;
}  // namespace

EventLoopThreadScope::EventLoopThreadScope() : previous_(event_loop_thread) { event_loop_thread = true; }
// Restores the earlier mark instead of clearing it, so an inner scope does not unmark a thread
// that an outer one marked.
EventLoopThreadScope::~EventLoopThreadScope() { event_loop_thread = previous_; }

bool is_event_loop_thread() noexcept { return event_loop_thread; }

bool exchange_event_loop_thread(bool marked) noexcept {
  const bool previous = event_loop_thread;
  event_loop_thread = marked;
  return previous;
}

void assert_not_event_loop_thread([[maybe_unused]] const char* what) noexcept {
#ifndef NDEBUG
  if (event_loop_thread) {
    std::fprintf(stderr, "%s on an event-loop thread: blocking work belongs on the executor pool\n", what);
    std::abort();
  }
#endif
}

}  // namespace kelm::utils
