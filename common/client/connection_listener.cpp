/*
 * Ties listeners to a scope and runs callbacks in threads that are tracked until they are joined.
 * Callbacks with a key go into a queue for that key; the first one starts a thread through start,
 * and that thread drains the queue and then removes it. Thread entries and queues have a mutex
 * each, and no callback runs while either is held.
 */
#include "common/client/connection_listener.hpp"

#include <pthread.h>

#include "common/client/service_client.hpp"
#include "common/logging/context.hpp"
#include "common/logging/logger.hpp"

namespace kelm::client {

ListenerRegistration::ListenerRegistration(ServiceClient& client, std::shared_ptr<ServiceConnectionListener> listener)
    : client_(client), listener_(std::move(listener)) {
  client_.register_connection_listener(listener_);
}

ListenerRegistration::~ListenerRegistration() { client_.unregister_connection_listener(listener_); }

namespace {

void run_logged(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& error) {
    logging::get_logger("kelm.client").log(logging::ERROR, logging::stack_info, "Error in {}: {}",
                                           kCallbackThreadName, error.what());
  } catch (...) {
    logging::get_logger("kelm.client").error("Error in {}: unknown error", kCallbackThreadName);
  }
}

}  // namespace

std::thread start_callback_thread(std::function<void()> callback) {
  return std::thread(logging::bind_context([callback = std::move(callback)] {
    // The kernel keeps 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), std::string(kCallbackThreadName).substr(0, 15).c_str());
    run_logged(callback);
  }));
}

void CallbackThreads::start(std::function<void()> callback) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread = start_callback_thread([callback = std::move(callback), done] {
    // The destructor sets the flag also when the callback throws, so the entry is still recognised
    // as finished.
    struct MarkDone {
      std::atomic<bool>& flag;
      ~MarkDone() { flag = true; }
    } mark{*done};
    callback();
  });
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.push_back({std::move(thread), std::move(done)});
  }
  // Joined after the lock is released, so that other callers of start do not wait for threads to
  // exit.
  for (auto& entry : finished) entry.thread.join();
}

void CallbackThreads::start_in_order(const void* key, std::function<void()> callback) {
  {
    std::lock_guard lock(queues_->mutex);
    // A key in the map means that a thread is serving it, even while its queue is empty because
    // the last callback is still running.
    auto [queue, fresh] = queues_->waiting.try_emplace(key);
    queue->second.push_back(std::move(callback));
    // A thread is still running this key's queue and takes the callback after the earlier ones.
    if (!fresh) return;
  }
  // Holds the queues by shared pointer and does not capture this, as the thread may outlive the
  // owner.
  auto run_queue = [queues = queues_, key] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(queues->mutex);
        auto queue = queues->waiting.find(key);
        // The check and the erase share one lock: a callback handed over at this moment is either
        // seen here or finds no key and starts a new thread.
        if (queue->second.empty()) {
          queues->waiting.erase(queue);
          return;
        }
        next = std::move(queue->second.front());
        queue->second.pop_front();
      }
      // Runs without the lock, so a callback may itself hand over more work, for its own key too.
      run_logged(next);
    }
  };
  try {
    start(std::move(run_queue));
  } catch (...) {
    // No thread runs the queue: the next callback of the key starts one instead of waiting behind it.
    std::lock_guard lock(queues_->mutex);
    queues_->waiting.erase(key);
    throw;
  }
}

void CallbackThreads::join_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and joined without it: a callback that is still running may call
    // start, which needs the same mutex.
    all.swap(entries_);
  }
  for (auto& entry : all) {
    // A callback that ends its owner cannot wait for itself.
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      entry.thread.detach();
    } else {
      entry.thread.join();
    }
  }
}

}  // namespace kelm::client
