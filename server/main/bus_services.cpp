#include "server/main/bus_services.hpp"

#include <boost/asio/awaitable.hpp>

#include "server/config/config.hpp"
#include "server/messagebus/file_transfer_worker.hpp"
#include "server/webapp/web_app.hpp"

namespace vozarerid::main {
namespace {

namespace asio = boost::asio;

// Bus traffic reaches a server's own Redis only on a configuration server.
bool reads_bus_from_redis() { return config::config().get_server_role() == "configserver"; }

asio::awaitable<void> file_transfer_startup() {
  if (reads_bus_from_redis()) co_await messagebus::async_file_transfer_startup();
}

asio::awaitable<void> file_transfer_shutdown() { co_await messagebus::async_file_transfer_shutdown(); }

}  // namespace

void register_bus_services() {
  webapp::register_bus_service({"filetransfer", &file_transfer_startup, &file_transfer_shutdown});
}

}  // namespace vozarerid::main
