#pragma once
// The change-event sink of a worker's backends: each event goes to its channel's stream on the
// message bus, from where the broker hands it to the subscribed consoles and agents.

#include "common/messagebus/message.hpp"
#include "server/backend/core/backend.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::webapp {

class BusEventSink final : public backend::EventSink {
 public:
  explicit BusEventSink(messagebus::Transport transport) : transport_(std::move(transport)) {}

  // Blocking: runs on the executor thread that committed the write. Redis errors propagate (the
  // backend's after-commit queue logs them; the write itself stands).
  void send(const kelm::messagebus::Message& message) override;

 private:
  messagebus::Transport transport_;
};

}  // namespace vozarerid::webapp
