#include "server/webapp/bus_event_sink.hpp"

#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::webapp {

void BusEventSink::send(const kelm::messagebus::Message& message) { (void)transport_.sync_send_message(message); }

}  // namespace vozarerid::webapp
