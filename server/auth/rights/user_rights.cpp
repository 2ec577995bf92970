/*
 * Keeps the rights of users and roles as configs in the backend and converts between those configs
 * and the Rights structure. One table ties each config id suffix to the field it carries, and both
 * reading and writing walk that table. Making a set starts from defaults or given values, lays the
 * stored values over them and writes the whole set back. For a user with a role, the role's set is
 * made first and its privileges replace the user's own. At login, create_user_roles decides
 * whether this happens at all and which role applies.
 */
#include "server/auth/rights/user_rights.hpp"

#include <algorithm>
#include <utility>

#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "common/utils/timestamp.hpp"

namespace vozarerid::auth {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kPrimaryGroup = "The primary value setting is based on the user group.";
constexpr std::string_view kPrimaryFalse = "The primary value setting is false.";
constexpr std::string_view kPrimaryList =
    "The primary value setting is an empty selection list, but all existing items as option.";

// Decides which member pointer of a Template is used, and whether the config is written as a
// BoolConfig or a UnicodeConfig.
enum class Kind { single_text, bool_value, text_list };

// One config of a privilege set: the field it carries and how.
struct Template {
  std::string_view suffix;
  Kind kind;
  std::string_view description;
  bool Rights::*flag = nullptr;
  std::string Rights::*text = nullptr;
  OptionalTexts Rights::*texts = nullptr;
};

// The 17 configs of a set, in the order they are written.
const std::vector<Template>& templates() {
  // The initialisers are positional: a text row passes one nullptr first and a list row two. A new
  // list row also needs its own branch for the possible values in config_objects, where a list not
  // named there gets the message types.
  static const std::vector<Template> table{
      {".has_role", Kind::single_text, "Which role should determine this users configuration.", nullptr, &Rights::role},
      {".modified", Kind::single_text, "Last modification time for entries of this user.", nullptr, &Rights::modified},
      {".privilege.host.all.registered_readonly", Kind::bool_value, kPrimaryGroup, &Rights::read_only},
      {".privilege.host.createclient", Kind::bool_value, kPrimaryFalse, &Rights::create_client},
      {".privilege.host.kelmserver.write", Kind::bool_value, kPrimaryGroup, &Rights::kelm_server_write},
      {".ssh.commandmanagement.active", Kind::bool_value, kPrimaryGroup, &Rights::ssh_command_management},
      {".ssh.commands.active", Kind::bool_value, kPrimaryGroup, &Rights::ssh_command},
      {".ssh.menu_serverconsole.active", Kind::bool_value, kPrimaryGroup, &Rights::ssh_menu_server_console},
      {".ssh.serverconfiguration.active", Kind::bool_value, kPrimaryGroup, &Rights::ssh_server_configuration},
      {".privilege.host.depotaccess.configured", Kind::bool_value, kPrimaryFalse, &Rights::depot_access_configured},
      {".privilege.host.depotaccess.depots", Kind::text_list, kPrimaryList, nullptr, nullptr, &Rights::depot_access},
      {".privilege.host.groupaccess.configured", Kind::bool_value, "the primary value setting is false",
       &Rights::host_group_access_configured},
      {".privilege.host.groupaccess.hostgroups", Kind::text_list, kPrimaryList, nullptr, nullptr,
       &Rights::host_group_access},
      {".privilege.product.groupaccess.configured", Kind::bool_value, "The primary value setting is false",
       &Rights::product_group_access_configured},
      {".privilege.product.groupaccess.productgroups", Kind::text_list, kPrimaryList, nullptr, nullptr,
       &Rights::product_group_access},
      {".connect.terminal.forbidden", Kind::text_list, "Forbidden terminals for this role.", nullptr, nullptr,
       &Rights::connect_terminal_forbidden},
      {".message_of_the_day.forbidden", Kind::text_list, "Forbidden message types for this role.", nullptr, nullptr,
       &Rights::message_of_the_day_forbidden},
  };
  return table;
}

// The backend filters by the id pattern; a result that is not a list counts as no configs.
List configs_matching(const BackendCall& call, std::string pattern) {
  const Value result = call("config_getObjects", {}, Map{{"id", std::move(pattern)}});
  return result.is_list() ? result.as_list() : List{};
}

// Asks for the id attribute alone and skips objects without a text id.
List object_ids(const BackendCall& call, std::string_view method, std::string_view type) {
  List ids;
  const Value result = call(method, {}, Map{{"attributes", List{"id"}}, {"type", std::string(type)}});
  if (!result.is_list()) return ids;
  for (const Value& object : result.as_list()) {
    if (const Value* id = object.is_map() ? object.as_map().find("id") : nullptr; id != nullptr && id->is_string()) {
      ids.push_back(*id);
    }
  }
  return ids;
}

// Points into `config`, so it is valid only as long as the config is. Null means no list at all,
// which differs from an empty list.
const List* default_values(const Value& config) {
  if (!config.is_map()) return nullptr;
  const Value* values = config.as_map().find("defaultValues");
  return values != nullptr && values->is_list() ? &values->as_list() : nullptr;
}

// An empty text stands for a config without a usable id.
std::string config_id(const Value& config) {
  const Value* id = config.is_map() ? config.as_map().find("id") : nullptr;
  return id != nullptr && id->is_string() ? kelm::utils::to_lower(id->as_string()) : std::string();
}

// The stored config of that id (compared lower-cased, as config ids are stored), or null.
const Value* find_config(const List& configs, std::string_view id) {
  // The result points into `configs`; callers keep the list in a variable of their own for as long
  // as they use it.
  const std::string wanted = kelm::utils::to_lower(id);
  for (const Value& config : configs) {
    if (config_id(config) == wanted) return &config;
  }
  return nullptr;
}

List texts_of(const std::vector<std::string>& texts) { return List(texts.begin(), texts.end()); }

// The text between `marker` and the next "}" of a config id, or none.
std::optional<std::string> braced_name(std::string_view id, std::string_view marker) {
  // With the marker "user.{", the id "user.{alice}.has_role" gives "alice", while
  // "user.role.{admin}.modified" gives none because it does not start with the marker.
  if (!id.starts_with(marker)) return std::nullopt;
  const std::size_t end = id.find('}', marker.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(id.substr(marker.size(), end - marker.size()));
}

}  // namespace

// The remaining fields keep the defaults of Rights itself.
Rights default_rights(std::string name, std::string prefix) {
  Rights rights;
  rights.name = std::move(name);
  rights.prefix = std::move(prefix);
  rights.modified = kelm::utils::utc_timestamp();
  return rights;
}

// Lays the stored values over the current ones. A field without a stored config, or whose config
// has an empty value list, keeps what it had, so the caller's starting values matter.
void Rights::read_configs(const BackendCall& call) {
  List stored;
  for (Value& config : configs_matching(call, prefix + ".*")) {
    const List* values = default_values(config);
    // Dropping configs without values here is what allows default_values to be dereferenced and
    // front() to be called below.
    if (values != nullptr && !values->empty()) stored.push_back(std::move(config));
  }
  if (stored.empty()) return;
  for (const Template& entry : templates()) {
    // The stored time is passed over so that the fresh one set by the caller is the one written
    // back.
    if (entry.text == &Rights::modified) continue;
    const Value* config = find_config(stored, prefix + std::string(entry.suffix));
    if (config == nullptr) continue;
    const List& values = *default_values(*config);
    switch (entry.kind) {
      case Kind::bool_value:
        this->*entry.flag = kelm::types::forceBool(values.front());
        break;
      case Kind::text_list: {
        std::vector<std::string> texts;
        for (const Value& value : values) texts.push_back(kelm::types::to_text(value));
        // Replaces the whole list; earlier entries are not merged in.
        this->*entry.texts = std::move(texts);
        break;
      }
      case Kind::single_text:
        this->*entry.text = kelm::types::to_text(values.front());
        break;
    }
  }
}

// Builds the full set in table order. The three backend lookups are done once up front and supply
// the possible values of the access lists.
List Rights::config_objects(const BackendCall& call) const {
  const List depots = object_ids(call, "host_getObjects", "KelmDepotserver");
  const List product_groups = object_ids(call, "group_getObjects", "ProductGroup");
  const List host_groups = object_ids(call, "group_getObjects", "HostGroup");
  List objects;
  for (const Template& entry : templates()) {
    Map config{{"id", prefix + std::string(entry.suffix)}, {"description", std::string(entry.description)}};
    if (entry.kind == Kind::bool_value) {
      config.insert_or_assign("type", "BoolConfig");
      config.insert_or_assign("possibleValues", List{true, false});
      config.insert_or_assign("defaultValues", List{this->*entry.flag});
      config.insert_or_assign("editable", false);
      config.insert_or_assign("multiValue", false);
      objects.emplace_back(std::move(config));
      continue;
    }
    config.insert_or_assign("type", "UnicodeConfig");
    config.insert_or_assign("editable", false);
    if (entry.kind == Kind::single_text) {
      const std::string& value = this->*entry.text;
      List possible;
      // The role may be any known role or the empty one. The other single text, the modification
      // time, offers just its own value.
      if (entry.text == &Rights::role) {
        possible = texts_of(get_roles(call));
      } else {
        possible = List{value};
      }
      config.insert_or_assign("possibleValues", std::move(possible));
      config.insert_or_assign("defaultValues", List{value});
      config.insert_or_assign("multiValue", false);
    } else {
      List possible;
      if (entry.texts == &Rights::depot_access) {
        possible = depots;
      } else if (entry.texts == &Rights::host_group_access) {
        possible = host_groups;
      } else if (entry.texts == &Rights::product_group_access) {
        possible = product_groups;
      } else if (entry.texts == &Rights::connect_terminal_forbidden) {
        possible = List{terminals::CLIENTS, terminals::CONFIGSERVER, terminals::DEPOTS};
      } else {
        possible = List{message_types::Device, message_types::User};
      }
      const OptionalTexts& values = this->*entry.texts;
      config.insert_or_assign("possibleValues", std::move(possible));
      // An unset list and an empty one are both written as an empty list, so the difference is
      // lost in the backend, and read_configs later treats either as not stored.
      config.insert_or_assign("defaultValues", values ? texts_of(*values) : List{});
      config.insert_or_assign("multiValue", true);
    }
    objects.emplace_back(std::move(config));
  }
  return objects;
}

// Passes one argument, the list of all configs, so the set goes to the backend in a single call.
void Rights::create_configs(const BackendCall& call) const {
  (void)call("config_updateObjects", List{Value(config_objects(call))}, {});
}

// Each role has many configs, so its name is taken once, in the order first met. The names are
// lower-cased because config_id lower-cases the ids.
std::vector<std::string> Rights::get_roles(const BackendCall& call) {
  std::vector<std::string> roles;
  for (const Value& config : configs_matching(call, "user.role.*")) {
    auto name = braced_name(config_id(config), "user.role.{");
    if (name && std::find(roles.begin(), roles.end(), *name) == roles.end()) roles.push_back(std::move(*name));
  }
  // The empty name comes last and stands for having no role; it keeps a set without a role within
  // its possible values.
  roles.emplace_back();
  return roles;
}

// Copies everything and then puts back the four fields that say whose set this is. A field added
// to Rights is therefore copied as a privilege unless it is restored here as well.
void Rights::copy_privileges(const Rights& from) {
  const Rights keep = *this;
  *this = from;
  name = keep.name;
  role = keep.role;
  modified = keep.modified;
  prefix = keep.prefix;
}

// Stored values win over the given ones, since they are read after the start values are in place.
// The set is written even when the role had no configs before, so asking for a role also creates
// it.
Rights make_role(const BackendCall& call, std::string name, std::optional<Rights> values) {
  std::string prefix = "user.role.{" + name + "}";
  Rights rights = values ? *values : default_rights(name, prefix);
  rights.name = std::move(name);
  rights.prefix = std::move(prefix);
  rights.modified = kelm::utils::utc_timestamp();
  rights.read_configs(call);
  rights.create_configs(call);
  return rights;
}

// With a role, its privileges replace the ones just read for the user. Without one, the user's own
// stored values stand, including a stored role name.
Rights make_user_rights(const BackendCall& call, std::string name, std::string role, std::optional<Rights> values) {
  std::string prefix = "user.{" + name + "}";
  Rights rights = values ? *values : default_rights(name, prefix);
  rights.name = std::move(name);
  rights.prefix = std::move(prefix);
  rights.modified = kelm::utils::utc_timestamp();
  rights.read_configs(call);
  if (!role.empty()) {
    // Not just a lookup: the role's own configs are read, completed and written back on the way.
    const Rights role_rights = make_role(call, role);
    rights.copy_privileges(role_rights);
    // Set after the copy, because copy_privileges keeps the user's previous role.
    rights.role = std::move(role);
  }
  rights.create_configs(call);
  return rights;
}

// Does nothing unless the register config is switched on. Otherwise it finds the user's role,
// first from the user's own config and then from his groups, and writes the user's set.
void create_user_roles(const BackendCall& call, const std::string& username, const std::set<std::string>& groups) {
  const List registers = configs_matching(call, "user.{}.register");
  const Value* register_config = find_config(registers, "user.{}.register");
  const List* register_values = register_config ? default_values(*register_config) : nullptr;
  if (register_values == nullptr || register_values->empty()) return;
  const Value& first = register_values->front();
  // Null and empty text count as switched off and are settled before the conversion to a bool.
  if (first.is_null() || (first.is_string() && first.as_string().empty()) || !kelm::types::forceBool(first)) return;

  std::string role;
  const std::string role_id = "user.{" + username + "}.has_role";
  const List role_configs = configs_matching(call, role_id);
  if (const Value* config = find_config(role_configs, role_id); config != nullptr) {
    if (const List* values = default_values(*config); values != nullptr && !values->empty()) {
      role = kelm::types::to_text(values->front());
    }
  }
  // A role already stored for the user wins; the groups are asked only without one. If no group
  // matches, the role stays empty and the user's set is still written, from his own values.
  if (role.empty()) {
    const List roles_configs = configs_matching(call, "kelm.roles");
    if (const Value* config = find_config(roles_configs, "kelm.roles"); config != nullptr) {
      const List* values = default_values(*config);
      // The set is sorted, so the first listed group in alphabetical order wins: with "admins" and
      // "helpdesk" both listed, the role is "admins". The comparison is exact, including case.
      for (const std::string& group : groups) {
        if (values == nullptr) break;
        const bool listed = std::any_of(values->begin(), values->end(), [&](const Value& value) {
          return kelm::types::to_text(value) == group;
        });
        if (listed) {
          role = group;
          break;
        }
      }
    }
  }
  (void)make_user_rights(call, username, role);
}

// Takes the names from the config ids, lower-cased; the set folds a user's many configs into one
// name. Role configs begin with "user.role.{" and so do not match the marker.
std::set<std::string> get_users(const BackendCall& call) {
  std::set<std::string> users;
  for (const Value& config : configs_matching(call, "user.{*")) {
    if (auto name = braced_name(config_id(config), "user.{")) users.insert(std::move(*name));
  }
  return users;
}

}  // namespace vozarerid::auth
