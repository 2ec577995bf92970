/*
 * Implements two commands: one prints the configuration as readable JSON with secrets masked, the
 * other parses "name=value" arguments and updates the configuration with them. For printing, each
 * option passes through `masked_value` into a new map, which `write_pretty` turns into text, so
 * the configuration itself is not changed. For setting, all arguments are parsed before the single
 * update call, so an invalid one throws before any value is applied. Both commands set up logging
 * first.
 */
#include "server/main/config_commands.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/types/value.hpp"
#include "server/logging/init_logging.hpp"

namespace vozarerid::main {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kSecretMask = "***secret***";

// Options whose whole value is masked, whose list entries are masked, and whose address may hold
// a password.
constexpr std::string_view kSecretValues[] = {"ssl_ca_key_passphrase", "admin_password", "saml_sp_private_key"};
constexpr std::string_view kSecretLists[] = {"database_encryption_keys"};
constexpr std::string_view kSecretAddresses[] = {"redis_internal_url", "grafana_internal_url", "mysql_internal_url"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The address with the password of its user information replaced.
std::string mask_address_password(std::string address) {
  const auto scheme = address.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
  // The last '@' counts, so a password that contains one is replaced as a whole. With `end` at 0,
  // subtracting 1 would wrap around and search the entire text.
  const auto at = address.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return address;
  const auto colon = address.find(':', start);
  // A colon after the '@' belongs to the port, and one directly before it means an empty password;
  // both addresses are returned unchanged.
  if (colon == std::string::npos || colon > at || colon + 1 == at) return address;
  address.replace(colon + 1, at - colon - 1, kSecretMask);
  return address;
}

Value masked_value(std::string_view name, const Value& value) {
  if (is_one_of(name, kSecretValues)) {
    // An empty secret is shown as it is, so the output tells an unset option from a set one.
    const bool empty = value.is_null() || (value.is_string() && value.as_string().empty()) ||
                       (value.is_list() && value.as_list().empty());
    return empty ? value : Value(std::string(kSecretMask));
  }
  if (is_one_of(name, kSecretLists) && value.is_list()) {
    // One mask per entry: a list of two keys prints as two masks, so their number stays visible.
    return Value(List(value.as_list().size(), Value(std::string(kSecretMask))));
  }
  if (is_one_of(name, kSecretAddresses) && value.is_string()) return Value(mask_address_password(value.as_string()));
  return value;
}

void write_indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Indented JSON with sorted keys and ASCII-only strings.
void write_pretty(const Value& value, std::string& out, int level) {
  // Calls itself for nested values. The caller has already written the indentation before the
  // value, so only inner lines and the closing bracket are indented here, at two spaces per level.
  if (value.is_string()) {
    kelm::types::write_json_string_ascii(value.as_string(), out);
  } else if (value.is_list()) {
    const List& list = value.as_list();
    if (list.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      write_indent(out, level + 1);
      write_pretty(list[i], out, level + 1);
    }
    write_indent(out, level);
    out += ']';
  } else if (value.is_map()) {
    std::vector<const Map::Entry*> entries;
    // Pointers are sorted instead of entries, which leaves the map in its own order; they are
    // valid only while `value` is unchanged.
    for (const auto& entry : value.as_map()) entries.push_back(&entry);
    if (entries.empty()) {
      out += "{}";
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      write_indent(out, level + 1);
      kelm::types::write_json_string_ascii(entries[i]->first, out);
      out += ": ";
      write_pretty(entries[i]->second, out, level + 1);
    }
    write_indent(out, level);
    out += '}';
  } else {
    kelm::types::json_encode(value, out);
  }
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // The result is a view into `text`, which must outlive it. The search from the end must succeed,
  // as a character to keep was found above.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "--Log-Level" -> "log_level".
std::string option_attribute(std::string_view name) {
  std::string attribute(trim(name));
  // The unsigned char parameter matters: `std::tolower` is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(attribute.begin(), attribute.end(), attribute.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Outer dashes are removed before the inner ones are replaced; the other way round "--log-level"
  // would become "__log_level". A name made only of dashes gives an empty string.
  const auto first = attribute.find_first_not_of('-');
  if (first == std::string::npos) return {};
  attribute = attribute.substr(first, attribute.find_last_not_of('-') - first + 1);
  std::replace(attribute.begin(), attribute.end(), '-', '_');
  return attribute;
}

}  // namespace

std::string config_json(const config::Config& config) {
  Map masked;
  for (const auto& [name, value] : config.items()) masked.insert_or_assign(name, masked_value(name, value));
  std::string out;
  write_pretty(Value(std::move(masked)), out, 0);
  return out;
}

int get_config_main(const config::Config& config, const redis::RedisAccess& redis) {
  logging::init_logging(config, redis, "local");
  std::cout << config_json(config) << '\n' << std::flush;
  return 0;
}

int set_config_main(config::Config& config, const redis::RedisAccess& redis) {
  logging::init_logging(config, redis, "local");
  // The reload comes before "config" and "on_change" are read, so both are taken from the reloaded
  // state.
  config.reload(true);
  const std::vector<std::string> arguments = config.get_string_list("config");
  kelm::logging::get_logger("vozarerid")
      .debug("Configs passed: {}", kelm::types::repr(config.get("config")));
  if (arguments.empty()) throw kelm::exceptions::ValueError("No config options passed");
  Map values;
  for (const auto& argument : arguments) {
    // The first '=' separates name and value, so "a=b=c" sets "a" to "b=c".
    const auto eq = argument.find('=');
    if (eq == std::string::npos) throw kelm::exceptions::ValueError("Invalid option value pair: " + argument);
    // Names are normalised before they are stored, so "--log-level=5" followed by "log_level=6" is
    // one option, and the later value wins. Values are passed on as text.
    values.insert_or_assign(option_attribute(std::string_view(argument).substr(0, eq)),
                            Value(std::string(trim(std::string_view(argument).substr(eq + 1)))));
  }
  config.update_config(values, true, config::on_change_from_value(config.get("on_change")));
  return 0;
}

}  // namespace vozarerid::main
