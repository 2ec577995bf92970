/*
 * Builds the table of operations that POSIX-based layers start from, and keeps the hook list they
 * share. Entries point at the functions of the posix namespace, except `which`, which gets a memo
 * in front of its search, and the session operations, which are answered here without asking the
 * system.
 */
#include "legacy/system/posix/posix.hpp"

#include <memory>

#include "common/utils/frozen_lru_cache.hpp"
#include "legacy/system/posix/disks.hpp"
#include "legacy/system/posix/inventory.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {

HookList& posix_hooks() {
  // Never destroyed: hooks may still run while the process ends.
  static HookList* list = new HookList;
  return *list;
}

void addSystemHook(HookPointer hook) { posix_hooks().add(std::move(hook)); }

void removeSystemHook(const SystemSpecificHook* hook) { posix_hooks().remove(hook); }

// The vector is a copy, so hooks added or removed later do not change it.
std::vector<HookPointer> hooks() { return posix_hooks().snapshot(); }

Operations posix_operations() {
  // `which` remembers up to 100 found programs; a program not found is looked up again next time.
  auto found = std::make_shared<utils::FrozenLruCache<std::string, std::string>>(
      std::function<std::string(std::string)>(posix::find_in_path), 100);
  Operations table;
  table.which = [found](const System&, const std::string& cmd, const std::optional<Environment>& env) {
    // The memo is keyed by the command alone and the search uses this process's PATH, so a given
    // environment has no effect beyond the warning.
    if (env) util::general_logger().warning("Parameter env invalid");
    return (*found)(cmd);
  };
  table.get_subprocess_environment = posix::get_subprocess_environment;
  table.execute = posix::execute;
  table.terminateProcess = posix::terminateProcess;
  table.getHostname = posix::getHostname;
  table.getFQDN = posix::getFQDN;
  table.getLocalFqdn = posix::getLocalFqdn;
  table.getKernelParams = posix::getKernelParams;
  table.getEthernetDevices = posix::getEthernetDevices;
  table.getNetworkInterfaces = posix::getNetworkInterfaces;
  table.getNetworkDeviceConfig = posix::getNetworkDeviceConfig;
  table.getDefaultNetworkInterfaceName = posix::getDefaultNetworkInterfaceName;
  table.getDHCPResult = posix::getDHCPResult;
  table.configureInterface = posix::configureInterface;
  table.ifconfig = posix::ifconfig;
  table.getNetworkConfiguration = posix::getNetworkConfiguration;
  table.getSystemProxySetting = posix::getSystemProxySetting;
  table.reboot = posix::reboot;
  table.halt = posix::halt;
  // No session kind is known to the bare POSIX layer.
  table.getActiveSessionIds = [](const System&, const types::Value&, const types::Value&) {
    return std::vector<std::string>{};
  };
  table.getSessionInformation = [](const System&, const std::string& sessionId) {
    // Nothing is looked up, so an unknown id is echoed just like a real one.
    return SessionInformation{{"SessionId", sessionId}};
  };
  table.grant_session_access = [](const System&, const std::string&, const std::string&) {
    // The user and the session play no part in the result.
    return kelm::system::get_subprocess_environment();
  };
  table.getDiskSpaceUsage = posix::getDiskSpaceUsage;
  table.is_mounted = posix::is_mounted;
  table.mount = posix::mount;
  table.umount = posix::umount;
  table.getBlockDeviceBusType = posix::getBlockDeviceBusType;
  table.getBlockDeviceContollerInfo = posix::getBlockDeviceContollerInfo;
  table.hardwareInventory = posix::hardwareInventory;
  return table;
}

}  // namespace kelm::legacy::system
