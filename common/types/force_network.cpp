// Forcing of host names, addresses, networks and URLs.
#include "common/types/force.hpp"
#include "common/types/force_internal.hpp"
#include "common/types/ip_address.hpp"

namespace kelm::types {

using force_detail::fail;
using force_detail::fail_quoted;
using force_detail::lower_matching;
using force_detail::p;

namespace {

// Removes one dot only, and runs after the fqdn pattern has accepted the text, which refuses a
// second one.
void drop_final_dot(std::string& fqdn) {
  if (!fqdn.empty() && fqdn.back() == '.') fqdn.pop_back();
}

std::string ip_address_text(std::string_view text) { return parse_ip_address(text).unmapped().text(); }

}  // namespace

std::string forceFqdn(const Value& value) {
  std::string text = lower_matching(value, p().fqdn, "Bad fqdn: ");
  drop_final_dot(text);
  return text;
}

std::string forceHostname(const Value& value) { return lower_matching(value, p().hostname, "Bad hostname: "); }

std::string forceDomain(const Value& value) { return lower_matching(value, p().domain, "Bad domain: "); }

std::string forceHardwareAddress(const Value& value) {
  const std::string text = forceStringLower(value);
  // Empty text is a valid "no address" and must return before the pattern, which needs six groups.
  if (text.empty()) return text;
  MatchGroups g;
  if (!p().hardware_address.match(text, g)) fail("Invalid hardware address: " + text);
  std::string out;
  // Twelve hex digits and five colons.
  out.reserve(17);
  for (std::size_t i = 1; i <= 6; ++i) {
    if (i > 1) out += ':';
    out.append(g[i]);
  }
  return out;
}

std::string forceIPAddress(const Value& value) {
  // Only real strings are parsed; a number or bytes value is turned into text just for the
  // message.
  if (!value.is_string()) fail_quoted("Invalid ip address: ", forceString(value));
  return ip_address_text(value.as_string());
}

std::string forceHostAddress(const Value& value) {
  std::string text = forceStringLower(value);
  // The address comes first, then the fqdn, then the bare host name; only the fqdn loses a final
  // dot.
  if (auto address = try_parse_ip_address(text)) return address->unmapped().text();
  if (p().fqdn.matches(text)) {
    drop_final_dot(text);
    return text;
  }
  if (p().hostname.matches(text)) return text;
  fail_quoted("Invalid host address: ", text);
}

std::string forceNetmask(const Value& value) { return lower_matching(value, p().netmask, "Invalid netmask: "); }

std::string forceNetworkAddress(const Value& value) {
  if (!value.is_string()) fail_quoted("Invalid network address: ", forceString(value));
  return parse_ip_network(value.as_string()).text();
}

std::string forceUrl(const Value& value) {
  std::string text = forceString(value);
  if (!p().url.matches(text)) fail_quoted("Bad url: ", text);
  return text;
}

}  // namespace kelm::types
