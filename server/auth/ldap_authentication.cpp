/*
 * Checks a password by binding to an LDAP server as the user, then reads the user's groups over
 * that same connection. The constructor splits the URL into server and base DN and settles a
 * template for the bind name; authenticate fills it in, binds and keeps the connection.
 * get_groupnames needs that connection, so a successful authenticate must come first. The group
 * lookup is a free function over the LdapDirectory interface, which Connection implements with
 * libldap. It handles Active Directory entries (with sAMAccountName) and posixAccount entries, and
 * returns names in lower case.
 */
#include "server/auth/ldap_authentication.hpp"

#include <ldap.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"

namespace vozarerid::auth {
namespace {

using kelm::exceptions::KelmServiceAuthenticationError;
using kelm::utils::to_lower;

kelm::logging::KELMLogger& ldap_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.auth.ldap");
  return logger;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, as it would then match without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct ParsedUrl {
  bool tls = false;
  std::string host_port;
  std::string host;
  bool has_port = false;
  std::string base_dn;
};

ParsedUrl parse_ldap_url(const std::string& url) {
  ParsedUrl parsed;
  std::string_view rest = url;
  if (rest.starts_with("ldaps://")) {
    parsed.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("ldap://")) {
    rest.remove_prefix(7);
  } else {
    throw kelm::exceptions::ValueError(fmt::format("Invalid LDAP URL '{}'", url));
  }
  const auto slash = rest.find('/');
  parsed.host_port = std::string(rest.substr(0, slash));
  if (parsed.host_port.empty()) throw kelm::exceptions::ValueError(fmt::format("Invalid LDAP URL '{}'", url));
  const auto bracket = parsed.host_port.rfind(']');
  const auto colon = parsed.host_port.rfind(':');
  // A colon counts as the port separator only behind a closing bracket, if there is one: "[::1]"
  // has no port, "[::1]:389" has.
  parsed.has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  parsed.host = parsed.has_port ? parsed.host_port.substr(0, colon) : parsed.host_port;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash + 1);
    path = path.substr(0, path.find('?'));
    // Decoded only after the query is cut off, so an encoded "%3F" stays part of the DN.
    parsed.base_dn = kelm::utils::percent_decode(path);
  }
  return parsed;
}

// The group's own name in a group DN: "CN=Admins,OU=Groups,DC=example" gives "Admins". An empty DN
// gives an empty string, a malformed one throws through rdn_values.
std::string first_rdn_value(const std::string& dn) {
  const auto values = rdn_values(dn);
  return values.empty() ? std::string() : values.front();
}

void sort_by_dn(std::vector<LdapEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const LdapEntry& a, const LdapEntry& b) { return a.dn < b.dn; });
}

}  // namespace

// Attribute names are stored in lower case, so the lookup ignores case. The pointer refers into
// this entry and is valid only as long as the entry is; a present attribute may still have an
// empty list.
const std::vector<std::string>* LdapEntry::values(std::string_view name) const {
  const auto found = attributes.find(to_lower(name));
  return found == attributes.end() ? nullptr : &found->second;
}

// Makes a value literal inside a search filter: "a*b" becomes "a\2ab", so the star is no wildcard.
// The library allocates the result, which is copied and then freed here.
std::string escape_filter_value(std::string_view value) {
  struct berval in {};
  in.bv_val = const_cast<char*>(value.data());
  in.bv_len = value.size();
  struct berval out {};
  if (::ldap_bv2escaped_filter_value(&in, &out) != 0) throw std::bad_alloc();
  std::string escaped(out.bv_val, out.bv_len);
  ::ber_memfree(out.bv_val);
  return escaped;
}

std::string escape_dn_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
                         c == '=' || (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (special) out += '\\';
    out += c;
  }
  return out;
}

// The value of each RDN from left to right: "DC=example,DC=com" gives "example" and "com". Of an
// RDN that joins several attributes with '+', only the first counts.
std::vector<std::string> rdn_values(const std::string& dn) {
  std::vector<std::string> values;
  if (dn.empty()) return values;
  LDAPDN parsed = nullptr;
  if (::ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid DN '{}'", dn));
  }
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    LDAPAVA* ava = parsed[i][0];
    if (ava != nullptr) values.emplace_back(ava->la_value.bv_val, ava->la_value.bv_len);
  }
  ::ldap_dnfree(parsed);
  return values;
}

std::set<std::string> ldap_user_groups(LdapDirectory& directory, const std::string& base_dn,
                                       const std::string& username, const std::optional<std::string>& group_filter,
                                       bool use_member_of_rdn) {
  // The name goes into filters below, where parentheses or a star in it would otherwise change the
  // meaning of the search.
  const std::string value = escape_filter_value(username);
  // memberOf by name too: OpenLDAP's memberof overlay keeps it as an operational attribute.
  const std::vector<std::string> all = {"*", "memberOf"};
  auto users = directory.search(base_dn, LdapScope::subtree,
                                fmt::format("(&(objectclass=user)(sAMAccountName={}))", value), all);
  // No Active Directory user: try the POSIX schema. A server that does not know the first filter's
  // attributes reaches this too, since Connection::search reports such errors as an empty result.
  if (users.empty()) {
    users = directory.search(base_dn, LdapScope::subtree, fmt::format("(&(objectclass=posixAccount)(uid={}))", value), all);
  }
  // With several matches the groups of all are collected, but user_dn keeps the last one; sorting
  // makes that choice independent of the order in which the server answers.
  sort_by_dn(users);
  std::string user_dn;
  bool active_directory = false;
  std::set<std::string> groups;
  std::vector<std::string> group_dns;
  for (const auto& entry : users) {
    user_dn = entry.dn;
    if (entry.values("sAMAccountName") != nullptr) {
      active_directory = true;
      // Active Directory does not list a user's primary group in memberOf, so the usual one is
      // added here.
      groups.insert("domain users");
    }
    if (const auto* member_of = entry.values("memberOf")) {
      for (const auto& dn : *member_of) {
        group_dns.push_back(dn);
        if (use_member_of_rdn) groups.insert(first_rdn_value(dn));
      }
    }
  }
  if (users.empty()) {
    throw std::runtime_error(
        fmt::format("User '{}' not found in LDAP ({})", username, active_directory ? "ad" : "openldap"));
  }
  // Names that differ only in case become one entry of the set, such as "Admins" and "admins".
  const auto lowered = [&groups] {
    std::set<std::string> out;
    for (const auto& name : groups) out.insert(to_lower(name));
    return out;
  };
  // Two cases need no group search: an Active Directory user without memberOf has only the group
  // added above, and with use_member_of_rdn the names were already taken from the DNs.
  if ((active_directory && group_dns.empty()) || use_member_of_rdn) return lowered();

  // An empty configured filter counts as none and gives way to the default for the directory's
  // kind.
  const std::string filter = group_filter && !group_filter->empty()
                                 ? *group_filter
                                 : std::string(active_directory ? "(objectclass=group)" : "(objectclass=posixGroup)");
  const std::vector<std::string> attributes = active_directory
                                                  ? std::vector<std::string>{"sAMAccountName", "member", "memberOf"}
                                                  : std::vector<std::string>{"cn", "member", "memberUid"};
  const auto name_of = [](const LdapEntry& entry) -> std::string {
    for (const char* attribute : {"sAMAccountName", "cn"}) {
      const auto* values = entry.values(attribute);
      if (values != nullptr && !values->empty()) return values->front();
    }
    return {};
  };
  if (!group_dns.empty()) {
    for (const auto& dn : group_dns) {
      // A base search reads just the one entry named by the DN, and the filter decides whether it
      // comes back. A group that no longer exists gives an empty list and is skipped.
      auto entries = directory.search(dn, LdapScope::base, filter, attributes);
      sort_by_dn(entries);
      for (const auto& entry : entries) {
        if (auto name = name_of(entry); !name.empty()) groups.insert(std::move(name));
        // Adds the groups that this group belongs to, one level up and named from their DNs
        // without a further search. memberOf is requested for Active Directory only.
        if (const auto* parents = entry.values("memberOf")) {
          for (const auto& parent : *parents) groups.insert(first_rdn_value(parent));
        }
      }
    }
  } else {
    // Reached only for users that are not from Active Directory and have no memberOf: every group
    // under the base DN that fits the filter is fetched and its member lists are searched here.
    auto entries = directory.search(base_dn, LdapScope::subtree, filter, attributes);
    sort_by_dn(entries);
    const std::string user_dn_lower = to_lower(user_dn);
    const std::string username_lower = to_lower(username);
    for (const auto& entry : entries) {
      bool member = false;
      if (const auto* members = entry.values("member")) {
        member = std::any_of(members->begin(), members->end(),
                             [&](const std::string& dn) { return to_lower(dn) == user_dn_lower; });
      }
      // member holds full DNs, while memberUid of a posixGroup holds bare login names, so each is
      // compared with a different form of the user.
      if (const auto* uids = entry.values("memberUid"); !member && uids != nullptr) {
        member = std::any_of(uids->begin(), uids->end(),
                             [&](const std::string& uid) { return to_lower(uid) == username_lower; });
      }
      if (member) {
        if (auto name = name_of(entry); !name.empty()) groups.insert(std::move(name));
      }
    }
  }
  return lowered();
}

// Owns one libldap handle for its whole life. It cannot be copied, since two destructors would
// then unbind and free the same handle.
class LDAPAuthentication::Connection : public LdapDirectory {
 public:
  explicit Connection(const std::string& url) {
    // This only prepares the handle; libldap contacts the server at the first operation, so an
    // unreachable server shows up as a failed bind.
    if (const int rc = ::ldap_initialize(&ldap_, url.c_str()); rc != LDAP_SUCCESS) {
      throw std::runtime_error(fmt::format("Failed to connect to '{}': {}", url, ::ldap_err2string(rc)));
    }
    // Simple binds and searches here use protocol version 3, which libldap does not choose by
    // default. Referrals are turned off so that the library does not go on to other servers by
    // itself.
    int version = LDAP_VERSION3;
    ::ldap_set_option(ldap_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ::ldap_set_option(ldap_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  }
  ~Connection() override {
    // Unbinding also frees the handle. A failure is only logged, because a destructor must not
    // throw.
    if (const int rc = ::ldap_unbind_ext_s(ldap_, nullptr, nullptr); rc != LDAP_SUCCESS) {
      ldap_log().warning("Failed to unbind from LDAP: {}", ::ldap_err2string(rc));
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void bind(const std::string& dn, const std::string& password) {
    struct berval credentials {};
    credentials.bv_val = const_cast<char*>(password.data());
    // The length is given explicitly, so a password is sent whole even if it contains a NUL byte.
    credentials.bv_len = password.size();
    const int rc = ::ldap_sasl_bind_s(ldap_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw std::runtime_error(fmt::format("bind failed: {}", ::ldap_err2string(rc)));
  }

  std::vector<LdapEntry> search(const std::string& base, LdapScope scope, const std::string& filter,
                                const std::vector<std::string>& attributes) override {
    std::vector<char*> names;
    for (const auto& attribute : attributes) names.push_back(const_cast<char*>(attribute.c_str()));
    // libldap expects a list that ends with a null pointer. The pointers borrow from attributes,
    // which outlives this synchronous call.
    names.push_back(nullptr);
    LDAPMessage* result = nullptr;
    const int rc = ::ldap_search_ext_s(ldap_, base.c_str(), scope == LdapScope::base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE,
                                       filter.c_str(), names.data(), 0, nullptr, nullptr, nullptr, 0, &result);
    // Takes ownership before the result code is looked at, as a failed search can also leave a
    // message to free.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(result, ::ldap_msgfree);
    if (rc == LDAP_UNDEFINED_TYPE || rc == LDAP_INAPPROPRIATE_MATCHING || rc == LDAP_NO_SUCH_OBJECT) {
      ldap_log().debug("LDAP search '{}' under '{}' found nothing: {}", filter, base, ::ldap_err2string(rc));
      return {};
    }
    if (rc != LDAP_SUCCESS) throw std::runtime_error(fmt::format("search failed: {}", ::ldap_err2string(rc)));
    std::vector<LdapEntry> entries;
    for (LDAPMessage* message = ::ldap_first_entry(ldap_, result); message != nullptr;
         message = ::ldap_next_entry(ldap_, message)) {
      LdapEntry entry;
      if (char* dn = ::ldap_get_dn(ldap_, message)) {
        entry.dn = dn;
        ::ldap_memfree(dn);
      }
      BerElement* cursor = nullptr;
      for (char* attribute = ::ldap_first_attribute(ldap_, message, &cursor); attribute != nullptr;
           attribute = ::ldap_next_attribute(ldap_, message, cursor)) {
        // The key is lower-cased to match LdapEntry::values. The entry is created even if no
        // values follow, which is why callers check for an empty list.
        auto& values = entry.attributes[to_lower(attribute)];
        if (struct berval** list = ::ldap_get_values_len(ldap_, message, attribute)) {
          for (int i = 0; list[i] != nullptr; ++i) values.emplace_back(list[i]->bv_val, list[i]->bv_len);
          ::ldap_value_free_len(list);
        }
        ::ldap_memfree(attribute);
      }
      // The 0 frees only the cursor and leaves its buffer, which belongs to the message.
      if (cursor != nullptr) ::ber_free(cursor, 0);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

 private:
  LDAP* ldap_ = nullptr;
};

LDAPAuthentication::LDAPAuthentication(std::string ldap_url, std::optional<std::string> bind_user,
                                       std::optional<std::string> group_filter, bool use_member_of_rdn,
                                       std::vector<std::string> disabled_auth_methods)
    : ldap_url_(std::move(ldap_url)),
      group_filter_(std::move(group_filter)),
      use_member_of_rdn_(use_member_of_rdn),
      disabled_auth_methods_(std::move(disabled_auth_methods)) {
  const ParsedUrl parsed = parse_ldap_url(ldap_url_);
  server_url_ = fmt::format("{}{}", parsed.tls ? "ldaps://" : "ldap://", parsed.host_port);
  base_dn_ = parsed.base_dn;
  bind_user_ = bind_user.value_or("");
  if (bind_user_.empty()) {
    const auto values = rdn_values(base_dn_);
    std::string realm;
    // Without a configured bind user the base DN supplies the realm: "DC=example,DC=com" gives
    // "{username}@example.com". Without a base DN the URL's host, less its port, takes its place.
    for (const auto& value : values) realm += (realm.empty() ? "" : ".") + value;
    bind_user_ = "{username}@" + (realm.empty() ? parsed.host : realm);
  }
  ldap_log().info("LDAP auth configuration: server_url={}, base_dn={}, bind_user={}, group_filter={}, use_member_of_rdn={}",
             server_url_, base_dn_, bind_user_, group_filter_.value_or(""), use_member_of_rdn_);
}

LDAPAuthentication::~LDAPAuthentication() = default;

// The new module has the same settings but no connection, so it must authenticate for itself. It
// receives the template already settled here, which is not empty and so is not derived again.
std::unique_ptr<AuthModule> LDAPAuthentication::get_instance() const {
  return std::make_unique<LDAPAuthentication>(ldap_url_, bind_user_, group_filter_, use_member_of_rdn_,
                                              disabled_auth_methods_);
}

void LDAPAuthentication::authenticate(const std::string& username, const std::string& password) {
  if (auth_method_disabled(disabled_auth_methods_, "ldap")) throw KelmServiceAuthenticationError("LDAP authentication is disabled");
  // Whatever fails inside, be it a bad template, an unreachable server or a wrong password, is
  // logged and leaves as KelmServiceAuthenticationError.
  try {
    if (bind_user_.find("{base}") != std::string::npos && base_dn_.empty()) {
      throw kelm::exceptions::ValueError(
          fmt::format("Placeholder for base DN in bind user '{}', but no base DN in LDAP URL '{}'", bind_user_, ldap_url_));
    }
    // An empty simple bind is an anonymous bind, which servers accept.
    if (password.empty()) throw std::runtime_error("empty password");
    std::string bind_name;
    std::string_view rest = bind_user_;
    for (auto at = rest.find("{username}"); at != std::string_view::npos; at = rest.find("{username}")) {
      bind_name += rest.substr(0, at);
      // Behind '=' the name is a DN attribute value and is escaped: "uid={username},{base}" with
      // "a,b" starts "uid=a\,b,". In a form like "{username}@example.com" it is inserted as it is.
      // The loop scans the template and not the result, so a placeholder typed as part of a name
      // is not filled in by it.
      const bool attribute_value = at > 0 && rest[at - 1] == '=';
      bind_name += attribute_value ? escape_dn_value(username) : username;
      rest.remove_prefix(at + 10);
    }
    bind_name += rest;
    replace_all(bind_name, "{base}", base_dn_);
    ldap_log().info("Binding as user '{}' to server '{}'", bind_name, server_url_);
    // The earlier connection is dropped first and the new one stored only after its bind
    // succeeded. After a failed bind there is none, and get_groupnames throws rather than search
    // under an earlier user's rights.
    connection_.reset();
    auto connection = std::make_unique<Connection>(server_url_);
    connection->bind(bind_name, password);
    connection_ = std::move(connection);
  } catch (const std::exception& error) {
    ldap_log().info("LDAP authentication of user '{}' failed: {}", username, error.what());
    throw KelmServiceAuthenticationError(
        fmt::format("LDAP authentication failed for user '{}': {}", username, error.what()));
  }
}

std::set<std::string> LDAPAuthentication::get_groupnames(const std::string& username) {
  if (!connection_) throw std::runtime_error("Failed to get groupnames, not connected to LDAP");
  return ldap_user_groups(*connection_, base_dn_, username, group_filter_, use_member_of_rdn_);
}

}  // namespace vozarerid::auth
