#pragma once
// The checks of the daemon's own set-up: the system user it runs as ("run_as_user"), its options
// ("vozarerid_config"), the management config whose deviation blocks an upgrade ("kelm_config"),
// and the two system users the product relies on ("kelm_users"). They read the options and the
// global configuration of the run's settings, the system's user and group databases, and configs
// through the run's backend.

#include <memory>
#include <string>

#include "server/check/check.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::check::config_checks {

// Fixed paths that the checks compare against.
inline constexpr std::string_view kDaemonHome = "/var/lib/vozarerid/home";
inline constexpr std::string_view kDepotDir = "/var/lib/kelm/depot";

// "NONE" … "SECRET" for the levels 0 to 9; the number as text outside them.
std::string log_level_name(std::int64_t level);

class GroupMembershipCheck : public Check {
 public:
  GroupMembershipCheck(const std::string& run_as_user, std::string group);
  std::string group;
  kelm::types::Map own_fields() const override { return {{"group", group}}; }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override;
};

class KelmConfigValueCheck : public Check {
 public:
  KelmConfigValueCheck(std::string key, kelm::types::Value default_value, std::string upgrade_issue);
  std::string key;
  kelm::types::Value default_value;
  std::string upgrade_issue;
  kelm::types::Map own_fields() const override {
    return {{"key", key}, {"default_value", default_value}, {"upgrade_issue", upgrade_issue}};
  }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override;
};

class KelmUserCheck : public Check {
 public:
  KelmUserCheck(std::string user, bool login_allowed, bool must_own_home);
  std::string user;
  bool login_allowed = false;
  bool must_own_home = true;
  kelm::types::Map own_fields() const override {
    return {{"user", user}, {"login_allowed", login_allowed}, {"must_own_home", must_own_home}};
  }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override;
};

// The top-level checks, as the groups register them (the run-as user's group check for the
// file-admin group of `settings` at this moment).
std::shared_ptr<Check> make_run_as_user_check(const CheckSettings& settings);
std::shared_ptr<Check> make_vozarerid_config_check();
std::shared_ptr<Check> make_kelm_config_check();
std::shared_ptr<Check> make_kelm_users_check();

void register_configuration_checks(CheckManager& manager);
// Registers nothing on a Univention Corporate Server.
void register_user_checks(CheckManager& manager);

inline constexpr CheckGroup kConfigurationChecks{"configuration", &register_configuration_checks};
inline constexpr CheckGroup kUserChecks{"users", &register_user_checks};

}  // namespace vozarerid::check::config_checks
