#pragma once
// The daemon configuration: one `Config` per process holding the value of every option of the
// option table (server/config/options.hpp), read from the defaults, the configuration file
// "/etc/kelm/vozarerid.conf", the environment and the command line, each overriding the one
// before, then post-processed (derived values, secrets registered with the logger's secret
// filter, SSL_CERT_FILE set). It also reads and rewrites single keys of the configuration file and
// answers the server role from the global configuration (common/config/kelm_config.hpp).
//
// Values are held by attribute name: the option key with "_" for "-" ("log_level"); reads accept
// either spelling. The whole value set sits behind one std::atomic<std::shared_ptr<const
// OptionValues>>: `reload`, `set_items`, `update_config` and `set` build a new set and swap it in,
// so a reader sees all old or all new values, never a half-written one. Every method may be called
// from any thread. An assignment (`set`, `update_config`) changes only this process's values;
// other processes see a change after their own reload.
//
// Parse failures are raised, never turned into a process exit here: UsageError (exit code 2, its
// `text()` for standard error) for a rejected word, variable or file value, and HelpRequested
// (exit code 0, its `text()` for standard output) for -h/--help/--ex-help. The executable's
// entry point prints and ends the process; a running daemon maps them to error answers.
//
// The process-wide instance is `config()`. The executable calls `init_config(args, global)`
// before anything reads an option; a `config()` before that builds the instance from an empty
// command line. Tests build their own instances with `Config(ConfigSources)` and point the fixed-path root
// (common/utils/fixed_paths.hpp) at a temporary directory.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/system/file_lock.hpp"
#include "common/types/value.hpp"
#include "server/config/arg_parser.hpp"
#include "server/config/option_values.hpp"
#include "server/config/options.hpp"

namespace vozarerid::config {

// Raised by a parse that met -h, --help or --ex-help: print `text()` to standard output and end
// with exit code 0.
class HelpRequested : public std::exception {
 public:
  static constexpr int kExitCode = 0;
  explicit HelpRequested(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return "help requested"; }
  const std::string& text() const { return text_; }
  int exit_code() const { return kExitCode; }

 private:
  std::string text_;
};

// What `update_config` does to the running daemon when an option changed.
enum class OnChange : std::uint8_t { none, reload, restart };
// Null or "" -> none, "reload", "restart"; anything else: ValueError.
OnChange on_change_from_value(const kelm::types::Value& value);

// The inputs of a configuration besides the file.
struct ConfigSources {
  // The command-line words after the program name.
  std::vector<std::string> args = {};
  // The environment; unset: the environment is not consulted.
  EnvironmentLookup environment = process_environment();
  // The global configuration of the process (server role, host id, group names); option
  // kelm-config points it at its file. Required: it outlives the Config.
  kelm::config::KelmConfig* global = nullptr;
};

// What a new worker process takes over from its manager: the manager's command-line words (kept
// for later reloads) and all its option values (`items`).
struct InheritedConfig {
  std::vector<std::string> args;
  kelm::types::Map items;
};

class Config {
 public:
  // Builds the configuration (first tolerant parse, sub-command, lock method, deprecated-key
  // clean-up at "start" and "setup", main parse, post-processing). Throws UsageError,
  // HelpRequested, the file's errors and the global configuration's errors.
  explicit Config(ConfigSources sources);
  // Takes the values over and runs the post-processing, without parsing the command line or
  // reading the configuration file; the words are kept for `reload`.
  Config(ConfigSources sources, const kelm::types::Map& items);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // ---- Option values by attribute name ("log_level" or "log-level") ----
  // The value; ValueError "Invalid option '<name>'" for a name that is no option.
  kelm::types::Value get(std::string_view name) const;
  // Typed reads; a value of another kind raises kelm::exceptions::ValueKindError.
  std::string get_string(std::string_view name) const;
  std::optional<std::string> get_optional_string(std::string_view name) const;  // null: none
  std::int64_t get_int(std::string_view name) const;
  double get_double(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  std::vector<std::string> get_string_list(std::string_view name) const;  // null: empty
  bool has_option(std::string_view name) const;
  // Sets one option in memory only: no post-processing, no file write (a secret in the value is
  // still registered with the secret filter). ValueError "Invalid option '<name>'" for a name
  // that is no option.
  void set(std::string_view name, kelm::types::Value value);

  // The current value set; it stays valid and unchanged while the caller holds it.
  std::shared_ptr<const OptionValues> snapshot() const;
  // All current values by attribute name (a copy); the manager hands it to every new worker.
  kelm::types::Map items() const;
  // Takes the given values over (merged into the current ones) and runs the post-processing.
  void set_items(const kelm::types::Map& items);

  // Without a type (none or empty): the value of `redis-prefix`; else "<redis-prefix>:<type>".
  std::string redis_key(std::optional<std::string_view> type = std::nullopt) const;

  // Reads the file, the environment (unless `ignore_env`) and the stored argument list again and
  // runs the post-processing; the new values replace the old ones as a whole. Throws UsageError
  // and HelpRequested as the construction does; the old values stay then.
  void reload(bool ignore_env = false);

  // Changes options in memory and in the configuration file. Without `parse_values` each value
  // is converted by its option's type ("Option '<name>': <reason>"); with it the values are texts
  // read as configuration-file lines (UsageError for a rejected one). "Invalid option '<name>'"
  // for a name that is no option. Values are applied as by `set_items`, then every given option is
  // written into the file with its post-processed value. A value whose text holds a line break is
  // refused ("Option '<name>': line breaks are not allowed"). Nothing changes when an error is
  // raised before the values are applied. When some option changed, `on_change` reloads or
  // restarts the running daemon through the handler of `set_daemon_control`.
  void update_config(const kelm::types::Map& values, bool parse_values = false, OnChange on_change = OnChange::none);

  // Writes one key into the configuration file under the file's locks, keeping the rest of the
  // file; returns the new file text. ValueError for a key that is no option name (check_config_key)
  // and for a value whose text holds a line break.
  std::string set_config_in_config_file(std::string_view key, const kelm::types::Value& value);

  // The option table of this process's sub-command.
  std::shared_ptr<const OptionTable> get_parser() const;
  // The help text of the current table (as --help prints it).
  std::string help_text() const;

  // Makes `path` the configuration file: replaces the value after -c/--config-file in the stored
  // argument list, or the "--config-file=" word, or else puts "--config-file" and the path in
  // front of it. Later reads use it.
  void set_config_file(const std::string& path);
  // The path of the configuration file as it is opened (below the fixed-path root).
  std::string config_file_path() const;

  // The global configuration this configuration was built with.
  kelm::config::KelmConfig& global_config() const;

  // The global configuration's host "server-role": "configserver", "depotserver" or empty.
  std::string get_server_role() const;
  // The host "id" when the role is "configserver"; ValueError "Not a configserver (server-role
  // '<role>' configured in '<file>')" otherwise.
  std::string get_configserver_id() const;
  // The host "id" when the role is "depotserver" or "configserver"; ValueError "Not a depotsever
  // (no server-role configured in '<file>')" otherwise.
  std::string get_depotserver_id() const;

  // The command-line words after the program name, without the sub-command word.
  std::vector<std::string> args() const;
  std::optional<std::string> sub_command() const;
  bool expert_help() const;
  kelm::system::LockMethod file_lock_method() const;
  // "<static-dir>/templates", set by the post-processing.
  std::string jinja_templates_dir() const;

  // The handler that reloads or restarts the running daemon for `update_config`; the executable's
  // start-up installs it (the daemon-control helpers live above this library).
  using DaemonControl = std::function<void(OnChange)>;
  static void set_daemon_control(DaemonControl handler);
  // Called with the new values after every post-processing (construction, reload, set_items,
  // update_config) of any Config; the executable's start-up hands option values to modules above
  // this library with it (the field-encryption keys). Hooks run in the order they were added.
  using ValuesHook = std::function<void(const OptionValues&)>;
  static void add_values_hook(ValuesHook hook);

 private:
  class State;
  std::unique_ptr<State> state_;
};

// The process-wide configuration; built at the first call (from the arguments of `init_config`,
// or from an empty command line).
Config& config();
// Builds the process-wide configuration from the command line (without the program name) over
// the process's global configuration; a later call returns the instance and ignores its arguments.
Config& init_config(std::vector<std::string> args, kelm::config::KelmConfig& global);
// Builds the process-wide configuration of a worker from what its manager handed over.
Config& init_config(InheritedConfig inherited);

}  // namespace vozarerid::config
