#pragma once
// User logins checked by a simple bind as the user against an LDAP server (OpenLDAP or Active
// Directory), and the user's groups read from the directory. Every login gets its own instance
// and so its own connection, which stays open from the bind to the group search and is unbound
// when the instance goes. Blocking: call from the thread pool.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/auth_module.hpp"

namespace vozarerid::auth {

// One directory entry: its DN and its attributes by lower-cased name.
struct LdapEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attributes;
  const std::vector<std::string>* values(std::string_view name) const;
};

enum class LdapScope { base, subtree };

// The searches the group lookup makes, over a bound connection or, in tests, over entry data.
// A search that the server refuses for an unknown object class gives no entries.
class LdapDirectory {
 public:
  virtual ~LdapDirectory() = default;
  virtual std::vector<LdapEntry> search(const std::string& base, LdapScope scope, const std::string& filter,
                                        const std::vector<std::string>& attributes) = 0;
};

// A filter value with "*", "(", ")", "\" and NUL as a backslash and two hex digits.
std::string escape_filter_value(std::string_view value);
// A DN attribute value: the special characters of DN strings escaped with a backslash, NUL as "\00".
std::string escape_dn_value(std::string_view value);
// The values of each RDN of a DN (first value of multi-valued RDNs), in order; empty for no DN.
std::vector<std::string> rdn_values(const std::string& dn);

// The group lookup on any directory: the user's lower-cased group names.
std::set<std::string> ldap_user_groups(LdapDirectory& directory, const std::string& base_dn,
                                       const std::string& username, const std::optional<std::string>& group_filter,
                                       bool use_member_of_rdn);

class LDAPAuthentication : public AuthModule {
 public:
  LDAPAuthentication(std::string ldap_url, std::optional<std::string> bind_user = std::nullopt,
                     std::optional<std::string> group_filter = std::nullopt, bool use_member_of_rdn = false,
                     std::vector<std::string> disabled_auth_methods = {});
  ~LDAPAuthentication() override;

  std::string_view authentication_method() const override { return "password_ldap"; }
  // KelmServiceAuthenticationError "LDAP authentication failed for user '<user>': <error>".
  void authenticate(const std::string& username, const std::string& password) override;
  std::set<std::string> get_groupnames(const std::string& username) override;
  std::unique_ptr<AuthModule> get_instance() const override;

  const std::string& server_url() const { return server_url_; }
  const std::string& bind_user() const { return bind_user_; }
  const std::string& base_dn() const { return base_dn_; }

 private:
  class Connection;

  std::string ldap_url_;
  std::string bind_user_;
  std::optional<std::string> group_filter_;
  bool use_member_of_rdn_ = false;
  // With "ldap" among them every login is refused.
  std::vector<std::string> disabled_auth_methods_;
  std::string server_url_;
  std::string base_dn_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace vozarerid::auth
