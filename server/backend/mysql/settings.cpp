/*
 * Turns loosely typed key/value pairs, or a whole MySQL URL, into fields of a MySQLSettings. A key
 * is converted to snake case and looked up in one static table, whose setter converts the value
 * and stores it. The URL path writes scheme, authority and database itself, then sends each query
 * parameter through the same table, so parameters override what the URL said before them. Unknown
 * keys are logged and skipped, while a value that can't be converted to a number raises
 * BackendConfigurationError. Changes are made in place, so settings applied before a failure stay
 * applied.
 */
#include "server/backend/mysql/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::backend::mysql {

using kelm::exceptions::BackendConfigurationError;
using kelm::exceptions::ValueError;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& settings_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

// Being noreturn lets the converters end in this call without a return value. The name is the key
// as the caller spelled it, not the table's form.
[[noreturn]] void bad_value(std::string_view name, const Value& value, std::string_view wanted) {
  throw BackendConfigurationError(
      fmt::format("Invalid value {} for MySQL setting '{}': {} expected", kelm::types::repr(value), name, wanted));
}

// Booleans count as 1 or 0 and doubles lose their fraction, so 2.9 gives 2. Null and other types
// are refused.
std::int64_t to_integer(std::string_view name, const Value& value) {
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_int()) return value.as_int();
  if (value.is_double()) return static_cast<std::int64_t>(value.as_double());
  if (value.is_string()) {
    std::string text = value.as_string();
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    std::int64_t n = 0;
    // from_chars stops at the first character that doesn't fit, so the end pointer must be checked
    // too: " 30 " is trimmed to 30, but "30s" is refused, as is a number too big for 64 bits.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return n;
  }
  bad_value(name, value, "an integer");
}

double to_double(std::string_view name, const Value& value) {
  if (value.is_number()) return value.as_double();
  if (value.is_string()) {
    const std::string& text = value.as_string();
    double d = 0;
    // Text is not trimmed here as it is for integers, so a leading or trailing blank makes the
    // value invalid.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return d;
  }
  bad_value(name, value, "a number");
}

// Never raises: among texts only "true" (any case) and "1" are true, so "yes" and the empty text
// are false.
bool to_bool(const Value& value) {
  if (value.is_string()) {
    const std::string text = kelm::types::lower_text(value.as_string());
    return text == "true" || text == "1";
  }
  return value.truthy();
}

int to_int(std::string_view name, const Value& value) {
  const std::int64_t n = to_integer(name, value);
  // Checked while still 64 bits wide, since narrowing first would turn 3000000000 into some other
  // number unnoticed.
  if (n < INT32_MIN || n > INT32_MAX) bad_value(name, value, "an integer in range");
  return static_cast<int>(n);
}

using Setter = std::function<void(MySQLSettings&, std::string_view, const Value&)>;

// Public settings by their own name, internal ones with a leading "_"; the file's keys reach
// both through camel_to_snake.
const std::vector<std::pair<std::string_view, Setter>>& setting_table() {
  // Built once, on first use, and constant afterwards, so the pointers find_setter returns stay
  // valid.
  static const std::vector<std::pair<std::string_view, Setter>> table = {
      {"address", [](MySQLSettings& s, std::string_view, const Value& v) {
         s.address = kelm::types::to_text(v);
         if (s.address == "::1") s.address = "[::1]";
       }},
      {"port", [](MySQLSettings& s, std::string_view n, const Value& v) { s.port = to_int(n, v); }},
      {"username", [](MySQLSettings& s, std::string_view, const Value& v) { s.username = kelm::types::to_text(v); }},
      {"password", [](MySQLSettings& s, std::string_view, const Value& v) {
         s.password = kelm::types::to_text(v);
         // Registered as soon as it is set, so that log lines written later can have it masked.
         kelm::logging::secret_filter().add_secrets({s.password});
       }},
      {"database", [](MySQLSettings& s, std::string_view, const Value& v) { s.database = kelm::types::to_text(v); }},
      {"unique_hardware_addresses",
       [](MySQLSettings& s, std::string_view, const Value& v) { s.unique_hardware_addresses = to_bool(v); }},
      {"unique_system_uuids", [](MySQLSettings& s, std::string_view, const Value& v) { s.unique_system_uuids = to_bool(v); }},
      {"_driver", [](MySQLSettings& s, std::string_view, const Value& v) { s.driver = kelm::types::to_text(v); }},
      {"_database_charset", [](MySQLSettings& s, std::string_view, const Value& v) {
         std::string charset = kelm::types::to_text(v);
         std::string plain = kelm::types::lower_text(charset);
         std::erase(plain, '-');
         // MySQL's own "utf8" holds at most three bytes per character, so "UTF-8", "utf-8" and
         // "utf8" all become "utf8mb4". Other names are kept as written.
         s.database_charset = plain == "utf8" ? "utf8mb4" : charset;
       }},
      {"_ssl", [](MySQLSettings& s, std::string_view, const Value& v) { s.ssl = to_bool(v); }},
      {"_ssl_ca", [](MySQLSettings& s, std::string_view, const Value& v) {
         // Null unsets the path, whereas an empty text is stored as a set, empty value.
         s.ssl_ca = v.is_null() ? std::nullopt : std::optional(kelm::types::to_text(v));
       }},
      {"_ssl_key", [](MySQLSettings& s, std::string_view, const Value& v) {
         s.ssl_key = v.is_null() ? std::nullopt : std::optional(kelm::types::to_text(v));
       }},
      {"_ssl_cert", [](MySQLSettings& s, std::string_view, const Value& v) {
         s.ssl_cert = v.is_null() ? std::nullopt : std::optional(kelm::types::to_text(v));
       }},
      {"_ssl_check_hostname", [](MySQLSettings& s, std::string_view, const Value& v) { s.ssl_check_hostname = to_bool(v); }},
      {"_connection_pool_size",
       [](MySQLSettings& s, std::string_view n, const Value& v) { s.connection_pool_size = to_int(n, v); }},
      {"_connection_pool_max_overflow",
       [](MySQLSettings& s, std::string_view n, const Value& v) { s.connection_pool_max_overflow = to_int(n, v); }},
      {"_connection_pool_timeout",
       [](MySQLSettings& s, std::string_view n, const Value& v) { s.connection_pool_timeout = to_double(n, v); }},
      {"_connection_pool_recycling",
       [](MySQLSettings& s, std::string_view n, const Value& v) { s.connection_pool_recycling = to_int(n, v); }},
  };
  return table;
}

const Setter* find_setter(std::string_view name) {
  for (const auto& [setting, setter] : setting_table()) {
    if (setting == name) return &setter;
  }
  return nullptr;
}

int divide_rounding_up(int total, int workers) {
  // A total of zero or less passes through unchanged, as does any total with a single worker.
  if (workers <= 1 || total <= 0) return total;
  // Rounding up keeps a small total from becoming 0: 10 over 4 workers gives 13 / 4 = 3 each, so
  // together they may exceed the total.
  return (total + workers - 1) / workers;
}

}  // namespace

int MySQLSettings::pool_size_per_process() const { return divide_rounding_up(connection_pool_size, workers); }
int MySQLSettings::pool_overflow_per_process() const {
  return divide_rounding_up(connection_pool_max_overflow, workers);
}

bool apply_mysql_setting(MySQLSettings& settings, std::string_view key, const Value& value) {
  const std::string name = kelm::utils::camel_to_snake(key);
  const Setter* setter = find_setter(name);
  // The public name wins; only then is the internal one tried, so "connectionPoolSize" reaches
  // "_connection_pool_size" without the caller writing the underscore.
  if (setter == nullptr) setter = find_setter("_" + name);
  if (setter == nullptr) {
    settings_log().warning("Skipping invalid config option {}", key);
    return false;
  }
  (*setter)(settings, key, value);
  return true;
}

void apply_mysql_url(MySQLSettings& settings, std::string_view url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) throw ValueError(fmt::format("Invalid MySQL URL: {}", parsed.error().message()));
  // The view points into url_text and owns nothing, hence the copies into strings below.
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = kelm::types::lower_text(url.scheme());
  if (scheme != "mysql" && !scheme.starts_with("mysql+")) {
    throw ValueError(fmt::format("Invalid MySQL URL: scheme '{}' is not mysql", std::string(url.scheme())));
  }
  // "mysql+" is six characters, so "mysql+abc" sets the driver to "abc", while plain "mysql"
  // leaves it alone.
  if (scheme.size() > 6) settings.driver = scheme.substr(6);
  if (url.has_authority()) {
    const std::string host = url.host();
    if (!host.empty()) settings.address = host == "::1" ? "[::1]" : host;
    if (url.has_port()) settings.port = url.port_number();
    // Unlike address and port, which keep their old values when absent, user name and password are
    // cleared if the URL has none, so earlier credentials don't carry over to the new host.
    settings.username = url.has_userinfo() ? std::string(url.user()) : std::string();
    settings.password = url.has_password() ? std::string(url.password()) : std::string();
    // The percent-encoded spelling is registered too, because a logged URL would show "p%40ss"
    // rather than "p@ss".
    kelm::logging::secret_filter().add_secrets({settings.password, std::string(url.encoded_password())});
  }
  std::string path = url.path();
  if (path.starts_with('/')) path.erase(0, 1);
  // A URL without a path, or with just "/", keeps the database already set.
  if (!path.empty()) settings.database = path;
  std::vector<std::string> seen;
  for (const auto& param : url.params()) {
    const std::string key = param.key;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;  // the first value counts
    seen.push_back(key);
    // A parameter without "=" arrives as empty text, which switches a boolean setting off and is
    // refused by a numeric one.
    apply_mysql_setting(settings, key, Value(param.has_value ? std::string(param.value) : std::string()));
  }
}

}  // namespace vozarerid::backend::mysql
