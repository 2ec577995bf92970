#pragma once
// The system authentication modules (LDAP, PAM) as the login sees them, and the process's
// choice among them. The choice is made once per process (a worker reload forgets it); each
// login gets a fresh instance so that no connection is shared between requests.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `method` ("ldap", "pam", ...) is in the list of option disabled-auth-methods.
bool auth_method_disabled(const std::vector<std::string>& disabled_auth_methods, std::string_view method);

// The global configuration's "ldap_auth" table; an empty URL: no LDAP module.
struct LdapSettings {
  std::string ldap_url;
  std::string bind_user;
  std::optional<std::string> group_filter;
  bool use_member_of_rdn = false;
};

// What the choice of a module depends on.
struct AuthModuleSettings {
  std::vector<std::string> disabled_auth_methods;
  LdapSettings ldap;
};

// Builds a module from the settings; null when none applies.
using AuthModuleFactory = std::function<std::shared_ptr<const AuthModule>(const AuthModuleSettings&)>;
// The module factories: by default LDAP from `ldap` and PAM with the distribution's service;
// tests put their own.
void set_ldap_module_factory(AuthModuleFactory factory);
void set_pam_module_factory(AuthModuleFactory factory);

// LDAP when "ldap" is not disabled and the settings have an LDAP URL (a failing build is logged
// at debug level and the choice goes on), else PAM when "pam" is not disabled, else none. Cached
// per process until clear_auth_module_cache (a reload, which brings new settings).
std::shared_ptr<const AuthModule> load_auth_module(const AuthModuleSettings& settings);
void clear_auth_module_cache();
// A fresh instance of the chosen module, or null.
std::unique_ptr<AuthModule> get_auth_module(const AuthModuleSettings& settings);

}  // namespace vozarerid::auth
