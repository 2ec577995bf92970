/*
 * Hands out the DHCP settings and passes reload requests on to one reload thread. Settings and
 * thread are both created at first use, and a mutex guards the two pointers. Callers get a shared
 * pointer to constant settings, so a later reload_config() does not disturb those still using the
 * old ones.
 */
#include "server/dhcpd/dhcpd_control.hpp"

#include <thread>

#include "common/logging/logger.hpp"
#include "server/utils/ip_interfaces.hpp"

namespace vozarerid::dhcpd {

std::string primary_ipv4_address() {
  return utils::get_primary_ip_interface({utils::IpFamily::V4}).ip.text();
}

DhcpdControl::DhcpdControl(DhcpdControlSettings settings)
    : settings_(std::move(settings)), lock_(settings_.lock_log_path) {}

std::shared_ptr<const DHCPDControlConfig> DhcpdControl::config() {
  std::lock_guard guard(mutex_);
  // Reading under the mutex makes simultaneous first callers share one read. If it throws, nothing
  // is stored and the next call tries again.
  if (!config_) {
    config_ = std::make_shared<const DHCPDControlConfig>(
        read_dhcpd_control_config(settings_.backend_config_dir, settings_.primary_address));
  }
  return config_;
}

void DhcpdControl::reload_config() {
  // Read before the mutex is taken, so a slow read blocks nobody and a failed one keeps the old
  // settings.
  auto fresh = std::make_shared<const DHCPDControlConfig>(
      read_dhcpd_control_config(settings_.backend_config_dir, settings_.primary_address));
  std::lock_guard guard(mutex_);
  config_ = std::move(fresh);
}

std::optional<std::string> DhcpdControl::resolve_ipv4(const std::string& name) const {
  if (!settings_.resolve_ipv4) return std::nullopt;
  return settings_.resolve_ipv4(name);
}

void DhcpdControl::trigger_reload() {
  // Must come before the guard: config() locks the same mutex, which is not recursive.
  const auto command = config()->reload_config_command;
  std::lock_guard guard(mutex_);
  if (!reload_thread_) reload_thread_ = std::make_unique<ReloadThread>(command, settings_.reload_gather, settings_.run_reload);
  reload_thread_->trigger_reload();
}

bool DhcpdControl::reload_busy() const {
  std::lock_guard guard(mutex_);
  return reload_thread_ && reload_thread_->is_busy();
}

void DhcpdControl::wait_for_reload() {
  if (!reload_busy()) return;
  kelm::logging::get_logger("vozarerid.dhcpd").info("Waiting for reload thread");
  // The mutex is free during the sleeps, as reload_busy() holds it only for its own check.
  for (int i = 0; i < 3 && reload_busy(); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace vozarerid::dhcpd
