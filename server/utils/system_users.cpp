/*
 * Finds out how the host knows a user and sets that user's password, by reading two system files
 * and running external programs. A passwd lookup takes the services from get_passwd_services, asks
 * getent once for each, and turns every valid answer into a UserInfo; the directory search fills
 * the same type through its own parser. Setting a password takes the directory tool on UCS, else
 * smbldap-passwd, with chpasswd and smbpasswd as the way on for local users. Lookups turn a failed
 * command into an empty result, while set_ucs_user_password throws and set_system_user_password
 * converts that into an outcome.
 */
#include "server/utils/system_users.hpp"

#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/platform.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/utils/ucs.hpp"

namespace vozarerid::utils {

namespace {

kelm::logging::KELMLogger& users_log() { return kelm::logging::get_logger("vozarerid.system_users"); }

constexpr std::string_view kPasswdFile = "/etc/passwd";
constexpr std::string_view kNsswitchFile = "/etc/nsswitch.conf";

// The 5 s limit covers id, getent and the DN lookup before a UCS password change. It applies to
// each command, so a passwd lookup over three services can wait three times as long.
constexpr kelm::system::Seconds kLookupTimeout{5};
constexpr kelm::system::Seconds kLdapSearchTimeout{10};
constexpr kelm::system::Seconds kPasswordTimeout{10};

// One row of the table below. `text` is both the word expected in nsswitch.conf and the argument
// given to `getent --service`.
struct NameServiceEntry {
  NameService service;
  std::string_view text;
  bool local;
};

// Each enumerator needs a row here, as the conversions in both directions and is_local read
// nothing else. FILES must stay last: entry_of falls back to the last row.
constexpr std::array<NameServiceEntry, 8> kNameServices{{
    {NameService::SSS, "sss", false},
    {NameService::WINBIND, "winbind", false},
    {NameService::LDAP, "ldap", false},
    {NameService::NISPLUS, "nisplus", false},
    {NameService::NIS, "nis", false},
    {NameService::COMPAT, "compat", true},
    {NameService::SYSTEMD, "systemd", true},
    {NameService::FILES, "files", true},
}};

const NameServiceEntry& entry_of(NameService service) {
  for (const auto& entry : kNameServices) {
    if (entry.service == service) return entry;
  }
  // Reached only for a value without a row, which is then treated as FILES and so as local.
  return kNameServices.back();
}

// The text of a fixed system file; none when it cannot be read.
std::optional<std::string> read_system_file(std::string_view path) {
  const std::filesystem::path file = kelm::utils::fixed_path(path);
  std::error_code error;
  // The overload with an error code does not throw, so a missing file gives none without a log
  // line; only a failed read of an existing file is logged.
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  try {
    return kelm::system::read_text_file(file.string());
  } catch (const std::exception& failure) {
    users_log().warning("Failed to read '{}': {}", std::string(path), failure.what());
    return std::nullopt;
  }
}

// A user name that a program would read as an option is never handed to one.
bool is_option_like(std::string_view username) { return username.starts_with("-"); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Accepts a whole decimal number, with blanks around it, and nothing else: " 1001 " gives 1001,
// while "12a", "+5", an empty text and a number beyond 64 bits give none.
std::optional<std::int64_t> to_integer(std::string_view text) {
  text = kelm::utils::trim(text);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // position has to be compared too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// Hands `input` to the program on standard input, which keeps the password out of the argument
// vector. Launcher errors pass through to the caller, which decides whether they count as a
// failure.
void run_with_password(const std::vector<std::string>& cmd, const std::string& input) {
  (void)kelm::system::execute(cmd, {}, kPasswordTimeout, input, {}, kelm::logging::DEBUG);
}

}  // namespace

std::string_view value(NameService service) { return entry_of(service).text; }

// The match is exact and case-sensitive. Action words such as "[NOTFOUND=return]" have no row and
// give none.
std::optional<NameService> to_name_service(std::string_view text) {
  for (const auto& entry : kNameServices) {
    if (entry.text == text) return entry.service;
  }
  return std::nullopt;
}

bool is_local(NameService service) { return entry_of(service).local; }

kelm::types::Map UserInfo::to_map() const {
  return {{"username", username}, {"uid", uid},   {"gid", gid},
          {"gecos", gecos},       {"home", home}, {"shell", shell},
          {"service", std::string(value(service))}};
}

std::string escape_ldap_filter_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Each input character is looked at once, so the backslash of an escape just written is not
  // escaped again: "a*(b" becomes "a\2a\28b".
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_local_user(std::string_view username) {
  const std::optional<std::string> text = read_system_file(kPasswdFile);
  // An unreadable file counts as "not local", and set_system_user_password then leaves out
  // chpasswd and smbpasswd.
  if (!text) return false;
  // The colon makes the whole name match: "wex" gives "wex:", which is no prefix of the line
  // "wexfold:x:1001:...".
  const std::string prefix = fmt::format("{}:", username);
  for (std::string_view line : kelm::utils::split(*text, '\n')) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Relies on the launcher throwing when `id` fails. A timeout is caught the same way, so false can
// also mean that the lookup got no answer in time.
bool user_exists(std::string_view username) {
  if (is_option_like(username)) return false;
  try {
    (void)kelm::system::execute({"id", std::string(username)}, {}, kLookupTimeout);
    return true;
  } catch (const std::exception& error) {
    users_log().debug("id {} failed: {}", username, error.what());
    return false;
  }
}

// Keeps the order of the file, which is also the order in which get_user_passwd_details asks the
// services.
std::vector<NameService> get_passwd_services() {
  std::vector<NameService> services;
  const std::optional<std::string> text = read_system_file(kNsswitchFile);
  if (!text) return services;
  for (std::string_view line : kelm::utils::split(*text, '\n')) {
    // A commented line such as "# passwd: ldap" does not begin with the key and is passed over.
    if (!line.starts_with("passwd:")) continue;
    const std::vector<std::string> words = kelm::system::split_whitespace(line);
    // Word 0 is the key: "passwd: files sss" gives FILES and SSS from words 1 and 2.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (auto service = to_name_service(words[i])) {
        services.push_back(*service);
      } else {
        users_log().info("Unknown name service '{}' in '{}'", words[i], kNsswitchFile);
      }
    }
    // Only the first passwd line counts; later ones are not read.
    break;
  }
  return services;
}

// Asks each service by itself instead of taking the first hit, so a user known to both files and
// sss yields two entries. No configured services means no commands and an empty result.
std::vector<UserInfo> get_user_passwd_details(std::string_view username) {
  std::vector<UserInfo> users;
  // The name is the last argument of getent, where a leading "-" would be read as an option.
  if (is_option_like(username)) {
    users_log().error("Invalid user name '{}'", username);
    return users;
  }
  for (NameService service : get_passwd_services()) {
    const std::vector<std::string> cmd{"getent", "passwd", "--service", std::string(value(service)),
                                       std::string(username)};
    std::string output;
    try {
      output = kelm::system::execute(cmd, {}, kLookupTimeout).standard_output;
    } catch (const kelm::system::CommandTimeoutError& error) {
      users_log().warning("Command {} timed out: {}", kelm::system::command_text(cmd), error.what());
      // A service that hangs or does not know the user must not hide the answers of the others, so
      // the loop goes on after either error.
      continue;
    } catch (const std::exception& error) {
      users_log().info("Command {} failed: {}", kelm::system::command_text(cmd), error.what());
      continue;
    }
    const std::string_view line = kelm::utils::trim(output);
    if (line.empty()) continue;
    if (auto user = parse_passwd_entry(line, service)) {
      users.push_back(std::move(*user));
    } else {
      users_log().warning("Invalid passwd entry of '{}' from {}: {}", username, value(service), line);
    }
  }
  return users;
}

std::optional<UserInfo> parse_passwd_entry(std::string_view line, NameService service) {
  const std::vector<std::string> fields = kelm::utils::split(line, ':');
  // Seven fields are the minimum, since index 6, the shell, is read below. Field 1, the password,
  // is not copied.
  if (fields.size() < 7) return std::nullopt;
  // "wexfold:x:1001:1002:Depot user:/var/lib/kelm:/bin/false" gives uid 1001 and gid 1002. An
  // entry whose ids are no numbers is refused as a whole, never filled with zeros, because 0 is
  // root's uid.
  const auto uid = to_integer(fields[2]);
  const auto gid = to_integer(fields[3]);
  if (!uid || !gid) return std::nullopt;
  return UserInfo{std::string(fields[0]), *uid, *gid, std::string(fields[4]), std::string(fields[5]),
                  std::string(fields[6]), service};
}

std::optional<UserInfo> parse_ucs_user_entry(std::string_view output) {
  // std::less<> lets the string_view keys of `get` be looked up without building a string.
  std::map<std::string, std::string, std::less<>> entries;
  for (std::string_view line : kelm::utils::split(output, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    // The value is the text between the first and the second colon. The line "dn:
    // uid=a*b,cn=users" is stored under "dn" and so does not touch the "uid" entry.
    if (const std::size_t second = rest.find(':'); second != std::string_view::npos) rest = rest.substr(0, second);
    // When a key comes more than once, the last line wins.
    entries[std::string(kelm::utils::trim(line.substr(0, colon)))] = std::string(kelm::utils::trim(rest));
  }
  // A missing attribute reads as an empty text. That is how gecos, homeDirectory and loginShell
  // stay optional, while the three required keys are checked first.
  auto get = [&](std::string_view key) {
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  if (!entries.contains("uid") || !entries.contains("uidNumber") || !entries.contains("gidNumber")) {
    return std::nullopt;
  }
  const auto uid = to_integer(get("uidNumber"));
  const auto gid = to_integer(get("gidNumber"));
  if (!uid || !gid) return std::nullopt;
  return UserInfo{get("uid"), *uid, *gid, get("gecos"), get("homeDirectory"), get("loginShell"), NameService::LDAP};
}

std::optional<UserInfo> get_ucs_user_details(std::string_view username) {
  if (is_option_like(username)) {
    users_log().error("Invalid user name '{}'", username);
    return std::nullopt;
  }
  // Escaping makes a "*" in the name stand for itself instead of matching any text: "a*b" is
  // searched as "uid=a\2ab". The names after the filter limit the answer to the attributes the
  // parser reads.
  const std::vector<std::string> cmd{"univention-ldapsearch", "-LLL",
                                     fmt::format("uid={}", escape_ldap_filter_value(username)),
                                     "uid", "gidNumber", "uidNumber", "gecos", "homeDirectory", "loginShell"};
  std::string output;
  try {
    // An empty answer is no error here: the parser finds no uid in it and returns none.
    output = std::string(kelm::utils::trim(kelm::system::execute(cmd, {}, kLdapSearchTimeout).standard_output));
  } catch (const kelm::system::CommandTimeoutError& error) {
    users_log().warning("univention-ldapsearch timed out: {}", error.what());
    return std::nullopt;
  } catch (const std::exception& error) {
    users_log().warning("univention-ldapsearch failed: {}", error.what());
    return std::nullopt;
  }
  users_log().debug("univention-ldapsearch result: {}", output);
  return parse_ucs_user_entry(output);
}

void set_ucs_user_password(std::string_view username, std::string_view password) {
  // Comes before the first log line and command, so that the filter already knows the password
  // when something is logged.
  kelm::logging::secret_filter().add_secrets({password});
  const std::string role = get_server_role();
  users_log().debug("Running on univention {}", role);
  // The directory is changed only from the primary or the backup controller. Other roles return
  // normally, so set_system_user_password reports success with just the warning in the log.
  if (!is_primary_domain_controller(role) && role != "domaincontroller_backup") {
    users_log().warning("Did not change the password for '{}', please change it on the master server.", username);
    return;
  }
  if (is_option_like(username)) throw std::runtime_error(fmt::format("Invalid user name '{}'", username));

  // The modify command addresses the user by DN, so the DN is looked up first, with the same
  // escaping as in the search above.
  const std::string output =
      kelm::system::execute({"univention-admin", "users/user", "list", "--filter",
                             fmt::format("(uid={})", escape_ldap_filter_value(username))},
                            {}, kLookupTimeout, std::nullopt, {}, kelm::logging::DEBUG)
          .standard_output;
  std::string dn;
  // Takes the second word of the first line that begins with "DN": "DN:
  // uid=wexfold,cn=users,dc=test" gives "uid=wexfold,cn=users,dc=test". Without such a line `dn`
  // stays empty and the function throws before anything is changed.
  for (std::string_view line : kelm::utils::split(output, '\n')) {
    line = kelm::utils::trim(line);
    if (!line.starts_with("DN")) continue;
    const std::vector<std::string> words = kelm::system::split_whitespace(line);
    if (words.size() >= 2) dn = words[1];
    break;
  }
  if (dn.empty()) throw std::runtime_error(fmt::format("Failed to get DN for user {}", username));

  // No shell reads the argument vector: the password goes as it is.
  const std::vector<std::string> cmd{"univention-admin", "users/user", "modify", "--dn", dn,
                                     "--set", fmt::format("password={}", password),
                                     "--set", "overridePWLength=1", "--set", "overridePWHistory=1"};
  std::vector<std::string> shown = cmd;
  // Index 6 is the "password=..." argument, counted from the program name at 0. An argument added
  // or moved before it in `cmd` must change this index too, or the password would stay in the
  // shown text.
  shown[6] = "password=***secret***";
  const std::string shown_command = kelm::system::command_text(shown);
  try {
    (void)kelm::system::execute(cmd, {}, kPasswordTimeout, std::nullopt, shown_command, kelm::logging::DEBUG);
  } catch (const kelm::system::CommandTimeoutError&) {
    // Its text names the command with the password.
    throw kelm::system::SystemError(fmt::format("Command {} timed out", shown_command));
  }
}

SystemPasswordOutcome set_system_user_password(std::string_view username, std::string_view password) {
  // Logs the message and wraps it, so a refused or failed call is reported to the log and to the
  // caller in the same words.
  auto fail = [&](std::string message) {
    users_log().error("{}", message);
    return SystemPasswordOutcome{std::move(message)};
  };
  // The programs below read their input line by line: with "a\nb" chpasswd would get "b" as a
  // second record. The check therefore comes before any program runs.
  if (has_line_break(password) || password.find('\0') != std::string_view::npos) {
    return fail(fmt::format("Password of '{}' not changed: it holds a line break", username));
  }
  if (is_option_like(username)) return fail(fmt::format("Invalid user name '{}'", username));
  kelm::logging::secret_filter().add_secrets({password});

  // On UCS the directory is the only place written; both outcomes return here and the local tools
  // are not tried.
  if (kelm::system::is_ucs()) {
    try {
      set_ucs_user_password(username, password);
      return {};
    } catch (const std::exception& error) {
      return fail(fmt::format("Failed to set UCS user password for '{}': {}", username, error.what()));
    }
  }
  if (!user_exists(username)) return fail(fmt::format("System user '{}' not found", username));

  const std::string user(username);
  // smbldap-passwd and smbpasswd read the new password and then its repetition, hence two equal
  // lines.
  const std::string twice = fmt::format("{0}\n{0}\n", password);
  try {
    run_with_password({"smbldap-passwd", user}, twice);
    // Success here ends the call, also for local users. An error only leads on to the local tools
    // and is logged at debug level, as a host may do without smbldap.
    return {};
  } catch (const std::exception& error) {
    users_log().debug("Setting password using smbldap failed: {}", error.what());
  }
  if (!is_local_user(username)) {
    users_log().warning("The user '{}' is not a local user, please change password also in Active Directory",
                        username);
    // Counts as success: the account is kept elsewhere, and the warning tells the administrator to
    // change it there.
    return {};
  }
  SystemPasswordOutcome outcome;
  try {
    // chpasswd takes "<name>:<password>" lines on standard input.
    run_with_password({"chpasswd"}, fmt::format("{}:{}\n", username, password));
  } catch (const std::exception& error) {
    users_log().debug("Setting password using chpasswd failed: {}", error.what());
    // The failure is kept rather than returned, so that smbpasswd still runs and the Samba
    // password is set even then.
    outcome = fail(fmt::format("Failed to set the password of local user '{}' with chpasswd: {}", username,
                               error.what()));
  }
  try {
    // "-a" adds the user to the Samba accounts if absent, and "-s" makes smbpasswd read standard
    // input instead of prompting. Its failure leaves the outcome as chpasswd made it.
    run_with_password({"smbpasswd", "-a", "-s", user}, twice);
  } catch (const std::exception& error) {
    users_log().debug("Setting password using smbpasswd failed: {}", error.what());
  }
  return outcome;
}

}  // namespace vozarerid::utils
