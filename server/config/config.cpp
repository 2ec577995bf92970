/*
 * Builds the daemon's configuration, publishes it as an immutable snapshot and writes changes back
 * to the configuration file. Construction finds the sub-command, picks the file lock method and
 * the option table, and then `reload` reads the file, parses all sources, derives dependent values
 * and swaps the result in. Readers load the current snapshot without taking the write mutex;
 * writers build a new one under that mutex and replace the old one whole. `update_config` is the
 * longest path: check, convert, publish, write the file, then ask the daemon to reload or restart.
 * The end of the code keeps the one instance of the process, which is created on first use and
 * never destroyed.
 */
#include "server/config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/network.hpp"
#include "common/utils/text.hpp"
#include "server/config/config_file.hpp"
#include "server/config/constants.hpp"
#include "server/config/help.hpp"
#include "server/config/value_types.hpp"

namespace vozarerid::config {

using kelm::exceptions::ValueError;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

// The file's log levels do not apply to sub-commands.
const std::vector<std::string> kSubCommandSkippedFileKeys = {"log-level-stderr", "log-level-file", "log-level"};

// Guards the two variables below. They belong to the process, not to one Config, so a handler or
// hook may be registered before an instance exists.
std::mutex hooks_mutex;
Config::DaemonControl daemon_control;
std::vector<Config::ValuesHook> values_hooks;

// Returns a copy, so that the caller runs the handler after the mutex is released. A handler that
// registers another one would otherwise block on its own thread.
Config::DaemonControl current_daemon_control() {
  std::lock_guard lock(hooks_mutex);
  return daemon_control;
}

// A copy for the same reason: hooks run without `hooks_mutex`, and one added during a run is first
// called at the next store.
std::vector<Config::ValuesHook> current_values_hooks() {
  std::lock_guard lock(hooks_mutex);
  return values_hooks;
}

// Where a path of an option is opened: absolute paths below the fixed-path root, relative ones
// from the working directory.
std::string open_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return kelm::utils::placed_path(path);
  return std::filesystem::absolute(path).string();
}

Value* find_value(Map& values, std::string_view key) { return values.find(key); }

// Missing, null, an empty text and an empty list count as unset. False and 0 are set values.
bool is_unset(const Value* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->as_string().empty()) ||
         (value->is_list() && value->as_list().empty());
}

// Gives a copy, so edits to it reach the map only when the caller assigns the list back.
List list_or_empty(const Value* value) {
  if (value == nullptr || !value->is_list()) return {};
  return value->as_list();
}

// Elements that are not texts are passed over, not converted: the number 1 does not match "1".
bool contains_text(const List& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [text](const Value& element) { return element.is_string() && element.as_string() == text; });
}

// Whether a network entry holds 127.0.0.1; domain entries do not count.
bool holds_loopback(const Value& entry) {
  if (!entry.is_string()) return false;
  try {
    return kelm::utils::ip_address_in_network(std::string_view("127.0.0.1"), std::string_view(entry.as_string()));
  } catch (const ValueError&) {
    return false;  // a domain name
  }
}

// Anything but a text, null included, leaves the variable as it is, so it can outlast the option
// that set it. The change affects the whole process, not just this Config.
void set_ssl_cert_file(const Value* value) {
  if (value == nullptr || !value->is_string()) return;
  const std::string& path = value->as_string();
  const char* current = std::getenv("SSL_CERT_FILE");
  // Child processes inherit the variable; it is only written when it changes.
  if (current == nullptr || path != current) ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

// Turns "{readonly}" into the text stored under "readonly" in section "groups" of the global
// configuration and returns other entries unchanged. The size is tested first because `front` and
// `back` must not be called on an empty text.
std::string resolve_group_placeholder(kelm::config::KelmConfig& global, const std::string& entry) {
  if (entry.size() < 2 || entry.front() != '{' || entry.back() != '}') return entry;
  const std::string key = entry.substr(1, entry.size() - 2);
  return kelm::types::to_text(global.get("groups", key));
}

std::string trimmed(std::string_view text) { return std::string(kelm::utils::trim(text, " \t\r\n")); }
// A table for parsing values outside a command line: its positional arguments are left out, so
// that no required argument is missed.
OptionTable without_positionals(const OptionTable& table) {
  OptionTable out;
  out.sub_command = table.sub_command;
  for (const auto& option : table.options) {
    // The options are copied, so `update_config` can parse with this table while its pointers into
    // the original table stay valid.
    if (!option.positional) out.options.push_back(option);
  }
  return out;
}

// The types whose conversion errors `update_config` passes on as they are, without putting the
// option's name in front.
bool is_address_type(ValueType type) {
  return type == ValueType::ip_address || type == ValueType::network_address ||
         type == ValueType::network_address_or_domain;
}

}  // namespace

// What a Config owns, together with its locks. `args_mutex` guards the arguments, `file_mutex` one
// read or update of the file, `write_mutex` the replacement of the snapshot, and `templates_mutex`
// the directory derived from it. The methods here release `file_mutex` before they take
// `write_mutex` and the other way round; keep it so, as holding both in differing orders could
// deadlock. `args_mutex` may be taken while `file_mutex` is held, to find the path.
class Config::State {
 public:
  // After construction only the arguments in it change, and they need `args_mutex`.
  ConfigSources sources;
  mutable std::mutex args_mutex;
  // This and the next three fields are written by the constructors and not afterwards, which is
  // why they are read without a lock.
  std::optional<std::string> sub_command;
  bool expert_help = false;
  kelm::system::LockMethod lock_method = kelm::system::LockMethod::flock;
  std::shared_ptr<const OptionTable> table;
  // Recursive, so code that runs during a file update may read the file again on the same thread.
  // It orders the threads that use this object; the lock method handed to the file functions is a
  // separate matter.
  mutable std::recursive_mutex file_mutex;
  // Held from loading the old snapshot to storing the new one. Without it two writers could start
  // from the same snapshot, and the later store would drop the change of the earlier one.
  std::mutex write_mutex;
  // The values pointed to are never modified. A reader that still holds an older snapshot keeps it
  // alive and sees it unchanged.
  std::atomic<std::shared_ptr<const OptionValues>> values;
  mutable std::mutex templates_mutex;
  std::string templates_dir;

  // Copies the words under the lock, so callers can walk them while `set_config_file` changes the
  // original.
  std::vector<std::string> args() const {
    std::lock_guard lock(args_mutex);
    return sources.args;
  }

  // The configuration file named by the current arguments, else by the environment, else the
  // default. A scan for the option alone: a command line that the full parse rejects later still
  // names its file, so the usage error is reported rather than a missing default file.
  std::string config_file() const {
    std::optional<std::string> path;
    const auto words = args();
    // Goes through all words, so a later option replaces an earlier one: "-c a -c b" names b.
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word == "--") break;
      if (word == "-c" || word == "--config-file") {
        // Steps over the value, so that it is not examined as an option itself. A "-c" at the very
        // end has no value and is left for the full parse to reject.
        if (i + 1 < words.size()) path = words[++i];
      } else if (word.starts_with("--config-file=")) {
        path = word.substr(std::string_view("--config-file=").size());
      } else if (word.starts_with("-c") && word.size() > 2) {
        path = word.substr(2);
      }
    }
    // Asked only when the arguments name no file, in keeping with the rule that the command line
    // overrides the environment.
    if (!path && sources.environment) path = sources.environment(default_env_name("config-file"));
    return path.value_or(std::string(DEFAULT_CONFIG_FILE));
  }

  std::string config_file_path() const { return open_path(config_file()); }

  std::string read_file() const {
    std::lock_guard lock(file_mutex);
    return read_config_file(config_file_path(), lock_method);
  }

  // A file that comes to hold a secret option loses every access for others (owner and group
  // stay as they are).
  std::string update_file(const std::function<void(Map&)>& change) {
    // Held over the path lookup, the update and the change of mode, so no other thread of this
    // object reads or updates the file in between.
    std::lock_guard lock(file_mutex);
    bool holds_secret = false;
    const std::string path = config_file_path();
    std::string text = update_config_file(path, lock_method, [&](Map& file_values) {
      change(file_values);
      // Looks at the whole file after the change, not just at the changed keys, so a secret that
      // was there before also counts. Keys that no option of the table matches are passed over.
      for (const auto& [key, value] : file_values) {
        const OptionDef* option = table ? table->find_attribute(attribute_name(key)) : nullptr;
        if (option != nullptr && option->secret != SecretKind::none && value.truthy()) holds_secret = true;
      }
    });
    struct stat info {};
    // The mask 0137 covers owner execute, group write and execute, and any access for others. A
    // file of mode 0664 has 0024 of these bits, so it is set to 0664 & 0640 = 0640. A file of mode
    // 0600 has none of them and is left alone; no permission is ever added. A failed `stat` skips
    // the step.
    if (holds_secret && ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0137) != 0) {
      ::chmod(path.c_str(), info.st_mode & 0640);
    }
    return text;
  }

  // Constant only towards this object: it also points the global configuration to its file, adds
  // secrets to the log filter and sets SSL_CERT_FILE.
  Map post_process(Map values) const;
  void store_post_processed(Map values);
};

// Null and an empty text both mean that nothing is to be done. Other texts, and values that are no
// text at all, raise ValueError.
OnChange on_change_from_value(const Value& value) {
  if (value.is_null()) return OnChange::none;
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (text.empty()) return OnChange::none;
    if (text == "reload") return OnChange::reload;
    if (text == "restart") return OnChange::restart;
  }
  throw ValueError("Invalid on_change " + kelm::types::repr(value) + " (choose from 'reload', 'restart')");
}

// The order of the steps matters: the sub-command decides the table, the table is needed to
// recognise secrets in `update_file`, and the lock method must be known before the file is first
// read or written. `reload` comes last and may throw UsageError or HelpRequested, in which case no
// Config comes into being.
Config::Config(ConfigSources sources) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sources = std::move(sources);
  if (s.sources.global == nullptr) throw std::invalid_argument("Config: the global configuration is missing");

  // A first, tolerant parse learns --ex-help and the action word.
  std::optional<std::string> action;
  // Uses the main table, which does not know the options of sub-commands; being tolerant, the
  // parse collects them and still finds the action word. When it fails, `action` stays empty and
  // the words are left to the parse in `reload`.
  try {
    ParseInput input;
    input.args = s.sources.args;
    input.environment = s.sources.environment;
    input.tolerant = true;
    const ParseResult first = parse_options(build_option_table(), input);
    if (const Value* value = first.values.find("ex_help")) s.expert_help = value->truthy();
    if (const Value* value = first.values.find("action"); value != nullptr && value->is_string()) {
      action = value->as_string();
    }
  } catch (const std::exception&) {
    // Ignored: the main parse reports what is wrong with the command line.
  }

  auto& args = s.sources.args;
  // Expert help is ordinary help with more shown. Adding "--help" makes the parse in `reload` stop
  // and throw HelpRequested with the help text.
  if (s.expert_help && std::find(args.begin(), args.end(), "--help") == args.end()) args.emplace_back("--help");
  // The word is taken out of the arguments because the table of the sub-command has no place for
  // it. Left in, "backup /tmp/b" would give "backup" as the target file and reject the path as one
  // word too many.
  if (action && is_sub_command(*action)) {
    s.sub_command = action;
    args.erase(std::find(args.begin(), args.end(), *action));
  }

  {
    // The probe uses the actual configuration file, and its answer holds for the life of this
    // object.
    std::lock_guard lock(s.file_mutex);
    s.lock_method = flock_works(s.config_file_path()) ? kelm::system::LockMethod::flock : kelm::system::LockMethod::lockf;
  }

  s.table = std::make_shared<const OptionTable>(build_option_table(s.sub_command));
  // `action` is "start" by default, so this also runs for a daemon called without an action word.
  // It is skipped when the first parse failed. The keys leave the file before `reload` reads it,
  // so they are neither parsed nor warned about.
  if (action == "start" || action == "setup") {
    s.update_file([](Map& values) {
      for (const auto key : DEPRECATED) values.erase(key);
    });
  }
  reload();
}

// Takes finished values, as a process does that inherits them: no file is read and no argument is
// parsed. The table is that of the daemon without a sub-command. The write mutex is not needed
// yet, since no other thread can know the object.
Config::Config(ConfigSources sources, const Map& items) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sources = std::move(sources);
  if (s.sources.global == nullptr) throw std::invalid_argument("Config: the global configuration is missing");
  s.table = std::make_shared<const OptionTable>(build_option_table(s.sub_command));
  s.store_post_processed(items);
}

Config::~Config() = default;

// Builds the values anew from all sources, so changes made with `set` or `set_items` are gone
// unless a source holds them too. When the parse throws, the previous snapshot stays in place.
// `ignore_env` leaves the variables out of the parse; the path of the file may still come from the
// environment.
void Config::reload(bool ignore_env) {
  State& s = *state_;
  const std::string path = s.config_file_path();
  const std::string text = s.read_file();
  const auto entries = config_file_entries(text, s.sub_command ? kSubCommandSkippedFileKeys : std::vector<std::string>{});
  // Unknown keys are just warned about, so a leftover entry cannot keep the daemon from starting.
  // This is why the parser is told below to skip them.
  for (const auto& entry : entries) {
    if (s.table->find_key(entry.key) == nullptr) {
      kelm::logging::get_logger("vozarerid").warning("Ignoring unknown option {} in configuration file {}",
                                                      kelm::types::quote(entry.key), kelm::types::quote(path));
    }
  }

  ParseInput input;
  input.args = s.args();
  input.file_entries = entries;
  if (!ignore_env) input.environment = s.sources.environment;
  input.reject_unknown_file_keys = false;
  ParseResult result = parse_options(*s.table, input);
  // Thrown before anything is stored, so a request for help leaves the current values untouched.
  if (result.help_requested) throw HelpRequested(format_help(*s.table, s.expert_help, stdout_shows_colour()));

  // Taken after the parse, so other writers do not wait while the file is read and parsed.
  std::lock_guard lock(s.write_mutex);
  s.store_post_processed(std::move(result.values));
}

// Post-processing: the values that other parts derive from the options, in a fixed order.
Map Config::State::post_process(Map values) const {
  const State& s = *this;
  // The table of a sub-command has no "action", so the entry is added here and readers find one in
  // either case.
  if (s.sub_command) values.insert_or_assign("action", *s.sub_command);

  // Has to come before the group names further down, which are looked up in this global
  // configuration.
  if (const Value* kelm_config_path = values.find("kelm_config"); kelm_config_path && kelm_config_path->is_string()) {
    s.sources.global->set_config_file(std::filesystem::path(open_path(kelm_config_path->as_string())));
  }

  // An empty passphrase becomes null, so readers have one form of "no passphrase" to deal with.
  for (const char* key : {"ssl_ca_key_passphrase", "ssl_server_key_passphrase"}) {
    if (Value* value = find_value(values, key); value && value->is_string() && value->as_string().empty()) {
      *value = Value();
    }
  }

  // Gives each domain exactly one leading dot; the set then removes duplicates and sorts.
  // ["b.org", ".a.org", "a.org"] becomes [".a.org", ".b.org", "localhost"]. "localhost" joins only
  // a list that has entries, and null becomes an empty list.
  if (Value* domains = find_value(values, "ssl_ca_permitted_domains")) {
    std::set<std::string> normalised;
    if (domains->is_list() && !domains->as_list().empty()) {
      for (const auto& domain : domains->as_list()) {
        std::string text = kelm::types::to_text(domain);
        text.erase(0, text.find_first_not_of('.'));
        normalised.insert("." + text);
      }
      normalised.insert("localhost");
    }
    List sorted;
    for (const auto& domain : normalised) sorted.emplace_back(domain);
    *domains = Value(std::move(sorted));
  }

  // Every secret among the values, including the keys of the field encryption and the passwords
  // inside URLs, is masked in every log output.
  for (const auto& option : s.table->options) {
    if (option.secret == SecretKind::none) continue;
    if (const Value* value = values.find(option.attribute())) {
      const auto secrets = secret_texts(option, *value);
      if (!secrets.empty()) kelm::logging::secret_filter().add_secrets(secrets);
    }
  }

  // The files that the daemon and its setup both read and write lie below the fixed-path root,
  // like every other fixed path: under a root no command touches the machine's own copies.
  for (const char* key : {"backend_config_dir", "ssl_ca_cert", "ssl_ca_key", "ssl_server_cert", "ssl_server_key"}) {
    // Empty paths are left empty, because the choice between http and https below reads an empty
    // path as "not set".
    if (Value* path = find_value(values, key); path && path->is_string() && !path->as_string().empty()) {
      *path = Value(kelm::utils::placed_path(path->as_string()));
    }
  }

  const Value* ssl = values.find("ssl");
  const Value* server_key = values.find("ssl_server_key");
  const Value* server_cert = values.find("ssl_server_cert");
  // All three are needed: the switch alone, without both a key and a certificate path, gives http.
  const bool https = ssl && ssl->truthy() && !is_unset(server_key) && !is_unset(server_cert);
  const std::string scheme = https ? "https" : "http";

  set_ssl_cert_file(values.find("ssl_trusted_certs"));

  if (const Value* port = values.find("port")) {
    const std::string own_url = scheme + "://" + FQDN() + ":" + kelm::types::to_text(*port);
    for (const char* key : {"internal_url", "external_url", "grafana_data_source_url"}) {
      // Fills in only URLs that are null or empty; a configured one is kept.
      if (Value* value = find_value(values, key); value && (value->is_null() || (value->is_string() && value->as_string().empty()))) {
        *value = Value(own_url);
      }
    }
  }

  // Expands the short forms. "all" is replaced by the full list of actions; the list is cleared
  // first, so that none appears twice. "ssl" stays and brings its two parts along: ["ssl",
  // "server_cert"] becomes ["ssl", "server_cert", "kelm_ca"]. Anything that is not a list becomes
  // an empty one.
  if (Value* skip = find_value(values, "skip_setup")) {
    List actions = list_or_empty(skip);
    if (contains_text(actions, "all")) {
      actions.clear();
      for (const auto action : SKIP_SETUP_ACTIONS) actions.emplace_back(action);
    } else if (contains_text(actions, "ssl")) {
      for (const char* implied : {"kelm_ca", "server_cert"}) {
        if (!contains_text(actions, implied)) actions.emplace_back(implied);
      }
    }
    *skip = Value(std::move(actions));
  }

  if (Value* sans = find_value(values, "ssl_server_cert_sans"); sans && sans->is_null()) *sans = Value(List{});

  // Each entry is trimmed, then its placeholder is resolved. An entry that ends up empty is
  // dropped, for example a placeholder whose group has no name configured, so no empty group name
  // gets among the allowed ones.
  if (Value* groups = find_value(values, "auth_allowed_groups")) {
    List resolved;
    for (const auto& entry : list_or_empty(groups)) {
      std::string group = resolve_group_placeholder(*s.sources.global, trimmed(kelm::types::to_text(entry)));
      if (!group.empty()) resolved.emplace_back(std::move(group));
    }
    *groups = Value(std::move(resolved));
  }

  for (const char* key : {"saml_role_group_mappings", "client_cert_auth", "disabled_features", "debug_options",
                          "development_options", "profiler", "database_encryption_keys"}) {
    // Null becomes an empty list, so readers can go through these options without testing for
    // null.
    if (Value* value = find_value(values, key); value && value->is_null()) *value = Value(List{});
  }

  // "terminal" is replaced by "messagebus_terminal", which goes to the end: ["terminal", "x"]
  // becomes ["x", "messagebus_terminal"]. `list` refers into the map, so the change needs no
  // assignment back.
  if (Value* features = find_value(values, "disabled_features"); features && features->is_list()) {
    List& list = features->as_list();
    const auto terminal = std::remove_if(list.begin(), list.end(), [](const Value& element) {
      return element.is_string() && element.as_string() == "terminal";
    });
    // `remove_if` merely moves the kept elements forward; an end other than `list.end()` tells
    // that "terminal" was present, and the erase then cuts off the rest.
    if (terminal != list.end()) {
      list.erase(terminal, list.end());
      if (!contains_text(list, "messagebus_terminal")) list.emplace_back("messagebus_terminal");
    }
  }

  for (const char* key : {"networks", "admin_networks"}) {
    if (Value* networks = find_value(values, key); networks && networks->is_list() && !networks->as_list().empty()) {
      List& list = networks->as_list();
      if (std::none_of(list.begin(), list.end(), holds_loopback)) list.emplace_back("127.0.0.1/32");
    }
  }
  return values;
}

// Runs the post-processing on `values` and swaps them in; the caller holds the write mutex.
void Config::State::store_post_processed(Map values) {
  State& s = *this;
  // Runs before anything is stored, so an exception from it leaves the old snapshot current.
  Map processed = post_process(std::move(values));
  std::string templates_dir;
  // Derived from the new values each time, and emptied when "static_dir" is not a text, so it does
  // not keep a former directory.
  if (const Value* static_dir = processed.find("static_dir"); static_dir && static_dir->is_string()) {
    templates_dir = static_dir->as_string() + "/templates";
  }
  auto stored = std::make_shared<const OptionValues>(std::move(processed));
  s.values.store(stored);
  {
    std::lock_guard lock(s.templates_mutex);
    s.templates_dir = std::move(templates_dir);
  }
  // Called after the store, so a hook that reads this object finds the new values. After
  // construction the caller holds the write mutex, which is not recursive: a hook must not call
  // `set`, `set_items`, `update_config` or `reload` on the same object.
  for (const auto& hook : current_values_hooks()) {
    if (hook) hook(*stored);
  }
}

// Take one snapshot and read from it when several values have to fit together. The getters below
// load the current snapshot on each call, so two calls in a row may see different configurations.
std::shared_ptr<const OptionValues> Config::snapshot() const { return state_->values.load(); }

Value Config::get(std::string_view name) const { return snapshot()->get(name); }
std::string Config::get_string(std::string_view name) const { return snapshot()->get_string(name); }
std::optional<std::string> Config::get_optional_string(std::string_view name) const {
  return snapshot()->get_optional_string(name);
}
std::int64_t Config::get_int(std::string_view name) const { return snapshot()->get_int(name); }
double Config::get_double(std::string_view name) const { return snapshot()->get_double(name); }
bool Config::get_bool(std::string_view name) const { return snapshot()->get_bool(name); }
std::vector<std::string> Config::get_string_list(std::string_view name) const {
  return snapshot()->get_string_list(name);
}
// Goes through `attribute_name`, so the spelling of the command line or the file, "log-level", is
// accepted as well as "log_level".
bool Config::has_option(std::string_view name) const { return snapshot()->contains(attribute_name(name)); }

// Replaces one value as it is: no conversion, no choices, no post-processing, no hooks and no
// write to the file. Values that depend on it are not derived again; `set_items` and
// `update_config` do that.
void Config::set(std::string_view name, Value value) {
  State& s = *state_;
  std::lock_guard lock(s.write_mutex);
  OptionValues updated = *s.values.load();
  if (!updated.contains(attribute_name(name))) throw ValueError("Invalid option " + kelm::types::quote(name));
  // The new secret goes to the log filter before the value is published, so no reader can log it
  // unmasked in between.
  if (const OptionDef* option = s.table->find_attribute(attribute_name(name)); option && option->secret != SecretKind::none) {
    const auto secrets = secret_texts(*option, value);
    if (!secrets.empty()) kelm::logging::secret_filter().add_secrets(secrets);
  }
  // Changes a private copy of the snapshot; readers see the change with the store that follows.
  updated.set(name, std::move(value));
  s.values.store(std::make_shared<const OptionValues>(std::move(updated)));
}

Map Config::items() const { return snapshot()->items(); }

// Merges the items over the current values and then derives the dependent ones and runs the hooks,
// as `reload` does. Unlike `set` it does not refuse names that are unknown; they are added.
void Config::set_items(const Map& items) {
  State& s = *state_;
  std::lock_guard lock(s.write_mutex);
  Map merged = s.values.load()->items();
  for (const auto& [name, value] : items) merged.insert_or_assign(attribute_name(name), value);
  s.store_post_processed(std::move(merged));
}

// With a prefix "p" the type "session" gives "p:session". No type or an empty one gives the prefix
// alone, without a colon.
std::string Config::redis_key(std::optional<std::string_view> type) const {
  std::string prefix = get_string("redis_prefix");
  if (!type || type->empty()) return prefix;
  return prefix + ":" + std::string(*type);
}

// Validates and converts all values first, so a rejected one leaves the snapshot and the file as
// they were. The results are then published, written to the file and, where something changed,
// passed on to the daemon. With `parse_values` the values are read like texts of the configuration
// file, else they are taken as typed values.
void Config::update_config(const Map& values, bool parse_values, OnChange on_change) {
  State& s = *state_;
  const auto current = snapshot();
  // `option` points into the table of this Config, which is not replaced after construction.
  struct Given {
    std::string attribute;
    const OptionDef* option;
    Value value;
  };
  std::vector<Given> given;
  for (const auto& [name, value] : values) {
    const std::string attribute = attribute_name(name);
    const OptionDef* option = s.table->find_attribute(attribute);
    // Positional arguments are refused like unknown names, as they have no entry in the
    // configuration file.
    if (!current->contains(attribute) || option == nullptr || option->positional) {
      throw ValueError("Invalid option " + kelm::types::quote(name));
    }
    check_config_value(name, value);
    given.push_back(Given{attribute, option, value});
  }

  if (parse_values) {
    // The texts are read as lines of the configuration file, with no other source.
    const OptionTable table = without_positionals(*s.table);
    ParseInput input;
    // The input has file entries alone: without arguments or an environment, no other source can
    // override the given texts.
    for (const auto& item : given) input.file_entries.push_back(FileEntry{item.option->key, kelm::types::to_text(item.value)});
    const ParseResult result = parse_options(table, input);
    for (auto& item : given) item.value = result.values.at(item.attribute);
  } else {
    for (auto& item : given) {
      const OptionDef& option = *item.option;
      if (item.value.is_null()) continue;  // null stays null: written as an empty value, read as unset
      const Value& now = current->get(item.attribute);
      // Lets a caller pass a single value for a list option: "a" becomes ["a"]. When the current
      // value is null it says nothing about the form, so the option's arity decides.
      if (!item.value.is_list() && (now.is_list() || (option.arity == Arity::list && now.is_null()))) {
        item.value = Value(List{item.value});
      }
      try {
        if (item.value.is_list()) {
          List converted;
          // `convert_option_value` handles one element of a list option, so lists are converted
          // element by element; the first bad element ends the update.
          for (const auto& element : item.value.as_list()) converted.push_back(convert_option_value(option, element));
          item.value = Value(std::move(converted));
        } else {
          item.value = convert_option_value(option, item.value);
        }
      } catch (const ValueError& error) {
        // Other conversion messages do not name the option, so its name is put in front for the
        // caller.
        if (is_address_type(option.type)) throw;
        throw ValueError("Option " + kelm::types::quote(item.attribute) + ": " + error.what());
      }
    }
  }
  // Checked a second time because the conversion may have changed the values since the first
  // check.
  for (const auto& item : given) check_config_value(item.option->key, item.value);

  // Declared outside the block because the comparison and the file update use them after the write
  // mutex is released.
  std::shared_ptr<const OptionValues> before;
  std::shared_ptr<const OptionValues> after;
  {
    std::lock_guard lock(s.write_mutex);
    // Loaded again under the mutex: another thread may have stored values since `current` was
    // taken, and merging into that older snapshot would undo them.
    before = s.values.load();
    Map merged = before->items();
    for (const auto& item : given) merged.insert_or_assign(item.attribute, item.value);
    s.store_post_processed(std::move(merged));
    after = s.values.load();
  }

  bool changed = false;
  for (const auto& item : given) {
    // Compares the values after post-processing. Setting an option to what it already was, or to
    // something that is derived to the same value, does not count as a change.
    if (!(before->get(item.attribute) == after->get(item.attribute))) changed = true;
    check_config_value(item.option->key, after->get(item.attribute));
  }
  s.update_file([&](Map& file_values) {
    for (const auto& item : given) file_values.insert_or_assign(item.option->key, after->get(item.attribute));
  });

  // The file has been written by now even if nothing changed; only the call to the daemon is
  // skipped.
  if (!changed || on_change == OnChange::none) return;
  if (const auto control = current_daemon_control()) {
    control(on_change);
  } else {
    kelm::logging::get_logger("vozarerid").warning("Cannot {} the daemon: no daemon control in this program",
                                                    on_change == OnChange::reload ? "reload" : "restart");
  }
}

// Changes the file alone; the running values keep their state until the next `reload`. The key is
// stored in lower case, so differing spellings in capitals do not create separate entries, and it
// need not name an option of the table. Returns the text that the file update yields.
std::string Config::set_config_in_config_file(std::string_view key, const Value& value) {
  check_config_key(key);
  check_config_value(key, value);
  std::string lower_key(key);
  std::transform(lower_key.begin(), lower_key.end(), lower_key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return state_->update_file([&](Map& values) { values.insert_or_assign(lower_key, value); });
}

// Shares ownership of the table, so a caller may keep it longer than this object lives.
std::shared_ptr<const OptionTable> Config::get_parser() const { return state_->table; }

std::string Config::help_text() const {
  return format_help(*state_->table, state_->expert_help, stdout_shows_colour());
}

// Changes just the arguments; the values follow with the next `reload`. An option that is already
// there is changed in place, otherwise a new one is added.
void Config::set_config_file(const std::string& path) {
  State& s = *state_;
  std::lock_guard lock(s.args_mutex);
  auto& args = s.sources.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The test for a following word keeps the write below inside the vector when "-c" comes last.
    if ((args[i] == "-c" || args[i] == "--config-file") && i + 1 < args.size()) {
      args[i + 1] = path;
      return;
    }
    if (args[i].starts_with("--config-file=")) {
      args[i] = "--config-file=" + path;
      return;
    }
  }
  // Put at the front, because behind a "--" it would no longer be read as an option.
  args.insert(args.begin(), {"--config-file", path});
}

std::string Config::config_file_path() const { return state_->config_file_path(); }

kelm::config::KelmConfig& Config::global_config() const { return *state_->sources.global; }

std::string Config::get_server_role() const { return global_config().get_text("host", "server-role"); }

// The id is handed out only when the global configuration gives this host the role "configserver".
// Otherwise ValueError names the role found and the file it was read from.
std::string Config::get_configserver_id() const {
  auto& global = global_config();
  const std::string role = global.get_text("host", "server-role");
  if (role != "configserver") {
    throw ValueError("Not a configserver (server-role " + kelm::types::quote(role) + " configured in " +
                     kelm::types::quote(global.config_file().string()) + ")");
  }
  return global.get_text("host", "id");
}

std::string Config::get_depotserver_id() const {
  auto& global = global_config();
  const std::string role = global.get_text("host", "server-role");
  // A configserver counts as a depot server too, so it gets its own id here.
  if (role != "depotserver" && role != "configserver") {
    throw ValueError("Not a depotsever (no server-role configured in " +
                     kelm::types::quote(global.config_file().string()) + ")");
  }
  return global.get_text("host", "id");
}

std::vector<std::string> Config::args() const { return state_->args(); }
std::optional<std::string> Config::sub_command() const { return state_->sub_command; }
bool Config::expert_help() const { return state_->expert_help; }
kelm::system::LockMethod Config::file_lock_method() const { return state_->lock_method; }

// Copied under the lock, as a writer may replace the text while it is being read.
std::string Config::jinja_templates_dir() const {
  std::lock_guard lock(state_->templates_mutex);
  return state_->templates_dir;
}

// Replaces the handler for the whole process. An empty handler removes it, and `update_config`
// then logs a warning where it would have called it.
void Config::set_daemon_control(DaemonControl handler) {
  std::lock_guard lock(hooks_mutex);
  daemon_control = std::move(handler);
}

// Hooks add up and run in the order in which they were added. A new one is not called for the
// values already stored, so whoever registers late has to read the current snapshot once.
void Config::add_values_hook(ValuesHook hook) {
  std::lock_guard lock(hooks_mutex);
  values_hooks.push_back(std::move(hook));
}

namespace {

// Held while the instance is being built, so the constructor and the hooks it runs must not call
// `config()`: `instance` is still null then, and the call would wait for this same mutex.
std::mutex instance_mutex;
std::atomic<Config*> instance{nullptr};

template <class Make>
Config& instance_with(Make make) {
  std::lock_guard lock(instance_mutex);
  // Tested again under the mutex, since another thread may have created the instance while this
  // one waited.
  if (Config* existing = instance.load(std::memory_order_acquire)) return *existing;
  // Lives as long as the process, so it may be read during the process's own shutdown.
  Config* created = make();
  // Stored once the constructor has finished; the release pairs with the acquire of the readers,
  // so they see a complete object. When the constructor throws, the pointer stays null and the
  // next call tries again.
  instance.store(created, std::memory_order_release);
  return *created;
}

// The global configuration of a process whose configuration was not built by the executable's
// start (tests, and a worker until its start hands the instance over).
kelm::config::KelmConfig& unassembled_global_config() { return kelm::config::kelm_config(); }

}  // namespace

// The first test spares later calls the mutex. If nothing has set up an instance yet, one is built
// without arguments, so a program with a command line has to call `init_config` before the first
// `config()`.
Config& config() {
  if (Config* existing = instance.load(std::memory_order_acquire)) return *existing;
  return instance_with([] { return new Config(ConfigSources{.global = &unassembled_global_config()}); });
}

// Creates the instance from a command line. If one exists already, it is returned as it is and the
// arguments are ignored.
Config& init_config(std::vector<std::string> args, kelm::config::KelmConfig& global) {
  return instance_with([&] { return new Config(ConfigSources{.args = std::move(args), .global = &global}); });
}

// Creates the instance from handed-over values, without reading the configuration file. The
// arguments are kept for a later `reload`. Here too an existing instance wins over what is passed
// in.
Config& init_config(InheritedConfig inherited) {
  return instance_with([&] {
    return new Config(ConfigSources{.args = std::move(inherited.args), .global = &unassembled_global_config()},
                      inherited.items);
  });
}

}  // namespace vozarerid::config
