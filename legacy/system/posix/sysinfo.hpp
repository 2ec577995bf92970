#pragma once
// Facts about the running Linux system: the distribution with its version and codename, the
// distribution-family tests, and the host's name, domain and primary IPv4 network.
//
// The distribution comes from the os-release file below the fixed-path root (common/system
// platform.hpp): its plain name from one table keyed by ID ("debian" is "Debian", "sles" is "SUSE
// Linux Enterprise Server"; an unknown ID gives NAME), its version from VERSION_ID and its
// codename from VERSION_CODENAME (else the word in parentheses of VERSION).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

// Name, version text and codename of a distribution.
struct DistributionInformation {
  std::string name;
  std::string version;
  std::string codename;
};

// The running distribution as the os-release file names it. SystemError when there is no file.
DistributionInformation read_distribution_information();

class Distribution {
 public:
  // Without an argument the running distribution's facts.
  explicit Distribution(std::optional<DistributionInformation> distribution_information = std::nullopt);

  // The name, trimmed.
  const std::string& distribution() const { return distribution_; }
  // The codename.
  const std::string& id() const { return id_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& kernel() const { return kernel_; }
  const std::string& detailedVersion() const { return detailed_version_; }
  const std::string& arch() const { return arch_; }
  // The distributor id of "/etc/lsb-release", else of `lsb_release -i`, else empty; looked up
  // once per process (again after a change of the fixed-path root).
  const std::string& distributor() const { return distributor_; }
  // The version text split at "." into numbers; a text holding "errata" loses its double quotes
  // and everything from its first "-". ValueError for a part that is no number.
  std::vector<std::int64_t> version() const;

  // "<distribution> <version text> <id>".
  std::string str() const;
  // "Distribution(distribution_information=('<distribution>', '<version text>', '<id>'))".
  std::string repr() const;

 private:
  std::string distribution_;
  std::string version_text_;
  std::string id_;
  std::string hostname_;
  std::string kernel_;
  std::string detailed_version_;
  std::string arch_;
  std::string distributor_;
};

// Whether the running distribution's name holds `name` (any case); false on any failure.
bool _checkForDistribution(const std::string& name);
bool isCentOS();
bool isDebian();
bool isRHEL();
bool isUbuntu();
// Also true when the distributor names Univention.
bool isUCS();
// A line of "/etc/os-release" names openSUSE or SUSE Linux Enterprise Server; false without the
// file.
bool isOpenSUSE();
bool isSLES();

// The network facts of an IPv4 address: the hardware address and netmask of the first Ethernet
// device of the layer configured with it (devices with loopback or link-local addresses skipped),
// else no hardware address and the netmask "255.255.255.0"; broadcast and subnet by dotted parts.
struct NetworkFacts {
  std::optional<std::string> hardwareAddress;
  std::string netmask;
  std::string broadcast;
  std::string subnet;
};
NetworkFacts network_facts(const System& system, const std::string& ipAddress);

// The host's facts, each computed anew at every call.
class SysInfo {
 public:
  explicit SysInfo(const System& system) : system_(system) {}

  std::string hostname() const;
  std::string fqdn() const;
  std::string domainname() const;
  const std::string& distribution() const { return distribution_.distribution(); }
  std::vector<std::int64_t> sysVersion() const { return distribution_.version(); }
  const std::string& distributionId() const { return distribution_.id(); }
  // The IPv4 address that name resolution gives for the host name.
  std::string ipAddress() const;
  // Of the first Ethernet device configured with `ipAddress` (not a loopback or link-local one).
  std::optional<std::string> hardwareAddress() const;
  // That device's netmask, else "255.255.255.0".
  std::string netmask() const;
  std::string broadcast() const;
  std::string subnet() const;

 private:
  const System& system_;
  Distribution distribution_;
};

}  // namespace kelm::legacy::system
