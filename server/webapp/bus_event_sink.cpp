#include "server/webapp/bus_event_sink.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "common/logging/logger.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/lost_change_events.hpp"

namespace vozarerid::webapp {
namespace {

kelm::logging::KELMLogger& event_log() { return kelm::logging::get_logger("vozarerid.messagebus.events"); }

// Shorter than one connection attempt: a Redis that cannot be reached is tried once, and the
// event waits for the retrying thread instead of holding the thread that committed the write.
constexpr double kOneConnectionAttempt = 0.001;

}  // namespace

BusEventSink::BusEventSink(messagebus::Transport transport, Limits limits)
    : transport_(std::move(transport)), limits_(limits) {}

BusEventSink::~BusEventSink() {
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();
  }
}

std::size_t BusEventSink::waiting_events() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void BusEventSink::send(const kelm::messagebus::Message& message) {
  std::string failure;
  {
    std::unique_lock lock(mutex_);
    // Events behind one that waits wait too: a channel's events keep their order.
    if (waiting_.empty()) {
      lock.unlock();
      try {
        (void)transport_.sync_send_message(message, nullptr, kOneConnectionAttempt);
        return;
      } catch (const redis::RedisError& error) {
        failure = error.what();
      }
      lock.lock();
    }
    if (waiting_.size() >= limits_.max_waiting) {
      lock.unlock();
      give_up(message, "too many events are waiting to be sent again");
      return;
    }
    waiting_.push_back(Waiting{message, std::chrono::steady_clock::now() + limits_.retry_for});
    if (!retrier_.joinable()) retrier_ = std::jthread([this](std::stop_token stop) { retry_loop(std::move(stop)); });
  }
  wake_.notify_one();
  if (!failure.empty()) {
    event_log().info("Change event for channel '{}' not written, sending it again: {}", message.channel(), failure);
  }
}

void BusEventSink::retry_loop(std::stop_token stop) {
  auto pause = limits_.first_pause;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (waiting_.empty() && unreported_ == 0) {
      pause = limits_.first_pause;
      wake_.wait(lock, stop, [this] { return !waiting_.empty() || unreported_ > 0; });
      continue;
    }
    std::string failure;
    if (unreported_ > 0) failure = report_lost(lock);
    if (!waiting_.empty()) {
      kelm::messagebus::Message message = waiting_.front().message;
      lock.unlock();
      try {
        (void)transport_.sync_send_message(message, nullptr, kOneConnectionAttempt);
        lock.lock();
        waiting_.pop_front();
      } catch (const std::exception& error) {
        failure = error.what();
        lock.lock();
      }
    }
    if (failure.empty()) {
      pause = limits_.first_pause;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    std::deque<Waiting> expired;
    while (!waiting_.empty() && waiting_.front().give_up_at <= now) {
      expired.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (!expired.empty()) {
      lock.unlock();
      for (const Waiting& event : expired) give_up(event.message, failure);
      lock.lock();
    }
    wake_.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, limits_.longest_pause);
  }
  std::deque<Waiting> left = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  for (const Waiting& event : left) give_up(event.message, "the worker stopped");
  lock.lock();
  // One last attempt: what Redis refuses now is lost with this worker.
  if (unreported_ > 0) {
    const std::uint64_t unreported = unreported_;
    if (const std::string failure = report_lost(lock); !failure.empty()) {
      event_log().error("{} lost change events not added to the daemon's count: {}", unreported, failure);
    }
  }
}

std::string BusEventSink::report_lost(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t count = unreported_;
  const std::int64_t since = unreported_since_;
  lock.unlock();
  std::string failure;
  try {
    auto client = transport_.redis().client(kOneConnectionAttempt);
    redis::add_lost_change_events(client, redis::lost_change_events_key(transport_.redis()), count, since);
  } catch (const std::exception& error) {
    failure = error.what();
    if (failure.empty()) failure = "connection error";
  }
  lock.lock();
  if (failure.empty()) {
    // Events given up during the call stay for the next one.
    unreported_ -= count;
    if (unreported_ == 0) unreported_since_ = 0;
  }
  return failure;
}

void BusEventSink::give_up(const kelm::messagebus::Message& message, std::string_view reason) {
  std::lock_guard lock(mutex_);
  // Counted after the log line is written: who sees the count finds the line.
  const std::uint64_t dropped = dropped_.load() + 1;
  event_log().error("Change event for channel '{}' given up ({} given up so far): {}", message.channel(), dropped,
                    reason);
  dropped_.store(dropped);
  if (unreported_++ == 0) unreported_since_ = static_cast<std::int64_t>(std::time(nullptr));
  // The retrying thread adds the number to the daemon's count, also when no event waited.
  if (!retrier_.joinable()) retrier_ = std::jthread([this](std::stop_token stop) { retry_loop(std::move(stop)); });
  wake_.notify_one();
}

}  // namespace vozarerid::webapp
