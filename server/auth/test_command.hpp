#pragma once
// The sub-command "test": an administrator tries on a terminal whether a user can log in by PAM
// ("pam_auth") or by LDAP ("ldap_auth") with the modules of the daemon's login, and sees the
// groups the daemon would derive. The LDAP test can store the tried settings in the category
// "ldap_auth" of the global configuration file. Needs neither Redis nor the database.

#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/logging/console_handler.hpp"

namespace vozarerid::auth {

// Signals that end a prompt as an interruption: the command ends with exit code 1.
class TestInterrupted {};

// Each returns the exit code: 0 when the last (PAM) or every (LDAP) attempt succeeded, else 1; 1
// when the input ends at a prompt. `disabled_auth_methods` is option disabled-auth-methods.
int test_pam_auth(kelm::logging::Console& console, const std::vector<std::string>& disabled_auth_methods);
int test_ldap_auth(kelm::logging::Console& console, kelm::config::KelmConfig& global,
                   const std::vector<std::string>& disabled_auth_methods);

// Runs `test_function` ("pam_auth" or "ldap_auth"); the caller has set up the logging.
int test_main(const std::string& test_function, kelm::logging::Console& console, kelm::config::KelmConfig& global,
              const std::vector<std::string>& disabled_auth_methods);

}  // namespace vozarerid::auth
