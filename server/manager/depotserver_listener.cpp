/*
 * Handles the manager's incoming bus messages: message_received logs each one at debug level, lets
 * trace_response build the reply to a trace request and sends it over the listener's bus, and
 * writes out channel subscription events in full. Other types get only the first log line.
 */
#include "server/manager/depotserver_listener.hpp"

#include "common/logging/logger.hpp"
#include "common/messagebus/message.hpp"
#include "common/messagebus/message_types.hpp"

namespace vozarerid::manager {
namespace {

using kelm::messagebus::Message;
using kelm::messagebus::MessageType;

kelm::logging::KELMLogger& listener_log() { return kelm::logging::get_logger("vozarerid.manager"); }

}  // namespace

Message trace_response(const Message& request) {
  kelm::types::Map fields{{"sender", "@"},
                          {"channel", std::string(request.response_channel())},
                          {"ref_id", std::string(request.id())},
                          {"req_trace", request.get("trace")},
                          {"trace", kelm::types::Map{{"sender_ws_send", kelm::messagebus::timestamp()}}}};
  // The payload is copied only if present, so a request without one gets a reply without the
  // field.
  if (request.has_field("payload")) fields.insert_or_assign("payload", request.get("payload"));
  return Message::create(MessageType::TRACE_RESPONSE, std::move(fields));
}

void DepotserverManagerMessagebusListener::message_received(const Message& message) {
  listener_log().debug("Message received: {}", message.debug_form());
  const auto type = kelm::messagebus::message_type_from_text(message.type());
  if (type == MessageType::TRACE_REQUEST) {
    // With no bus at hand the request is dropped without a reply.
    if (kelm::client::Messagebus* bus = messagebus()) bus->send_message(trace_response(message));
  } else if (type == MessageType::CHANNEL_SUBSCRIPTION_EVENT) {
    listener_log().debug("Channels subscription event: {}", kelm::types::repr(kelm::types::Value(message.to_dict())));
  }
}

}  // namespace vozarerid::manager
