#pragma once
// The host-control settings: read from "hostcontrol.conf" of the backend configuration directory
// and used by wake-on-LAN and the client-agent calls. One holder per process keeps an immutable
// snapshot that a start or a reload replaces whole; readers keep the snapshot they took.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types/ip_address.hpp"
#include "common/types/value.hpp"

namespace vozarerid::backend::hostcontrol {

// Network to broadcast address to UDP ports, each level in the order of the settings file.
struct BroadcastAddress {
  kelm::types::IpAddress address;
  std::vector<std::uint16_t> ports;
};
struct BroadcastNetwork {
  kelm::types::IpNetwork network;
  std::vector<BroadcastAddress> addresses;
};
using BroadcastMap = std::vector<BroadcastNetwork>;

// How client agents are reached: over the bus when connected, else directly ("hybrid"); over the
// bus only (true); directly only (false).
enum class MessagebusMode : std::uint8_t { hybrid, bus_only, direct };

struct HostControlSettings {
  std::int64_t kelmclientd_port = 4441;
  std::int64_t host_rpc_timeout = 15;
  std::int64_t host_reachable_timeout = 3;
  bool resolve_host_address = false;
  std::int64_t max_connections = 500;
  BroadcastMap broadcast_addresses = default_broadcast_map();
  MessagebusMode use_messagebus = MessagebusMode::hybrid;

  // "0.0.0.0/0": 255.255.255.255 on the ports 7, 9 and 12287.
  static BroadcastMap default_broadcast_map();
};

// The broadcast map of a `broadcastAddresses` value: network to address to ports, or one of the
// older forms (a list of addresses, or address to ports), which stand for the network "0.0.0.0/0"
// and log a warning showing the current form. kelm::exceptions::ValueError names a bad network,
// address or port.
BroadcastMap parse_broadcast_map(const kelm::types::Value& value);

// `base` with the keys of a settings-file mapping applied in order (camelCase or snake_case);
// unknown keys are skipped. Throws ValueError for a bad value.
HostControlSettings apply_host_control_config(HostControlSettings base, const kelm::types::Map& file);

// One address with its ports, the address in its compressed text form.
struct BroadcastTarget {
  std::string address;
  std::vector<std::uint16_t> ports;
};

// Where a host's wake-on-LAN packets go: the broadcasts of the longest-prefix network holding
// `host_address`, or of every network when none holds it or the host has no address.
std::vector<BroadcastTarget> broadcast_targets(const BroadcastMap& map, const std::optional<std::string>& host_address);

class HostControlSettingsHolder {
 public:
  // The defaults until the first read of `file`.
  explicit HostControlSettingsHolder(std::filesystem::path file);

  std::shared_ptr<const HostControlSettings> get() const { return current_.load(); }
  // Applies the file to the current snapshot and swaps the result in. A missing file changes
  // nothing; an unreadable or invalid file, or a bad value, throws and keeps the current snapshot.
  void read();
  // Replaces the snapshot (tests).
  void set(HostControlSettings settings);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::atomic<std::shared_ptr<const HostControlSettings>> current_;
};

}  // namespace vozarerid::backend::hostcontrol
