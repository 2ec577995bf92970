#include "server/logging/redis_log_handler.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logging/levels.hpp"
#include "common/logging/log_exception.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "server/logging/log_record_map.hpp"
#include "server/redis/pools.hpp"

namespace vozarerid::logging {
namespace {

using kelm::logging::LogRecord;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A timeout that lets get_redis_connection make exactly one attempt: this thread does its own
// waiting, so that it notices the stop flag and a changed server address.
constexpr double kSingleAttempt = 1e-9;

constexpr std::string_view kGeneralLogger = "vozarerid.general";

Fields make_entry(const LogRecord& record, std::size_t max_msg_len, bool mask) {
  Fields fields;
  fields.reserve(record.context.size() + 1);
  for (const auto& [key, value] : record.context) fields.emplace_back(key, kelm::types::to_text(value));
  fields.emplace_back("record", kelm::utils::msgpack_encode(log_record_to_dict(record, max_msg_len, mask)));
  return fields;
}

}  // namespace

struct RedisLogHandler::State {
  State(RedisLogHandlerSettings s, redis::RedisAccess r) : settings(std::move(s)), access(std::move(r)) {}

  const RedisLogHandlerSettings settings;
  const redis::RedisAccess access;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Fields> queue;
  std::uint64_t dropped = 0;
  bool stop_requested = false;
  bool stopped = false;

  // Waits up to `duration` for the stop flag; returns whether it is set.
  bool wait_for_stop(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, duration, [this] { return stop_requested; });
  }

  bool full() const { return queue.size() >= settings.max_queued_records; }

  // The entry that reports records dropped at the queue bound.
  Fields dropped_entry(std::uint64_t count) const {
    LogRecord record = kelm::logging::make_record(
        kGeneralLogger, kelm::logging::WARNING, std::source_location::current(),
        fmt::format("Dropped {} log records while Redis was unreachable (queue limit {})", count,
                    settings.max_queued_records));
    record.context.insert_or_assign("logger", std::string(kGeneralLogger));
    return make_entry(record, settings.max_msg_len, false);
  }

  void send(redis::RedisClient& client, const std::deque<Fields>& batch, std::uint64_t dropped_count) const {
    auto pipeline = client.pipeline(true);
    auto add = [&](const Fields& fields) {
      redis::Command command("XADD", settings.stream_key, "MAXLEN", "~", settings.stream_max_records, "*");
      for (const auto& [key, value] : fields) command.arg(key).arg(value);
      pipeline.add(std::move(command));
    };
    for (const auto& fields : batch) add(fields);
    // The dropped records came after everything that was queued, so the report follows them.
    if (dropped_count > 0) add(dropped_entry(dropped_count));
    pipeline.execute(true);
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "RedisLogHandler");
    std::optional<redis::RedisClient> client;
    bool trimmed = false;
    // Set when the stop flag came during a pause: one more attempt sends what is queued.
    bool last_attempt = false;
    for (;;) {
      std::deque<Fields> batch;
      std::uint64_t dropped_count = 0;
      try {
        if (!client) client = redis::get_redis_connection(access.settings()->internal_url, 0, kSingleAttempt);
        if (!trimmed) {
          client->command("XTRIM", settings.stream_key, "MAXLEN", "~", settings.stream_max_records);
          trimmed = true;
        }
        const bool stopping = wait_for_stop(settings.max_delay);
        {
          std::lock_guard lock(mutex);
          batch.swap(queue);
          dropped_count = std::exchange(dropped, 0);
        }
        if (!batch.empty() || dropped_count > 0) send(*client, batch, dropped_count);
        if (stopping) break;
      } catch (const redis::ConnectionError&) {
        if (!retry_later(client, dropped_count, last_attempt)) break;
      } catch (const redis::TimeoutError&) {
        if (!retry_later(client, dropped_count, last_attempt)) break;
      } catch (...) {
        // Nothing of this process reaches the stream any more: say so where it can be seen.
        const auto failure = std::current_exception();
        kelm::logging::handle_log_exception(failure, nullptr, true, true);
        kelm::logging::get_logger(kGeneralLogger)
            .log_exception(kelm::logging::ERROR, failure, "Redis log handler failed, log records are no longer sent");
        break;
      }
    }
    std::lock_guard lock(mutex);
    stopped = true;
    wake.notify_all();
  }

  // After a refused or lost connection: the batch in flight is lost (it may have reached the
  // server), the count of dropped records is kept for the next report, and the next attempt
  // obtains a client anew (the server address may have changed). Waits for the next attempt and
  // returns whether there is one.
  bool retry_later(std::optional<redis::RedisClient>& client, std::uint64_t dropped_count, bool& last_attempt) {
    client.reset();
    {
      std::lock_guard lock(mutex);
      dropped += dropped_count;
    }
    if (last_attempt) return false;
    if (wait_for_stop(settings.retry_interval)) last_attempt = true;
    return true;
  }
};

RedisLogHandler::RedisLogHandler(RedisLogHandlerSettings settings, redis::RedisAccess redis)
    : state_(std::make_shared<State>(std::move(settings), std::move(redis))) {
  set_name(std::string(kName));
  // The thread shares the state, so it may outlive this object when it does not stop in time.
  std::thread([state = state_] { state->run(); }).detach();
}

RedisLogHandler::~RedisLogHandler() { stop(); }

kelm::types::Map RedisLogHandler::log_record_to_dict(const LogRecord& record) const {
  return logging::log_record_to_dict(record, state_->settings.max_msg_len, level() != kelm::logging::SECRET);
}

void RedisLogHandler::emit(LogRecord& record) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.full()) {
      ++s.dropped;
      return;
    }
  }
  Fields entry = make_entry(record, s.settings.max_msg_len, level() != kelm::logging::SECRET);
  std::lock_guard lock(s.mutex);
  if (s.full()) {
    ++s.dropped;
    return;
  }
  s.queue.push_back(std::move(entry));
}

void RedisLogHandler::stop() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.stop_requested = true;
  s.wake.notify_all();
  s.wake.wait_for(lock, kStopTimeout, [&s] { return s.stopped; });
}

const RedisLogHandlerSettings& RedisLogHandler::settings() const { return state_->settings; }

std::size_t RedisLogHandler::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::uint64_t RedisLogHandler::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool RedisLogHandler::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

}  // namespace vozarerid::logging
