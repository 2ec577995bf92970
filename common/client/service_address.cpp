#include "common/client/service_address.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/hostnames.hpp"
#include "common/system/network.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/text.hpp"

namespace kelm::client {

namespace {

// Eight groups of four hex digits, as the trust-file directories and the local test compare them.
std::string expanded_ipv6(const types::IpAddress& address) {
  std::string text;
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i > 0) text += ':';
    text += fmt::format("{:02x}{:02x}", address.bytes[i], address.bytes[i + 1]);
  }
  return text;
}

std::string expand_host(const std::string& host) {
  const auto address = types::try_parse_ip_address(host);
  if (address && address->is_v6()) return "[" + expanded_ipv6(*address) + "]";
  return host;
}

}  // namespace

ServiceAddress normalize_service_address(std::string_view text) {
  ServiceAddress result;
  std::string scheme = "https";
  std::string_view rest = text;
  if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
    scheme = std::string(rest.substr(0, separator));
    rest.remove_prefix(separator + 3);
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      const std::string_view path = utils::trim(rest.substr(slash + 1), "/");
      result.path = "/" + std::string(path);
      rest = rest.substr(0, slash);
    }
  }
  if (scheme != "https") throw exceptions::ValueError(fmt::format("Protocol {} not supported", scheme));
  std::string user_info;
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    user_info = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    const auto colon = user_info.find(':');
    result.username = user_info.substr(0, colon);
    if (colon != std::string::npos) result.password = user_info.substr(colon + 1);
  }
  std::string host(rest);
  std::optional<std::string> port;
  const auto colons = std::count(rest.begin(), rest.end(), ':');
  if (colons > 1 || (rest.find('[') != std::string_view::npos && rest.find(']') != std::string_view::npos)) {
    if (const auto end = rest.find("]:"); end != std::string_view::npos) {
      port = std::string(rest.substr(end + 2));
      host = std::string(rest.substr(0, end));
    }
    std::erase(host, '[');
    std::erase(host, ']');
  } else if (colons == 1) {
    const auto colon = rest.find(':');
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  }
  if (port) {
    int number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (error != std::errc() || end != port->data() + port->size() || port->empty()) {
      throw exceptions::ValueError(fmt::format("Invalid port '{}' in service address '{}'", *port, text));
    }
    result.port = number;
  }
  result.host = expand_host(host);
  result.base_url = fmt::format("{}://{}{}:{}", scheme, user_info.empty() && !result.username ? "" : user_info + "@",
                                result.host, result.port);
  return result;
}

std::string bare_host(const ServiceAddress& address) {
  std::string host = utils::to_lower(address.host);
  std::erase(host, '[');
  std::erase(host, ']');
  return host;
}

bool is_local_address(std::string_view address) {
  static std::mutex mutex;
  static std::map<std::string, bool, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(address); found != cache.end()) return found->second;
  }
  const std::string host = bare_host(normalize_service_address(address));
  if (host.empty()) throw exceptions::ValueError(fmt::format("Invalid service address: {}", address));
  bool local = host == "0000:0000:0000:0000:0000:0000:0000:0001" || host == "127.0.0.1" || host == "localhost" ||
               host == "ip6-localhost" || host == "ip6-loopback";
  if (!local) {
    for (const auto& interface : system::get_network_info().interfaces) {
      const auto ip = types::try_parse_ip_address(interface.address);
      if (!ip) continue;
      const std::string text = ip->is_v6() ? expanded_ipv6(*ip) : ip->text();
      if (text == host) {
        local = true;
        break;
      }
    }
  }
  if (!local) local = system::get_hostnames().contains(host);
  std::lock_guard lock(mutex);
  cache.emplace(std::string(address), local);
  return local;
}

}  // namespace kelm::client
