/*
 * Reads single settings out of several small text formats and, through a client program, out of
 * the database, and returns each as a plain string. The role string passed to the host id, host
 * key and service URL functions picks their source: "depotserver" selects the jsonrpc backend
 * file, and anything else is handled as a configuration server. A source without a usable value
 * gives an empty result or leads to the next fallback instead of an error. Files are read again on
 * each call, except that the run-as user is cached under a mutex.
 */
#include "common/config/legacy_sources.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <unistd.h>

#include "common/config/backend_config_file.hpp"
#include "common/config/mysql_option_file.hpp"
#include "common/config/paths.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/hostnames.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/system/process.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace kelm::config {

using kelm::utils::split;
using kelm::utils::fixed_path;
using kelm::utils::to_lower;
using kelm::utils::trim;
using types::Map;
using types::Value;

namespace {

constexpr std::string_view kDefaultVozareridUser = "vozarerid";
constexpr std::string_view kHostKeyQuery = "SELECT kelmHostKey FROM HOST WHERE type='KelmConfigserver'";

// Turns the value error into an empty optional, so a malformed name counts as a missing one and
// get_host_id() moves on to its next source.
std::optional<std::string> forced_fqdn(std::string_view text) {
  try {
    return types::forceFqdn(Value(text));
  } catch (const exceptions::ValueError&) {
    return std::nullopt;
  }
}

// A missing key and a null both come back as an empty string, so callers cannot tell them from a
// setting that is empty.
std::string text_setting(const Map& settings, std::string_view key) {
  const Value* value = settings.find(key);
  if (value == nullptr || value->is_null()) return {};
  return types::to_text(*value);
}

// The value of the first "hostname = <value>" line of the older global file, first word only.
std::optional<std::string> host_id_from_global_conf() {
  std::optional<std::string> text;
  try {
    text = kelm::system::read_text_file_if_exists(fixed_path(paths::kGlobalConfFile));
  } catch (const kelm::system::SystemError& error) {
    // An unreadable older file is a source without value.
    kelm::logging::logger().debug("{}", error.what());
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  for (const auto& raw_line : split(*text, '\n')) {
    std::string_view line = trim(raw_line);
    if (!line.starts_with("hostname")) continue;
    // 8 is the length of "hostname". What follows must start with "=" once trimmed, so a longer
    // key is passed over: "hostname2 = a" leaves "2 = a".
    line.remove_prefix(8);
    line = trim(line);
    if (!line.starts_with('=')) continue;
    line = trim(line.substr(1));
    // A line without a value does not end the search, but the first line with one does, even if
    // forced_fqdn() then rejects it.
    if (line.empty()) continue;
    // Without a blank, `end` is npos and substr() takes the whole rest; "node.example.org # main"
    // gives "node.example.org".
    const auto end = line.find_first_of(" \t\r\f\v");
    return forced_fqdn(line.substr(0, end));
  }
  return std::nullopt;
}

// The second variable is consulted only when the first is unset or empty. A malformed value in the
// first gives no result and does not lead to the second.
std::optional<std::string> host_id_from_environment() {
  const char* value = std::getenv("KELM_HOST_ID");
  if (value == nullptr || *value == '\0') value = std::getenv("KELM_HOSTNAME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return forced_fqdn(value);
}

std::string plain_host_name() {
  // The buffer is zeroed and its last byte withheld from the call, because gethostname() need not
  // write a terminator when it cuts a long name.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// The host part of a database address that may be written as a URL.
std::string database_host(const std::string& address) {
  if (address.find("://") == std::string::npos) return address;
  auto url = boost::urls::parse_uri(address);
  if (!url) return address;
  return std::string(url->host_address());
}

std::string host_key_from_database() {
  const Map settings = read_backend_config_file(fixed_path(paths::kMysqlConfFile));
  // Without settings the key is empty and no process is started.
  if (settings.empty()) return {};
  // This text is fed to the client as its option file. Both values go through option_file_value(),
  // so a line break in a password cannot begin another option line.
  const std::string input = "[client]\nuser=" + option_file_value(text_setting(settings, "username")) +
                            "\npassword=" + option_file_value(text_setting(settings, "password")) + "\n";
  kelm::system::ProcessOptions options;
  // MySQL clients accept --defaults-file only ahead of the other options, so it has to stay first.
  // Skipping the column names leaves just the queried value on the output.
  options.args = {"mysql",
                  "--defaults-file=/dev/stdin",
                  "--skip-column-names",
                  "-h",
                  database_host(text_setting(settings, "address")),
                  "-D",
                  text_setting(settings, "database"),
                  "-e",
                  std::string(kHostKeyQuery)};
  options.stdin_mode = kelm::system::Stdio::pipe;
  options.stdout_mode = kelm::system::Stdio::pipe;
  options.stderr_mode = kelm::system::Stdio::pipe;
  try {
    kelm::system::Popen process(std::move(options));
    const auto output = process.communicate(input, kelm::system::Seconds(kHostKeyQueryTimeoutSeconds));
    if (output.exit_code != 0) {
      kelm::logging::logger().debug("Failed to read the host key from the database: exit code {}: {}",
                                    output.exit_code, trim(output.standard_error));
      return {};
    }
    // The client ends its row with a line break, which must not become part of the key; a query
    // without rows gives an empty key.
    return std::string(trim(output.standard_output));
  } catch (const kelm::system::SystemError& error) {
    // A missing program or a query that timed out (the child is stopped) leaves the key empty.
    kelm::logging::logger().debug("Failed to read the host key from the database: {}", error.what());
    return {};
  }
}

}  // namespace

std::string get_vozarerid_user() {
  static std::mutex mutex;
  static std::optional<std::string> cached;
  static std::string cached_root;
  std::lock_guard lock(mutex);
  // The lock is held across the file read, so simultaneous first calls read the file once. The
  // cached value counts only for the root it was read under; later edits of the file go unnoticed
  // while that root stays. An exception from the read leaves the cache as it was.
  const std::string root = kelm::utils::fixed_path_root();
  if (cached && cached_root == root) return *cached;

  std::string user(kDefaultVozareridUser);
  if (const auto text = kelm::system::read_text_file_if_exists(fixed_path(paths::kVozareridConfFile))) {
    for (const auto& raw_line : split(*text, '\n')) {
      const std::string_view line = trim(raw_line);
      if (line.empty() || line.starts_with('#')) continue;
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      // The name must match in full, and the first match wins. Only the first "=" splits the line,
      // so later ones belong to the value.
      if (trim(line.substr(0, eq)) == "run-as-user") {
        user = std::string(trim(line.substr(eq + 1)));
        break;
      }
    }
  }
  cached = user;
  cached_root = root;
  return user;
}

std::string get_role() {
  const auto text = kelm::system::read_text_file_if_exists(fixed_path(paths::kDispatchConfFile));
  if (text) {
    for (const auto& raw_line : split(*text, '\n')) {
      const std::string_view line = trim(raw_line);
      if (line.empty() || line.starts_with('#')) continue;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // Only the part after the first colon is searched: "backend_.* : mysql, jsonrpc" matches,
      // while "jsonrpc_.* : mysql" does not.
      if (line.substr(colon + 1).find("jsonrpc") != std::string_view::npos) return "depotserver";
    }
  }
  return "configserver";
}

std::string get_host_id(const std::string& server_role) {
  std::optional<std::string> host_id;
  if (server_role == "depotserver") {
    const auto username = text_setting(read_backend_config_file(fixed_path(paths::kJsonrpcConfFile)), "username");
    // The username is used as written, without the FQDN check the other sources get. If it is
    // empty, the global file and the environment are not tried; the system's FQDN comes next.
    if (!username.empty()) host_id = username;
  } else {
    host_id = host_id_from_global_conf();
    if (!host_id) host_id = host_id_from_environment();
  }
  if (host_id) return *host_id;
  try {
    return kelm::system::get_fqdn();
  } catch (const kelm::system::SystemError& error) {
    kelm::logging::logger().debug("{}, using the host name", error.what());
    // A machine named "node1" becomes "node1.kelm.local", so the id still has a domain part.
    return plain_host_name() + "." + kFallbackDomain;
  }
}

std::string get_host_key(const std::string& server_role) {
  if (server_role == "depotserver") {
    return text_setting(read_backend_config_file(fixed_path(paths::kJsonrpcConfFile)), "password");
  }
  return host_key_from_database();
}

std::string get_service_url(const std::string& server_role) {
  if (server_role != "depotserver") return "https://localhost:" + std::to_string(kDefaultServicePort);
  std::string address = text_setting(read_backend_config_file(fixed_path(paths::kJsonrpcConfFile)), "address");
  if (address.empty()) return {};
  // The scheme has to be added before parsing: in "depot1:4447/rpc" the parser would otherwise
  // take "depot1" for the scheme.
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto url = boost::urls::parse_uri(address);
  if (!url || url->host_address().empty()) return {};
  // Brackets stay around an IPv6 address so that the port can follow it.
  std::string host = to_lower(url->encoded_host());
  const std::string port = url->has_port() && !url->port().empty() ? std::string(url->port())
                                                                     : std::to_string(kDefaultServicePort);
  return std::string(url->scheme()) + "://" + host + ":" + port;
}

}  // namespace kelm::config
