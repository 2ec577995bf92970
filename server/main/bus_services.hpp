#pragma once
// The message-bus services of the workers, registered with the web application before a worker
// starts it.

namespace vozarerid::main {

void register_bus_services();

}  // namespace vozarerid::main
