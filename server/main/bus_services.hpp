#pragma once
// The message-bus services of a worker after JSON-RPC over the bus: file transfers, processes and
// terminals, in this order.

#include <string>
#include <vector>

#include "server/messagebus/redis_transport.hpp"
#include "server/webapp/web_app.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::main {

// `worker_id` is the worker's "<node>:<number>".
std::vector<webapp::BusService> worker_bus_services(const config::Config& config, const messagebus::Transport& bus,
                                                    const std::string& worker_id);

}  // namespace vozarerid::main
