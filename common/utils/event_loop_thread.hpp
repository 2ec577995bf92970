#pragma once
// Marks the threads that run an event loop, so that blocking code (database sessions) can refuse
// to run there: one blocking call on a loop thread stalls every connection of the process.

namespace kelm::utils {

// Marks the calling thread as an event-loop thread until the scope ends.
class EventLoopThreadScope {
 public:
  EventLoopThreadScope();
  ~EventLoopThreadScope();
  EventLoopThreadScope(const EventLoopThreadScope&) = delete;
  EventLoopThreadScope& operator=(const EventLoopThreadScope&) = delete;

 private:
  bool previous_;
};

bool is_event_loop_thread() noexcept;
// Marks or unmarks the calling thread and returns its previous mark: a fiber that runs on a loop
// thread waits through the loop and may use blocking-style code.
bool exchange_event_loop_thread(bool marked) noexcept;

// In debug builds: aborts with a message naming `what` when called on an event-loop thread.
void assert_not_event_loop_thread(const char* what) noexcept;

}  // namespace kelm::utils
