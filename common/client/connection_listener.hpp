#pragma once
// Observers of a service client's connection, and the threads their callbacks run in.

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelm::client {

class ServiceClient;

// Every operation does nothing unless overridden. All but address_changed run in a callback
// thread of their own; address_changed runs in the thread that switched the address.
class ServiceConnectionListener {
 public:
  virtual ~ServiceConnectionListener() = default;
  virtual void connection_open(ServiceClient&) {}
  virtual void connection_established(ServiceClient&) {}
  virtual void connection_closed(ServiceClient&) {}
  virtual void connection_failed(ServiceClient&, const std::exception&) {}
  virtual void address_changed(ServiceClient&, const std::string& /*address*/) {}
};

// Registers a listener with a client for a scope; unregisters it when the scope ends, also by an
// exception.
class ListenerRegistration {
 public:
  ListenerRegistration(ServiceClient& client, std::shared_ptr<ServiceConnectionListener> listener);
  ~ListenerRegistration();
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;

 private:
  ServiceClient& client_;
  std::shared_ptr<ServiceConnectionListener> listener_;
};

inline constexpr const char* kCallbackThreadName = "kelmservice-CallbackThread";

// Runs `callback` in a new thread named "kelmservice-CallbackThread" under the log context of
// the creating thread. An error of the callback is logged ("Error in <thread>: <error>") and goes
// no further. The owner joins the thread.
std::thread start_callback_thread(std::function<void()> callback);

// The callback threads of one owner: those that have finished are joined whenever a new one
// starts, the others by `join_all` (also at destruction). Thread-safe.
class CallbackThreads {
 public:
  CallbackThreads() = default;
  ~CallbackThreads() { join_all(); }
  CallbackThreads(const CallbackThreads&) = delete;
  CallbackThreads& operator=(const CallbackThreads&) = delete;

  void start(std::function<void()> callback);
  // Callbacks given the same `key` run one after another, in the order given, in one callback
  // thread at a time; those of different keys run side by side. An error of one is logged and
  // the next still runs.
  void start_in_order(const void* key, std::function<void()> callback);
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Shared with the threads that run the queues: a callback may end the owner (see `join_all`).
  struct Queues {
    std::mutex mutex;
    std::map<const void*, std::deque<std::function<void()>>> waiting;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::shared_ptr<Queues> queues_ = std::make_shared<Queues>();
};

}  // namespace kelm::client
