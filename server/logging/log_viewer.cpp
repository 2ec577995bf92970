/*
 * Runs a log stream reader in the foreground until it is told to stop. In the sub-command the main
 * thread waits for a signal while a second thread runs `log_viewer`, which itself only waits while
 * the reader's own threads print. Both sides meet in one process-wide stop flag, guarded by its
 * mutex.
 */
#include "server/logging/log_viewer.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/logging/context.hpp"
#include "server/logging/init_logging.hpp"
#include "server/logging/log_settings.hpp"
#include "server/logging/redis_log_adapter.hpp"

namespace vozarerid::logging {
namespace {

struct ViewerStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
};

ViewerStop& viewer_stop() {
  static ViewerStop stop;
  return stop;
}

}  // namespace

void log_viewer(const config::Config& config, const redis::RedisAccess& redis, std::FILE* out) {
  auto& stop = viewer_stop();
  {
    std::lock_guard lock(stop.mutex);
    stop.requested = false;
  }
  kelm::logging::set_filter_from_string(config.get("log_filter"));
  LogAdapterOptions options;
  // Holds `config` by reference, so it has to outlive the reader; each call takes a fresh
  // snapshot.
  options.settings = [&config] { return log_adapter_settings(*config.snapshot(), config.global_config()); };
  options.redis = redis;
  options.stderr_file = out;
  RedisLogAdapterThread reader(std::move(options));
  std::unique_lock lock(stop.mutex);
  stop.changed.wait(lock, [&] { return stop.requested; });
  // Released before the reader is stopped, which can take seconds, so that `stop_log_viewer` does
  // not block on the mutex meanwhile.
  lock.unlock();
  reader.stop();
}

void stop_log_viewer() {
  auto& stop = viewer_stop();
  {
    std::lock_guard lock(stop.mutex);
    stop.requested = true;
  }
  stop.changed.notify_all();
}

int log_viewer_main(const config::Config& config, const redis::RedisAccess& redis) {
  // Blocked before any thread starts, so that every thread inherits the mask and only the wait
  // below takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  init_logging(config, redis, "local");
  const pthread_t main_thread = pthread_self();
  std::exception_ptr failure;
  std::thread viewer([&] {
    try {
      log_viewer(config, redis);
    } catch (...) {
      failure = std::current_exception();
      // Ends the wait of the main thread.
      pthread_kill(main_thread, SIGTERM);
    }
  });
  int received = 0;
  sigwait(&signals, &received);
  stop_log_viewer();
  viewer.join();
  // `failure` is written by the viewer thread and read only after the join, so it needs no lock.
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace vozarerid::logging
