#pragma once
// For tests of the account helpers, the trust store and the WIM methods: a temporary system root
// (fixed paths) and stub programs first on PATH for chpasswd, smbpasswd, smbldap-passwd, ucr,
// univention-admin, univention-ldapsearch, udm, net, id, getent, update-ca-certificates, systemctl,
// sudo, kelm-set-rights, wimlib-imagex, grafana-cli, service, chown, hostnamectl, lsb_release,
// the package tools dpkg, yum, zypper and apt-cache, visudo, smbd and testparm; `program_at` puts
// one at a fixed path as well. Each stub appends "<program> [<arg>] ..." and its standard input
// (lines prefixed "  < "; not for the programs that read none) to "calls.log" of the stub
// directory, prints "<program>.out" when present and exits with the code in "<program>.exit"
// (default 0).

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/testing/stub_system.hpp"
#include "server/utils/ucs.hpp"

namespace vozarerid::utils::testing {

inline constexpr const char* kStubPrograms[] = {"chpasswd", "smbpasswd", "smbldap-passwd", "ucr", "univention-admin",
                                                "univention-ldapsearch", "udm", "net", "id", "getent",
                                                "update-ca-certificates", "systemctl", "sudo", "kelm-set-rights",
                                                "wimlib-imagex", "grafana-cli", "service", "chown", "hostnamectl",
                                                "lsb_release", "dpkg", "yum", "zypper", "apt-cache", "visudo",
                                                "smbd", "testparm"};

// The recording stubs and the temporary root are common/testing's; this adds the programs above
// and a global configuration file below the root.
class StubSystem : public kelm::testing::StubSystem {
 public:
  StubSystem()
      : kelm::testing::StubSystem(std::vector<std::string>(std::begin(kStubPrograms), std::end(kStubPrograms)),
                                  {"id", "getent", "ucr", "univention-ldapsearch", "update-ca-certificates",
                                   "wimlib-imagex", "hostnamectl", "lsb_release", "dpkg", "yum", "zypper",
                                   "apt-cache", "visudo", "smbd", "testparm"}) {
    // The global configuration file is the one below this root, written there on first use.
    std::filesystem::create_directories(std::filesystem::path(root()) / "etc/kelm");
    kelm::config::kelm_config().set_config_file(std::nullopt);
    clear_ucs_cache();
  }
  ~StubSystem() {
    kelm::config::kelm_config().set_config_file(std::nullopt);
    clear_ucs_cache();
  }
  StubSystem(const StubSystem&) = delete;
  StubSystem& operator=(const StubSystem&) = delete;
};

}  // namespace vozarerid::utils::testing
