#pragma once
// The message-bus services of a worker after JSON-RPC over the bus: file transfers, processes and
// terminals, in this order.

#include <vector>

#include "server/webapp/web_app.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::main {

std::vector<webapp::BusService> worker_bus_services(const config::Config& config);

}  // namespace vozarerid::main
