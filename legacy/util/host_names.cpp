/*
 * Picks a host name from the argument, the environment or the system and checks it with forceFqdn;
 * the network test is passed on to the shared helper.
 */
#include "legacy/util/host_names.hpp"

#include <cstdlib>

#include "common/exceptions/errors.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
#include "common/utils/network.hpp"

namespace kelm::legacy::util {

std::string getfqdn(const std::string& name, const std::string& conf) {
  (void)conf;
  if (!name.empty()) return types::forceFqdn(types::Value(system::qualified_name(name)));
  const char* host_id = std::getenv("KELM_HOST_ID");
  // An empty KELM_HOST_ID counts as unset. An invalid one does not: the host's own name is used
  // then, without a look at KELM_HOSTNAME.
  if (host_id == nullptr || *host_id == '\0') host_id = std::getenv("KELM_HOSTNAME");
  if (host_id != nullptr && *host_id != '\0') {
    try {
      return types::forceFqdn(types::Value(host_id));
    } catch (const exceptions::ValueError&) {
      // An invalid value in the environment is passed over.
    }
  }
  return types::forceFqdn(types::Value(system::qualified_host_name()));
}

bool ipAddressInNetwork(std::string_view ipAddress, std::string_view networkAddress) {
  return utils::ip_address_in_network(ipAddress, networkAddress);
}

}  // namespace kelm::legacy::util
