#pragma once
// User logins checked by the server's own PAM stack. PAM transactions run one at a time per
// process: PAM modules are not safe for parallel use. Blocking: call from the thread pool.
//
// The PAM configuration directory is "/etc/pam.d" below the fixed-path root, so tests run their
// own stacks (pam_permit, pam_deny) without touching the machine's configuration.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "server/auth/auth_module.hpp"

namespace vozarerid::auth {

inline constexpr std::string_view kPamConfigDir = "/etc/pam.d";

// "kelm-auth" when "/etc/pam.d/kelm-auth" exists; else "sshd" on SUSE systems, "system-auth" on
// Red Hat-like ones and "common-auth" elsewhere (the distribution's ID and ID_LIKE words).
std::string default_pam_service();

class PAMAuthentication : public AuthModule {
 public:
  // With "pam" among `disabled_auth_methods` every login is refused.
  explicit PAMAuthentication(std::optional<std::string> pam_service = std::nullopt,
                             std::vector<std::string> disabled_auth_methods = {});

  std::string_view authentication_method() const override { return "password_pam"; }
  // KelmServiceAuthenticationError "PAM authentication failed for user '<user>': <reason>".
  void authenticate(const std::string& username, const std::string& password) override;
  // The names of the user's groups (primary group included), lower-cased.
  std::set<std::string> get_groupnames(const std::string& username) override;
  std::unique_ptr<AuthModule> get_instance() const override;

  const std::string& pam_service() const { return pam_service_; }

 private:
  std::string pam_service_;
  std::vector<std::string> disabled_auth_methods_;
};

}  // namespace vozarerid::auth
