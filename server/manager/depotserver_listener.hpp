#pragma once
// The manager's listener on a depot server's bus connection to its configuration server: it
// answers trace requests at once and logs subscription events. Its callbacks run in the bus
// thread of the manager's service client.

#include "common/client/messagebus.hpp"

namespace vozarerid::manager {

class DepotserverManagerMessagebusListener : public kelm::client::MessagebusListener {
 public:
  using kelm::client::MessagebusListener::MessagebusListener;
  void message_received(const kelm::messagebus::Message& message) override;
};

// The answer to a trace request: from "@" (the broker puts in the connection's user id) to the
// request's back channel or sender, with the request's trace and payload.
kelm::messagebus::Message trace_response(const kelm::messagebus::Message& request);

}  // namespace vozarerid::manager
