/*
 * Turns the host-control settings mapping into typed values and picks the broadcast addresses for
 * a host. A start or reload goes through HostControlSettingsHolder::read, which hands the current
 * snapshot to apply_host_control_config, has the keys of the file written over that copy and
 * stores the result as a new immutable snapshot. Wake-on-LAN passes the broadcast map of such a
 * snapshot to broadcast_targets. A bad value throws while the copy is being built, before the
 * store, so readers do not see half-applied settings.
 */
#include "server/backend/objects/hostcontrol/settings.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

using kelm::types::IpAddress;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& settings_log() { return kelm::logging::get_logger("vozarerid.hostcontrol"); }

const std::vector<std::uint16_t> kDefaultPorts{7, 9, 12287};

std::uint16_t port_of(const Value& value) {
  const std::int64_t port = kelm::types::forceInt(value);
  // The range is checked on the 64-bit value because the cast below would wrap: 65536 would turn
  // into port 0. Both bounds, 0 and 65535, are accepted.
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
    throw kelm::exceptions::ValueError(fmt::format("Bad port {}", port));
  }
  return static_cast<std::uint16_t>(port);
}

std::vector<std::uint16_t> ports_of(const Value& value) {
  std::vector<std::uint16_t> ports;
  for (const Value& port : kelm::types::forceList(value)) ports.push_back(port_of(port));
  return ports;
}

std::vector<BroadcastAddress> addresses_of(const Map& addresses) {
  std::vector<BroadcastAddress> result;
  for (const auto& [address, ports] : addresses) {
    result.push_back({kelm::types::parse_ip_address(address), ports_of(ports)});
  }
  return result;
}

// Parsed once, on first use. Its prefix length is 0, so in broadcast_targets a matching network
// with a longer prefix wins over it.
const kelm::types::IpNetwork& any_network() {
  static const kelm::types::IpNetwork network = kelm::types::parse_ip_network("0.0.0.0/0");
  return network;
}

MessagebusMode mode_of(const Value& value) {
  // The exact text "hybrid" must be caught before forceBool, which can only tell the other two
  // modes apart.
  if (value.is_string() && value.as_string() == "hybrid") return MessagebusMode::hybrid;
  return kelm::types::forceBool(value) ? MessagebusMode::bus_only : MessagebusMode::direct;
}

}  // namespace

BroadcastMap HostControlSettings::default_broadcast_map() {
  return {{any_network(), {{kelm::types::parse_ip_address("255.255.255.255"), kDefaultPorts}}}};
}

BroadcastMap parse_broadcast_map(const Value& value) {
  BroadcastMap map;
  bool old_format = false;
  if (value.is_list()) {
    old_format = true;
    // A plain list carries no ports, so each address in it gets the default ports.
    BroadcastNetwork network{any_network(), {}};
    for (const Value& address : value.as_list()) {
      network.addresses.push_back({kelm::types::parse_ip_address(kelm::types::forceString(address)), kDefaultPorts});
    }
    map.push_back(std::move(network));
  } else {
    const Map& networks = kelm::types::forceDict(value);
    if (!networks.empty() && !networks.begin()->second.is_map()) {
      old_format = true;
      map.push_back({any_network(), addresses_of(networks)});
    } else {
      for (const auto& [network, addresses] : networks) {
        map.push_back({kelm::types::parse_ip_network(network), addresses_of(kelm::types::forceDict(addresses))});
      }
    }
  }
  if (old_format) {
    settings_log().warning(
        "Your hostcontrol backend configuration uses an old format for broadcast addresses. Please use the "
        "following new format:\n"
        "\"broadcastAddresses\": {{\"<network-address>\": {{\"<broadcast-address>\": <port-list>}}}}\n"
        "Example: \"broadcastAddresses\": {{\"0.0.0.0/0\": {{\"255.255.255.255\": [7, 9, 12287]}}}}");
  }
  return map;
}

// Works on its own copy of `base`, so a throw halfway leaves the caller's settings as they were. A
// key that does not occur in `file` keeps the value from `base`.
HostControlSettings apply_host_control_config(HostControlSettings base, const Map& file) {
  for (const auto& [key, value] : file) {
    const std::string name = kelm::config::backend_setting_name(key);
    if (name == "broadcast_addresses") {
      base.broadcast_addresses = parse_broadcast_map(value);
    } else if (name == "resolve_host_address") {
      base.resolve_host_address = kelm::types::forceBool(value);
    } else if (name == "use_messagebus") {
      base.use_messagebus = mode_of(value);
    } else if (name == "kelmclientd_port") {
      base.kelmclientd_port = port_of(value);
    } else if (name == "host_rpc_timeout") {
      base.host_rpc_timeout = kelm::types::forceInt(value);
    } else if (name == "host_reachable_timeout") {
      base.host_reachable_timeout = kelm::types::forceInt(value);
    } else if (name == "max_connections") {
      base.max_connections = kelm::types::forceInt(value);
    }
  }
  return base;
}

std::vector<BroadcastTarget> broadcast_targets(const BroadcastMap& map, const std::optional<std::string>& host_address) {
  // Points into `map`, which outlives the vector; nothing is copied until the targets are built.
  std::vector<const BroadcastNetwork*> taken;
  if (host_address && !host_address->empty()) {
    const std::optional<IpAddress> address = kelm::types::try_parse_ip_address(*host_address);
    const BroadcastNetwork* best = nullptr;
    if (address) {
      for (const auto& network : map) {
        if (network.network.contains(*address) &&
            (best == nullptr || network.network.prefix_length > best->network.prefix_length)) {
          best = &network;
        }
      }
    }
    if (best != nullptr) {
      taken.push_back(best);
    } else {
      settings_log().debug("No matching ip network found for host address '{}', using all broadcasts", *host_address);
    }
  }
  // Reached with nothing taken when the host has no address, when its text does not parse and when
  // no network holds it.
  if (taken.empty()) {
    for (const auto& network : map) taken.push_back(&network);
  }
  std::vector<BroadcastTarget> targets;
  for (const BroadcastNetwork* network : taken) {
    for (const auto& address : network->addresses) targets.push_back({address.address.text(), address.ports});
  }
  return targets;
}

HostControlSettingsHolder::HostControlSettingsHolder(std::filesystem::path file)
    : file_(std::move(file)), current_(std::make_shared<const HostControlSettings>()) {}

void HostControlSettingsHolder::read() {
  const Map file = kelm::config::read_backend_config_file(file_);
  // The new snapshot is complete before the swap, and a reader still holding the old pointer keeps
  // that object alive.
  current_.store(std::make_shared<const HostControlSettings>(apply_host_control_config(*current_.load(), file)));
}

void HostControlSettingsHolder::set(HostControlSettings settings) {
  current_.store(std::make_shared<const HostControlSettings>(std::move(settings)));
}

}  // namespace vozarerid::backend::hostcontrol
