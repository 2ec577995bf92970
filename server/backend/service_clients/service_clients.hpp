#pragma once
// The process's pool of service clients: the connections of a depot server to its configuration
// server, shared by the backend ("backend"), the manager ("manager") and the workers' bus
// listeners ("messagebus jsonrpc", "messagebus terminal", "messagebus process"). While option
// shared-service-connection is true every name stands for the one shared client of the process.
//
// Thread-safe: one lock serialises creation (login, CA fetch and bus connect included), lookup
// and stopping.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"

namespace vozarerid::backend {

// An unconnected client to the configuration server of the global configuration: this server's
// host id and key as credentials, kelm_ca verification with the CA file of option ssl-ca-cert,
// objects made from JSON-RPC results, and the server certificate of options ssl-server-cert and
// ssl-server-key as client certificate when both files exist.
std::shared_ptr<kelm::client::ServiceClient> new_service_client(std::string_view user_agent = "vozarerid");

// The pooled, connected client for a purpose, created on first use (connect, CA fetch with the
// CA file rewritten on the first connection of the process, bus connect); a failure propagates
// and stores nothing. `listener`, when given, is registered on its bus connection and told at
// once when the bus is already connected.
std::shared_ptr<kelm::client::ServiceClient> get_service_client(
    std::string name = {}, const std::shared_ptr<kelm::client::MessagebusListener>& listener = nullptr);

// Stops every pooled client and empties the pool.
void stop_service_clients();

// The worker id that the pooled clients made from now on name in their user agent; none (the
// start value) outside a worker. A worker's assembly sets it before it builds anything.
void set_service_client_worker_id(std::optional<std::string> worker_id);

}  // namespace vozarerid::backend
