#pragma once
// The change-event sink of a worker's backends: each event goes to its channel's stream on the
// message bus, from where the broker hands it to the subscribed consoles and agents.
//
// An event that Redis refuses (no memory left, no connection) waits in a bounded queue, and the
// sink's own thread sends it again, before the events that came after it, for up to
// `Limits::retry_for`. An event given up then (or refused by a full queue, or still waiting when
// the sink goes) is counted and logged with its channel, and the same thread adds it to the
// daemon's count of lost change events in Redis (redis/lost_change_events.hpp) once Redis takes
// writes again; until then the sink keeps the number itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/messagebus/message.hpp"
#include "server/backend/core/backend.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::webapp {

class BusEventSink final : public backend::EventSink {
 public:
  struct Limits {
    // How long an event is sent again before it is given up.
    std::chrono::steady_clock::duration retry_for = std::chrono::seconds(30);
    // Events waiting at most; more are given up at once.
    std::size_t max_waiting = 10000;
    // The pause after the first refusal, doubled after each further one up to `longest_pause`.
    std::chrono::steady_clock::duration first_pause = std::chrono::milliseconds(50);
    std::chrono::steady_clock::duration longest_pause = std::chrono::seconds(1);
  };

  explicit BusEventSink(messagebus::Transport transport) : BusEventSink(std::move(transport), Limits{}) {}
  BusEventSink(messagebus::Transport transport, Limits limits);
  // Stops the retrying thread; events still waiting are given up.
  ~BusEventSink() override;
  BusEventSink(const BusEventSink&) = delete;
  BusEventSink& operator=(const BusEventSink&) = delete;

  // Blocking: runs on the executor thread that committed the write. A Redis failure leaves the
  // event waiting for the retrying thread; other failures (a message without channel) propagate
  // (the backend's after-commit queue logs them; the write itself stands).
  void send(const kelm::messagebus::Message& message) override;

  // Events given up since the sink was made.
  std::uint64_t dropped_events() const { return dropped_.load(); }
  // Events waiting to be sent again.
  std::size_t waiting_events() const;

 private:
  struct Waiting {
    kelm::messagebus::Message message;
    std::chrono::steady_clock::time_point give_up_at;
  };

  void retry_loop(std::stop_token stop);
  void give_up(const kelm::messagebus::Message& message, std::string_view reason);
  // Adds the events given up and not yet counted in Redis to the daemon's count. Called with the
  // lock held, which it releases during the call; the failure's text, empty when they were added.
  std::string report_lost(std::unique_lock<std::mutex>& lock);

  messagebus::Transport transport_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Waiting> waiting_;
  std::atomic<std::uint64_t> dropped_{0};
  // Given up but not yet in the daemon's count, and the Unix time of the first of them.
  std::uint64_t unreported_ = 0;
  std::int64_t unreported_since_ = 0;
  // Started with the first refused event; declared last, so it ends before the members it uses.
  std::jthread retrier_;
};

}  // namespace vozarerid::webapp
