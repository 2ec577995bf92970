#pragma once
// The option table of vozarerid: one definition per option, from which the command-line parser
// (server/config/arg_parser.hpp), the environment variables, the defaults, the configuration-file
// keys and the help are derived. The table is data; nothing here parses.
//
// A table is built for one sub-command (or none): the sub-command's own options and arguments are
// added, the ACTION argument is left out, and the defaults that depend on the sub-command follow
// it. Building is cheap and may happen on any thread; a built table is immutable.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/config/value_types.hpp"

namespace vozarerid::config {

// How many values an option takes.
enum class Arity : std::uint8_t {
  none,      // a flag: no value; given it holds `const_value`
  one,       // exactly one value
  optional,  // zero or one: given alone it holds `const_value`
  list,      // zero or more values
};

// How a secret hides in an option's value; the configuration layer registers the texts that
// `secret_texts` finds with the logger's secret filter.
enum class SecretKind : std::uint8_t {
  none,
  whole,          // the value (each element of a list) is the secret
  url_password,   // the password of a URL, as written and percent-decoded
  key_entries,    // entries "<id>=<key>": the key after the first "="
};

struct OptionDef {
  // The long name without dashes ("log-level"), also the configuration-file key; for a
  // positional argument the attribute name ("backup_file").
  std::string key;
  // Every option string ("-l", "--log-level-stderr"); empty for positional arguments.
  std::vector<std::string> flags;
  bool positional = false;
  bool required = false;  // positional arguments only
  ValueType type = ValueType::text;
  Arity arity = Arity::one;
  kelm::types::Value default_value;
  kelm::types::Value const_value{true};
  // Allowed values (after conversion); a list option checks each element.
  std::vector<kelm::types::Value> choices;
  // The environment variable; none when the option has none.
  std::optional<std::string> env;
  // "vozarerid" (main help), "expert", "all" and sub-command names.
  std::vector<std::string> help_groups;
  std::string metavar;
  std::string help;
  SecretKind secret = SecretKind::none;
  // Sub-commands that add this option; empty for the options of every table.
  std::vector<std::string> sub_commands;

  // The key with "_" for "-": the name under which the value is held.
  std::string attribute() const;
  // The placeholder of the value in usage and help: `metavar`, or the upper-case key.
  std::string display_metavar() const;
  // "-c/--config-file", or the metavar of a positional argument: how messages name it.
  std::string display_name() const;
};

struct OptionTable {
  std::optional<std::string> sub_command;
  // Options in help order, then positional arguments.
  std::vector<OptionDef> options;

  const OptionDef* find_key(std::string_view key) const;
  const OptionDef* find_flag(std::string_view flag) const;
  const OptionDef* find_attribute(std::string_view attribute) const;
  // The option at `key` or `attribute` (both spellings accepted).
  const OptionDef* find(std::string_view name) const;
};

// Action words, in order: "start" (default) to "reload", then the sub-commands.
inline constexpr std::array<std::string_view, 17> VOZARERID_ACTIONS = {
    "start",   "stop",        "force-stop",   "status",       "restart",    "reload",
    "setup",   "log-viewer",  "health-check", "diagnostic-data", "backup", "backup-info",
    "backup-extract", "restore", "get-config", "set-config", "test"};
inline constexpr std::array<std::string_view, 11> VOZARERID_SUB_COMMANDS = {
    "setup", "log-viewer", "health-check", "diagnostic-data", "backup", "backup-info",
    "backup-extract", "restore", "get-config", "set-config", "test"};

bool is_sub_command(std::string_view word);

// The table for `sub_command` (none: the main command line). Throws kelm::exceptions::ValueError
// for a word that is no sub-command.
OptionTable build_option_table(std::optional<std::string_view> sub_command = std::nullopt);

// "VOZARERID_" and the key in upper case with "_" for "-".
std::string default_env_name(std::string_view key);

// The texts of `value` that are secrets of `option` (empty for options that hold none).
std::vector<std::string> secret_texts(const OptionDef& option, const kelm::types::Value& value);

// The default of `--ssl-trusted-certs`: the distribution's CA bundle, else the bundle file of the
// TLS library (OpenSSL's default certificate file).
std::string default_ssl_trusted_certs();

// The passphrase of the CA key file when option ssl-ca-key-passphrase is not set; a key file
// encrypted under it is still read after the option changed.
inline constexpr std::string_view CA_KEY_DEFAULT_PASSPHRASE = "Wabnuxelquit4rov";
// The same for the server key file and option ssl-server-key-passphrase.
inline constexpr std::string_view SERVER_KEY_DEFAULT_PASSPHRASE = "Kodrafmuselyt3wa";

// The address of the public Let's Encrypt production directory.
inline constexpr std::string_view kLetsEncryptDirectoryUrl = "https://acme-v02.api.letsencrypt.org/directory";

}  // namespace vozarerid::config
