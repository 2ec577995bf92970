#pragma once
// The method group of hosts (prefix "host"): the object method family with the host rules (a
// hardware address or system UUID used by one host only; change events and the PXE and DHCP
// hooks on every write; a delete that also removes the hosts' memberships, states, hardware
// inventory and log files), typed creates of the three host kinds, the update after a host's
// login and the TLS certificates of clients and depot servers.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/framework/object_family.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor host_type();

// The family, host_updateObjectOnAuthenticate and host_spendOneTimePassword (internal: in-process
// callers only), host_getTLSCertificate, the renames (host_rename.hpp) and the client listing and
// bulk writes (host_clients.hpp).
void register_host_methods(BackendProtocol& backend, MethodRegistry& registry);

// The log types whose per-host files a host delete removes, each a directory below the log
// directory.
inline constexpr auto kHostLogTypes = [] {
  constexpr auto removed = static_cast<std::size_t>(
      std::ranges::count_if(::vozarerid::config::LOG_TYPES, &::vozarerid::config::LogType::removed_with_host));
  std::array<std::string_view, removed> names{};
  std::size_t next = 0;
  for (const auto& type : ::vozarerid::config::LOG_TYPES) {
    if (type.removed_with_host) names[next++] = type.name;
  }
  return names;
}();

// Removes "<id>.log" and its rotated copies "<id>.log.<digits>" of each host in each log-type
// directory below the log directory (fixed path), never following links. Failures are logged as
// errors and the others go on.
void remove_host_log_files(const std::vector<std::string>& host_ids);

// The method group of this library, for the composition root's list.
extern const MethodGroup kHostGroup;

}  // namespace vozarerid::backend::rpc
