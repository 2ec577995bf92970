/*
 * Derives the default node name and validates configured ones. node_name_for holds the decision
 * and gets its lookups as functions, so it can run without a network; default_node_name supplies
 * the real ones and keeps the result for the life of the process. In a container each failed step
 * falls back to the first label of the FQDN.
 */
#include "server/config/node_name.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::config {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name without a dot is returned whole, because find then gives npos.
std::string first_label(const std::string& name) { return name.substr(0, name.find('.')); }

std::optional<std::string> reverse_name(const std::string& address) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr) != 1) return std::nullopt;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&socket_address), sizeof(socket_address), host, sizeof(host),
                    nullptr, 0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

bool running_in_docker() {
  const std::string path = kelm::utils::fixed_path("/proc/2/stat");
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT;
  std::ostringstream text;
  text << in.rdbuf();
  // On a Linux host process 2 is the kernel thread kthreadd; a container with its own process ids
  // does not see it there.
  return text.str().find("kthreadd") == std::string::npos;
}

std::string node_name_for(const std::string& fqdn, bool in_container, const ForwardLookup& forward,
                          const ReverseLookup& reverse) {
  const std::string name = first_label(fqdn);
  if (!in_container) return name;
  const auto address = forward(fqdn);
  if (!address || *address == "127.0.0.1" || *address == "::1") return name;
  const auto reversed = reverse(*address);
  if (!reversed) return name;
  std::string label = first_label(*reversed);
  // Each search starts from the front again, so a "docker_" formed by an erasure goes too:
  // "docdocker_ker_x" becomes "docker_x", then "x".
  for (auto pos = label.find("docker_"); pos != std::string::npos; pos = label.find("docker_")) label.erase(pos, 7);
  return label.empty() ? name : label;
}

const std::string& default_node_name() {
  static const std::string name = node_name_for(FQDN(), running_in_docker(), kelm::system::resolve_ipv4, reverse_name);
  return name;
}

std::string force_nodename(const kelm::types::Value& value) {
  std::string nodename = kelm::types::forceStringLower(value);
  // The empty check must come first, as front() needs a character.
  const bool valid = !nodename.empty() && is_lower_alnum(nodename.front()) &&
                     std::all_of(nodename.begin(), nodename.end(),
                                 [](char c) { return is_lower_alnum(c) || c == '-' || c == '_'; });
  if (!valid) throw kelm::exceptions::ValueError(fmt::format("Bad nodename: {}", kelm::types::quote(nodename)));
  return nodename;
}

}  // namespace vozarerid::config
