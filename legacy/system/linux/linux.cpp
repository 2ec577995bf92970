/*
 * Builds the Linux table from a copy of the POSIX one; entries not assigned here, such as
 * `umount`, `execute` and `which`, stay the POSIX ones.
 */
#include "legacy/system/linux/linux.hpp"

#include "legacy/system/linux/mounts.hpp"
#include "legacy/system/linux/sessions.hpp"
#include "legacy/system/linux/uefi.hpp"

namespace kelm::legacy::system {

Operations linux_operations() {
  Operations table = posix_operations();
  table.getActiveSessionIds = linux_layer::getActiveSessionIds;
  table.getSessionInformation = linux_layer::getSessionInformation;
  table.grant_session_access = linux_layer::grant_session_access;
  // `mount` asks `self.is_mounted`, so it sees this entry or whatever a further layer puts here.
  table.is_mounted = linux_layer::is_mounted;
  table.mount = linux_layer::mount;
  table.inUEFIMode = linux_layer::inUEFIMode;
  table.getUEFISecureBootEnabled = linux_layer::getUEFISecureBootEnabled;
  table.getUEFISecureBootCertificates = linux_layer::getUEFISecureBootCertificates;
  return table;
}

}  // namespace kelm::legacy::system
