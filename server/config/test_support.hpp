#pragma once
// For tests: the fixed system paths below a temporary root holding the daemon's configuration
// file and a global configuration with the server role and host id the test needs, until the end
// of the scope.

#include <string>

#include "common/config/kelm_config.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::config::testing {

class ScopedServerRole {
 public:
  explicit ScopedServerRole(const std::string& role, const std::string& host_id = "config.example.org")
      : root_(dir_.path().string()) {
    kelm::testing::write_file(dir_ / "etc/kelm/vozarerid.conf", "");
    kelm::testing::write_file(dir_ / "etc/kelm/kelm.conf",
                              "[host]\nid = \"" + host_id + "\"\nserver-role = \"" + role + "\"\n");
    auto& global = kelm::config::kelm_config();
    previous_upgrade_ = global.upgrade_config();
    global.set_upgrade_config(false);
    global.set_config_file(dir_ / "etc/kelm/kelm.conf");
  }
  ~ScopedServerRole() {
    auto& global = kelm::config::kelm_config();
    global.set_config_file(std::nullopt);
    global.set_upgrade_config(previous_upgrade_);
  }
  ScopedServerRole(const ScopedServerRole&) = delete;
  ScopedServerRole& operator=(const ScopedServerRole&) = delete;

 private:
  kelm::testing::TempDir dir_;
  kelm::testing::ScopedSystemRoot root_;
  bool previous_upgrade_ = true;
};

}  // namespace vozarerid::config::testing
