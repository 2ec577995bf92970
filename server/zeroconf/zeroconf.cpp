/*
 * Registers and withdraws the server's announcement as two coroutines, each of which hands its
 * blocking part to a pool and waits for it. They share one responder and a flag telling whether a
 * publish succeeded. Registration creates the responder when there is none, looks up the addresses
 * and publishes; withdrawal acts only on a successful publish and ends by destroying the
 * responder.
 */
#include "server/zeroconf/zeroconf.hpp"

#include <memory>
#include <optional>
#include <string>

#include "common/async/run_blocking.hpp"
#include "common/logging/logger.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/config/version.hpp"
#include "server/zeroconf/avahi_responder.hpp"

namespace vozarerid::zeroconf {
namespace {

kelm::logging::KELMLogger& announce_log() { return kelm::logging::get_logger("vozarerid.zeroconf"); }

std::string address_text(const std::optional<kelm::types::IpAddress>& address) {
  return address ? address->text() : "None";
}

// Owned by the manager's loop.
std::unique_ptr<AvahiResponder> responder;
// True only after publish has returned. After a failed publish the responder remains and the next
// registration reuses it.
bool announced = false;

}  // namespace

AnnouncementSettings AnnouncementSettings::from_config(const config::Config& config) {
  return {.server_role = config.get_server_role(),
          .interface = config.get_string("interface"),
          .port = static_cast<std::uint16_t>(config.get_int("port"))};
}

boost::asio::awaitable<void> register_kelm_services(AnnouncementSettings settings, boost::asio::any_io_executor pool) {
  if (settings.server_role != "configserver") co_return;
  announce_log().info("Register zeroconf service");
  const std::string& interface_option = settings.interface;
  const std::uint16_t port = settings.port;
  // The reference is valid because `settings` lives in the coroutine frame, which stays suspended
  // while the work runs.
  auto work = [&interface_option, port]() {
    if (!responder) {
      responder = std::make_unique<AvahiResponder>(
          responder_scope(interface_option, kelm::system::get_interface_addresses()));
    }
    const std::string& fqdn = config::FQDN();
    auto [ipv4, ipv6] = service_addresses(fqdn, system_address_sources());
    announce_log().info("Using the following ip addresses for zeroconf: IPv4={}, IPv6={}", ipv4.text(),
                        address_text(ipv6));
    responder->publish(build_service_record(fqdn, port, config::kVersion, ipv4, ipv6));
    announced = true;
  };
  co_await kelm::async::run_blocking(pool, std::move(work));
}

boost::asio::awaitable<void> unregister_kelm_services(boost::asio::any_io_executor pool) {
  if (!responder || !announced) co_return;
  announce_log().notice("Unregister zeroconf service");
  auto work = []() {
    // Cleared first, so the flag is down even if a later step throws.
    announced = false;
    responder->withdraw();
    // Closes the connection to the daemon; the next registration opens a new one.
    responder.reset();
  };
  co_await kelm::async::run_blocking(pool, std::move(work));
}

}  // namespace vozarerid::zeroconf
