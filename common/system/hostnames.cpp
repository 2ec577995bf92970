/*
 * Finds the names of the host through the system resolver, the `hostname` program and reverse
 * lookups of its addresses. get_fqdn tries these in order of cost and takes the first name that
 * checked_fqdn accepts; the single steps turn their failures into an empty result and a log line,
 * so the next one gets its turn. get_hostnames instead gathers names from the resolver and from
 * each address. Its reverse lookups run on threads of their own, because a resolver call can't be
 * interrupted when it takes too long.
 */
#include "common/system/hostnames.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/network.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace kelm::system {

using utils::to_lower;
using utils::trim;

namespace {

// The names a resolver lookup gives for `name`: the official name, then the aliases.
std::vector<std::string> forward_lookup(const std::string& name) {
  // `entry` points into this buffer, so the names must be copied out before it goes away.
  std::vector<char> buffer(8192);
  struct hostent entry {};
  struct hostent* result = nullptr;
  int error = 0;
  int rc;
  // ERANGE means that the buffer was too small for the answer: 8192 bytes become 16384, and so on
  // until it fits.
  while ((rc = ::gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  std::vector<std::string> names;
  // A failed lookup gives no names rather than an error, and qualified_name then falls back to the
  // name it was given.
  if (rc != 0 || result == nullptr) return names;
  names.emplace_back(entry.h_name);
  for (char** alias = entry.h_aliases; alias != nullptr && *alias != nullptr; ++alias) names.emplace_back(*alias);
  return names;
}


// forceFqdn of the name; a ValueError when it is none.
std::string checked_fqdn(const std::string& name) { return types::forceFqdn(types::Value(name)); }

}  // namespace

std::optional<std::string> resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  // Converts before the list is freed, since `address` points into it.
  const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr;
  ::freeaddrinfo(result);
  if (!ok) return std::nullopt;
  return std::string(text);
}

std::string qualified_name(const std::string& name) {
  for (const auto& found : forward_lookup(name)) {
    if (found.find('.') != std::string::npos) return to_lower(found);
  }
  return to_lower(name);
}

std::string get_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if it was
  // cut off.
  if (::gethostname(name, sizeof name - 1) != 0) {
    throw SystemError(fmt::format("Failed to get host name: {}", std::strerror(errno)));
  }
  return name;
}

std::string qualified_host_name() { return qualified_name(get_hostname()); }

std::string domain_of(const std::string& fqdn) {
  auto dot = fqdn.find('.');
  return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

std::optional<std::string> fqdn_from_resolver() {
  // Declared outside the try block so that the log line can show it; it is empty when the host
  // name itself couldn't be read.
  std::string name;
  try {
    name = qualified_host_name();
    return checked_fqdn(name);
  } catch (const std::exception& error) {
    logging::logger().debug("Failed to get FQDN from host name '{}': {}", name, error.what());
    return std::nullopt;
  }
}

std::optional<std::string> fqdn_from_hostname_command(Seconds limit) {
  logging::logger().debug("Trying to get FQDN by running hostname -f");
  try {
    // Any exit code is let through here so that output and code are logged before a code other
    // than 0 is refused below.
    auto output = execute({"hostname", "-f"}, AllowedExitCodes::any(), limit);
    logging::logger().debug("hostname -f returned: {} (exit code {})", output.standard_output, output.exit_code);
    if (output.exit_code != 0) {
      throw SystemError(fmt::format("hostname -f exited with code {}", output.exit_code));
    }
    return checked_fqdn(std::string(trim(output.standard_output)));
  } catch (const std::exception& error) {
    logging::logger().debug("Failed to get FQDN by running hostname -f: {}", error.what());
    return std::nullopt;
  }
}

std::string get_fqdn() {
  if (auto fqdn = fqdn_from_resolver()) return *fqdn;
  if (auto fqdn = fqdn_from_hostname_command()) return *fqdn;
  // The set is sorted, so names are tried in alphabetical order, not in the order in which they
  // were found. The fixed names hold no dot and are skipped.
  for (const auto& name : get_hostnames()) {
    if (name.find('.') == std::string::npos) continue;
    try {
      return checked_fqdn(to_lower(name));
    } catch (const exceptions::ValueError&) {
      // not a valid FQDN: the next name may be
    }
  }
  throw SystemError("Failed to get FQDN");
}

std::string get_domain() { return domain_of(get_fqdn()); }

std::set<std::string> get_hostnames() {
  std::optional<std::string> fqdn;
  try {
    // Must not call get_fqdn, which calls this function as its last resort and would recurse
    // without end.
    fqdn = checked_fqdn(qualified_host_name());
  } catch (const std::exception& error) {
    logging::logger().info("Failed to get fqdn: {}", error.what());
  }
  std::vector<std::string> addresses;
  for (const auto& interface : get_network_info(false).interfaces) addresses.push_back(interface.address);
  return collect_hostnames(fqdn, addresses, resolver_reverse_lookup);
}

std::set<std::string> collect_hostnames(const std::optional<std::string>& fqdn,
                                        const std::vector<std::string>& addresses, const ReverseLookup& lookup,
                                        Seconds limit) {
  std::set<std::string> names{"localhost", "ip6-loopback", "ip6-localhost"};
  if (fqdn) names.insert(*fqdn);
  for (const auto& address : addresses) {
    // The task owns everything the lookup needs, so a lookup left behind can finish safely.
    auto task = std::make_shared<std::packaged_task<std::vector<std::string>()>>(
        [lookup, address] { return lookup(address); });
    // The future has to be taken before the thread starts to run the task; it carries either the
    // names or the exception of the lookup.
    auto answer = task->get_future();
    // The thread holds its own reference to the task, which keeps it alive after a time-out, when
    // this loop has moved on.
    std::thread thread([task] { (*task)(); });
    // The limit applies to each address, so ten addresses that don't answer take about one second
    // at 0.1 s each.
    if (answer.wait_for(limit) != std::future_status::ready) {
      thread.detach();
      logging::logger().info("No hostname for {}: DNS lookup for {} timed out after {} seconds", address, address,
                             limit.count());
      continue;
    }
    // An answered lookup leaves no thread behind (a new worker process counts its threads).
    thread.join();
    std::vector<std::string> found;
    try {
      // Rethrows here what the lookup threw on its thread; one failed address doesn't stop the
      // others.
      found = answer.get();
    } catch (const std::exception& error) {
      logging::logger().info("No hostname for {}: {}", address, error.what());
      continue;
    }
    // A resolver may answer with the address itself when it knows no name, and that must not be
    // listed as a host name.
    if (found.empty() || found.front() == address) continue;
    names.insert(found.begin(), found.end());
  }
  return names;
}

std::vector<std::string> resolver_reverse_lookup(const std::string& address) {
  // Large enough for both families; an IPv4 address fills the first 4 bytes, and `length` tells
  // the resolver how many count.
  in6_addr raw{};
  int family = AF_INET6;
  socklen_t length = sizeof(in6_addr);
  if (::inet_pton(AF_INET, address.c_str(), &raw) == 1) {
    family = AF_INET;
    length = sizeof(in_addr);
  } else if (::inet_pton(AF_INET6, address.c_str(), &raw) != 1) {
    throw SystemError(fmt::format("Invalid address '{}'", address));
  }
  std::vector<char> buffer(8192);
  struct hostent entry {};
  struct hostent* result = nullptr;
  int error = 0;
  int rc;
  while ((rc = ::gethostbyaddr_r(&raw, length, family, &entry, buffer.data(), buffer.size(), &result, &error)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // Unlike forward_lookup this throws, so that collect_hostnames can log the resolver's reason.
  if (rc != 0 || result == nullptr) throw SystemError(::hstrerror(error));
  std::vector<std::string> names{entry.h_name};
  for (char** alias = entry.h_aliases; alias != nullptr && *alias != nullptr; ++alias) names.emplace_back(*alias);
  return names;
}

}  // namespace kelm::system
