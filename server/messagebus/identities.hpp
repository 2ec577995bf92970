#pragma once
// Who is who on the message bus, and the one validator of channel names.
//
// A user id is the `sender` of a participant's messages and the name of its own user channel.
// `check_channel_name` is applied before every access decision and to every stream key the
// clean-up finds; callers use its result for decisions only and keep the name as written for
// subscribing and sending. Everything here is synchronous, reads no Redis and may be called from
// any thread; the node, worker and alias forms are cached for the life of the process because
// they are formed for every message a worker sends.

#include <string>
#include <string_view>

namespace vozarerid::messagebus {

// The kinds of the channels "service:depot:<host id>:<kind>".
inline constexpr std::string_view kServiceChannelKinds[] = {"jsonrpc", "terminal", "process", "filetransfer"};

// "host:<host id>"; the host id passes forceHostId (its value error reaches the caller).
std::string get_user_id_for_host(std::string_view host_id);
// "user:<user name>"; the name passes forceUserId.
std::string get_user_id_for_user(std::string_view user_id);
// "service_node:<node name>", lower-cased.
std::string get_user_id_for_service_node(std::string_view node_name);
// "service_worker:<node name>:<worker number>", lower-cased; the worker id is "<node>:<number>".
std::string get_user_id_for_service_worker(std::string_view worker_id);

// The worker process names its own worker id ("<node>:<number>") once at start.
void set_messagebus_worker_id(std::string worker_id);
// "service_worker:<node>:<number>" of the running worker process; std::runtime_error
// "Not running in a worker process" elsewhere.
std::string get_messagebus_worker_id();

// "service:config:<rest>" as "service:depot:<configserver_id>:<rest>"; value error
// "Invalid config service channel: '<channel>'" for any other channel.
std::string get_config_service_channel(std::string_view channel, std::string_view configserver_id);

// The normalised channel, or kelm::exceptions::ValueError with the kind's text
// ("Invalid host channel: '<channel>'", ...).
std::string check_channel_name(std::string_view channel);

}  // namespace vozarerid::messagebus
