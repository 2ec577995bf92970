#pragma once
// The older reader of the global configuration file: it knows only the sections "groups",
// "packages" and "ldap_auth" and refuses any other (ValueError "Parse error in line <n>: unknown
// section '<name>'"), so the current TOML file, with its further tables, is refused at its first
// such table. Values are kept as written (quotes and trailing text included); see parse().

#include <optional>
#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/ini_file.hpp"

namespace kelm::legacy::util {

class KelmConfFile : public IniFile {
 public:
  // Without a file name: "/etc/kelm/kelm.conf" below the fixed-path root.
  explicit KelmConfFile(std::optional<std::string> filename = std::nullopt,
                        const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Section name to a map of kept keys: in "groups" admingroup and fileadmingroup lower-cased,
  // other keys as lists of their comma-separated parts (trimmed, lower-cased); in "packages"
  // use_pigz as a truth value; in "ldap_auth" ldap_url, bind_user and group_filter as written.
  const types::Map& parse(const std::vector<std::string>& lines = {});

  std::string getKelmAdminGroup();
  std::string getKelmFileAdminGroup();
  // The groups section's value for the key (a text or a list), none when missing or empty.
  std::optional<types::Value> getKelmGroups(const std::string& groupType);
  bool isPigzEnabled();
  // The ldap_auth section when it names a non-empty ldap_url.
  std::optional<types::Map> get_ldap_auth_config();

 protected:
  void parse_file() override { parse(); }

 private:
  const types::Value* kept(std::string_view section, std::string_view key);

  types::Map config_;
};

}  // namespace kelm::legacy::util
