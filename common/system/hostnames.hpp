#pragma once
// The names of the host: its fully qualified domain name, its domain and every name by which it
// may be addressed. Name lookups go through the system resolver; `hostname -f` runs through the
// launcher, so a program of that name first on PATH answers instead.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/system/process.hpp"

namespace kelm::system {

// The host's name as the kernel holds it (gethostname), unqualified and unchecked; SystemError
// "Failed to get host name: <reason>".
std::string get_hostname();

// The FQDN, lower case: the resolver's name for the host, else `hostname -f`, else a name of
// get_hostnames() that holds a "."; the first that is a valid FQDN (forceFqdn). None fails with
// SystemError "Failed to get FQDN".
std::string get_fqdn();
// All after the first "." of get_fqdn(); empty when it has none.
std::string get_domain();
// "localhost", "ip6-loopback", "ip6-localhost", the resolver's FQDN for the host and the names and
// aliases that reverse lookups of the host's addresses (link-local ones left out) give.
std::set<std::string> get_hostnames();

// The time get_fqdn gives `hostname -f`, and collect_hostnames each reverse lookup.
inline constexpr Seconds kReverseLookupLimit{0.1};

// The steps of get_fqdn; each gives no value when it finds no valid FQDN.
std::optional<std::string> fqdn_from_resolver();
// `hostname -f`, `limit` at most.
std::optional<std::string> fqdn_from_hostname_command(Seconds limit = kReverseLookupLimit);

// The name as the resolver qualifies it: the first of its official name and aliases that holds a
// ".", else the name itself; lower case, not checked. qualified_host_name does so for this host.
std::string qualified_name(const std::string& name);
std::string qualified_host_name();

// The first IPv4 address the resolver gives for `name`, as dotted text; none when the lookup fails.
std::optional<std::string> resolve_ipv4(const std::string& name);

// All after the first "." of `fqdn`; empty when it has none.
std::string domain_of(const std::string& fqdn);

// The name and aliases of an address; fails with any exception when there are none.
using ReverseLookup = std::function<std::vector<std::string>(const std::string& address)>;

// The names of get_hostnames: the fixed names, `fqdn` when given, and what `lookup` answers for
// each address within `limit`. Lookups run one after another, each on a thread of its own, which
// has ended on return when its lookup answered; a lookup that has not answered within the limit is
// left behind to finish on its own.
std::set<std::string> collect_hostnames(const std::optional<std::string>& fqdn,
                                        const std::vector<std::string>& addresses, const ReverseLookup& lookup,
                                        Seconds limit = kReverseLookupLimit);

// A reverse lookup through the system resolver.
std::vector<std::string> resolver_reverse_lookup(const std::string& address);

}  // namespace kelm::system
