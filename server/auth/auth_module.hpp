#pragma once
// The system authentication modules (LDAP, PAM) as the login sees them, and the process's
// choice among them. The choice is made once per process (a worker reload forgets it); each
// login gets a fresh instance so that no connection is shared between requests.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace vozarerid::auth {

class AuthModule {
 public:
  virtual ~AuthModule() = default;
  // "password_ldap" or "password_pam".
  virtual std::string_view authentication_method() const = 0;
  // Throws when the password is not accepted. Blocking.
  virtual void authenticate(const std::string& username, const std::string& password) = 0;
  // The user's groups, lower-cased. Blocking.
  virtual std::set<std::string> get_groupnames(const std::string& username) = 0;
  // A fresh instance for one login.
  virtual std::unique_ptr<AuthModule> get_instance() const = 0;
};

// Whether option disabled-auth-methods holds `method` ("ldap", "pam", ...).
bool auth_method_disabled(std::string_view method);

// Builds a module from the configuration; null when none applies.
using AuthModuleFactory = std::function<std::shared_ptr<const AuthModule>()>;
// The module factories: by default LDAP from the global configuration's "ldap_auth" and PAM
// with the distribution's service; tests put their own.
void set_ldap_module_factory(AuthModuleFactory factory);
void set_pam_module_factory(AuthModuleFactory factory);

// LDAP when "ldap" is not disabled and the global configuration's "ldap_auth" has an "ldap_url"
// (a failing build is logged at debug level and the choice goes on), else PAM when "pam" is not
// disabled, else none. Cached per process.
std::shared_ptr<const AuthModule> load_auth_module();
void clear_auth_module_cache();
// A fresh instance of the chosen module, or null.
std::unique_ptr<AuthModule> get_auth_module();

}  // namespace vozarerid::auth
