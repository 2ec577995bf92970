#pragma once
// The DHCP control of one daemon process: its settings, the DHCP lock and the reload thread.
// Both backends of a worker share one, so their changes coalesce into the same restarts.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/dhcpd/control_config.hpp"
#include "server/dhcpd/dhcpd_lock.hpp"
#include "server/dhcpd/reload_thread.hpp"

namespace vozarerid::dhcpd {

// The IPv4 address of a name, or none when it does not resolve.
using ResolveIpv4 = std::function<std::optional<std::string>(const std::string& name)>;

struct DhcpdControlSettings {
  // Where the settings file "dhcpd.conf" is (option backend-config-dir).
  std::filesystem::path backend_config_dir;
  // The default next-server; the primary IPv4 interface's address in production.
  PrimaryAddress primary_address;
  // Unset: no name resolves.
  ResolveIpv4 resolve_ipv4 = {};
  std::string lock_log_path = default_dhcpd_lock_log_path();
  // How long a restart of the DHCP server waits for further changes to share it.
  std::chrono::milliseconds reload_gather = ReloadThread::kGather;
  ReloadThread::Runner run_reload = ReloadThread::run_command;
};

// The address of the host's primary IPv4 interface; std::runtime_error "No primary IPv4
// interface found" without one.
std::string primary_ipv4_address();

class DhcpdControl {
 public:
  explicit DhcpdControl(DhcpdControlSettings settings);
  DhcpdControl(const DhcpdControl&) = delete;
  DhcpdControl& operator=(const DhcpdControl&) = delete;

  // The settings, read at the first use and remembered until reload_config().
  std::shared_ptr<const DHCPDControlConfig> config();
  // Reads the settings again (a reload thread that runs keeps its command).
  void reload_config();

  DhcpdLock& lock() { return lock_; }
  std::optional<std::string> resolve_ipv4(const std::string& name) const;
  const PrimaryAddress& primary_address() const { return settings_.primary_address; }

  // Starts the reload thread with the settings' command at the first call, then triggers it.
  void trigger_reload();
  bool reload_busy() const;
  // While a reload is busy: waits 1 s, at most three times (the backend's shutdown).
  void wait_for_reload();

 private:
  DhcpdControlSettings settings_;
  DhcpdLock lock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const DHCPDControlConfig> config_;
  std::unique_ptr<ReloadThread> reload_thread_;
};

}  // namespace vozarerid::dhcpd
