#pragma once
// The privilege settings of the management console: one privilege set per user name
// ("user.{<user>}.<suffix>") or per named role ("user.role.{<role>}.<suffix>"), kept as config
// objects. Building a set reads its stored configs and writes all 17 back; the console reads
// them. Every function blocks on backend calls (run it in the thread pool) and raises what the
// backend raises. No locks: concurrent writers of the same configs leave the later write.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/auth/rights/backend_call.hpp"

namespace vozarerid::auth {

namespace terminals {
inline constexpr std::string_view CLIENTS = "Clients";
inline constexpr std::string_view CONFIGSERVER = "ConfigServer";
inline constexpr std::string_view DEPOTS = "Depots";
}  // namespace terminals
namespace message_types {
inline constexpr std::string_view Device = "Device";
inline constexpr std::string_view User = "User";
}  // namespace message_types

using OptionalTexts = std::optional<std::vector<std::string>>;

// One privilege set; the defaults are those of a set without stored configs.
struct Rights {
  std::string name;
  std::string role;
  // "YYYY-MM-DD HH:MM:SS" (UTC), taken when the set is built.
  std::string modified;
  bool read_only = false;
  bool create_client = true;
  bool kelm_server_write = true;
  bool depot_access_configured = false;
  OptionalTexts depot_access;
  bool host_group_access_configured = false;
  OptionalTexts host_group_access;
  bool product_group_access_configured = false;
  OptionalTexts product_group_access;
  bool ssh_command_management = false;
  bool ssh_command = true;
  bool ssh_menu_server_console = true;
  bool ssh_server_configuration = true;
  OptionalTexts connect_terminal_forbidden;
  OptionalTexts message_of_the_day_forbidden;

  // "user.{<name>}" or "user.role.{<name>}".
  std::string prefix;

  // Reads the stored configs of the prefix into the fields (`modified` stays).
  void read_configs(const BackendCall& call);
  // Writes the 17 configs in one config_updateObjects call.
  void create_configs(const BackendCall& call) const;
  // The 17 configs as written, in their order.
  kelm::types::List config_objects(const BackendCall& call) const;
  // The role names of all "user.role.{<name>}.*" configs, each once, then "".
  static std::vector<std::string> get_roles(const BackendCall& call);
  // Copies the 15 privilege fields (all but name, role and modified).
  void copy_privileges(const Rights& from);
};

// A role's set: read, then written back (its `modified` becomes now).
Rights make_role(const BackendCall& call, std::string name, std::optional<Rights> values = std::nullopt);
// A user's set: read; with a role, the role's set is built and its privileges copied; written.
Rights make_user_rights(const BackendCall& call, std::string name, std::string role = {},
                        std::optional<Rights> values = std::nullopt);

// After an administrator's login: builds the user's set with its stored role, or with the first
// of its groups listed by "kelm.roles"; nothing unless "user.{}.register" is true.
void create_user_roles(const BackendCall& call, const std::string& username, const std::set<std::string>& groups = {});

// The user names that have privilege configs ("" when "user.{}.register" exists).
std::set<std::string> get_users(const BackendCall& call);

// A new set with the defaults for `name` under `prefix`.
Rights default_rights(std::string name, std::string prefix);

}  // namespace vozarerid::auth
