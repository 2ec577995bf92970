/*
 * Picks the process's system login module and remembers the pick. load_auth_module asks choose
 * once and keeps the answer in the shared ModuleState; get_auth_module makes a new instance from
 * it at each call. The factories live in the same state, and replacing one drops the pick, so the
 * next load chooses anew. One mutex guards the state.
 */
#include "server/auth/auth_module.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/logging/logger.hpp"
#include "server/auth/ldap_authentication.hpp"
#include "server/auth/pam_authentication.hpp"

namespace vozarerid::auth {
namespace {

std::shared_ptr<const AuthModule> ldap_from_settings(const AuthModuleSettings& settings) {
  const LdapSettings& ldap = settings.ldap;
  return std::make_shared<LDAPAuthentication>(ldap.ldap_url, ldap.bind_user, ldap.group_filter, ldap.use_member_of_rdn,
                                              settings.disabled_auth_methods);
}

struct ModuleState {
  std::mutex mutex;
  AuthModuleFactory ldap = ldap_from_settings;
  AuthModuleFactory pam = [](const AuthModuleSettings& settings) {
    return std::make_shared<PAMAuthentication>(std::nullopt, settings.disabled_auth_methods);
  };
  // Unset means that no choice was made yet; a held null means that one was made and found no
  // module, so it is not repeated.
  std::optional<std::shared_ptr<const AuthModule>> chosen;
};

ModuleState& state() {
  static ModuleState instance;
  return instance;
}

std::shared_ptr<const AuthModule> choose(const AuthModuleSettings& settings, const AuthModuleFactory& ldap,
                                         const AuthModuleFactory& pam) {
  const auto& methods = settings.disabled_auth_methods;
  if (!auth_method_disabled(methods, "ldap") && !settings.ldap.ldap_url.empty() && ldap) {
    try {
      // A null module falls through to PAM, as an exception does.
      if (auto module = ldap(settings)) return module;
    } catch (const std::exception& error) {
      kelm::logging::get_logger("vozarerid.auth").debug("LDAP authentication module not loaded: {}", error.what());
    }
  }
  if (!auth_method_disabled(methods, "pam") && pam) return pam(settings);
  return nullptr;
}

}  // namespace

bool auth_method_disabled(const std::vector<std::string>& disabled_auth_methods, std::string_view method) {
  return std::find(disabled_auth_methods.begin(), disabled_auth_methods.end(), method) != disabled_auth_methods.end();
}

void set_ldap_module_factory(AuthModuleFactory factory) {
  std::lock_guard lock(state().mutex);
  state().ldap = std::move(factory);
  state().chosen.reset();
}

void set_pam_module_factory(AuthModuleFactory factory) {
  std::lock_guard lock(state().mutex);
  state().pam = std::move(factory);
  state().chosen.reset();
}

std::shared_ptr<const AuthModule> load_auth_module(const AuthModuleSettings& settings) {
  // Held while the factory runs, so concurrent first logins build one module; a factory must not
  // call back into these functions, as the mutex is not recursive.
  std::lock_guard lock(state().mutex);
  if (!state().chosen) state().chosen = choose(settings, state().ldap, state().pam);
  return *state().chosen;
}

void clear_auth_module_cache() {
  std::lock_guard lock(state().mutex);
  state().chosen.reset();
}

std::unique_ptr<AuthModule> get_auth_module(const AuthModuleSettings& settings) {
  const auto module = load_auth_module(settings);
  return module ? module->get_instance() : nullptr;
}

}  // namespace vozarerid::auth
