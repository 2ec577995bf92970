#pragma once
// The default node name: the name of this server in worker ids, Redis keys, log streams and
// metrics (option `node-name`).

#include <functional>
#include <optional>
#include <string>

#include "common/types/value.hpp"

namespace vozarerid::config {

// The value as lower-case text (forceStringLower); kelm::exceptions::ValueError
// "Bad nodename: '<value>'" when it does not match ^[a-z0-9][a-z0-9\-_]*$.
std::string force_nodename(const kelm::types::Value& value);

// True inside a container: "/proc/2/stat" (below the fixed-path root) is missing or does not name
// "kthreadd"; false when it does, or when it cannot be read for another reason.
bool running_in_docker();

// The IPv4 address that `fqdn` resolves to, and the name a reverse lookup of an address gives;
// no value when the lookup fails.
using ForwardLookup = std::function<std::optional<std::string>(const std::string& fqdn)>;
using ReverseLookup = std::function<std::optional<std::string>(const std::string& address)>;

// The first label of `fqdn`; inside a container the first label of the reverse name of the FQDN's
// IPv4 address with every "docker_" removed, unless the address is a loopback address or the rest
// is empty.
std::string node_name_for(const std::string& fqdn, bool in_container, const ForwardLookup& forward,
                          const ReverseLookup& reverse);

// node_name_for(FQDN(), running_in_docker()) through the system resolver; computed once per process.
const std::string& default_node_name();

}  // namespace vozarerid::config
