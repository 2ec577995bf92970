/*
 * Prepares the host for the daemon: process and kernel limits, the systemd unit, and the accounts
 * it runs with. For accounts, names are read from the configuration first; on UCS they are then
 * created as domain objects through udm, and the local way follows when the domain way returns
 * false. The udm commands go through one helper that handles the bind password file, masks secrets
 * in the logged command line and turns most failures into log entries. Groups are handled before
 * users in both ways, because a user's primary group has to exist first.
 */
#include "server/setup/system_setup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/kelm_config.hpp"
#include "common/logging/console_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/platform.hpp"
#include "common/system/process_table.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/random.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"
#include "server/utils/ucs.hpp"

namespace vozarerid::setup {

namespace {

kelm::logging::KELMLogger& system_log() { return kelm::logging::get_logger("vozarerid.setup"); }

constexpr kelm::system::Seconds kUdmTimeout{30.0};

// The whole trimmed text has to be one decimal number: "128" gives 128, while an empty text or
// "128 x" throws. The caller decides whether that ends its step.
std::optional<long> read_number(const std::string& path) {
  const std::string text{kelm::utils::trim(kelm::system::read_text_file(path))};
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw std::runtime_error(fmt::format("Invalid value '{}' in {}", text, path));
  return value;
}

void write_number(const std::string& path, long value) {
  std::ofstream out(path, std::ios::trunc);
  out << value << "\n";
  // Flushed before the check because the stream buffers: a value the kernel refuses shows up as an
  // error only once it is really written.
  out.flush();
  if (!out) throw std::runtime_error(fmt::format("Failed to write '{}': {}", path, std::strerror(errno)));
}

// Brings two spellings of a directory to one form for comparison: symbolic links in the existing
// part are followed and trailing slashes dropped, but "/" itself stays. If the path cannot be
// resolved, the text is used as given.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path, ec);
  std::string out = ec ? path : canonical.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

kelm::logging::Console& console() {
  static kelm::logging::Console standard;
  return standard;
}

}  // namespace

// The password file exists only for the duration of the command and is removed on success, failure
// and time-out alike. A time-out reaches the caller; other standard exceptions from the command
// are logged and swallowed, so the caller goes on with its next object.
void run_udm(std::vector<std::string> cmd, const std::vector<std::string>& secrets, const std::string& failure,
             const std::optional<std::string>& ucs_user, const std::optional<std::string>& ucs_pwd, bool interactive,
             kelm::system::Seconds timeout) {
  std::optional<std::filesystem::path> password_file;
  // Both values are needed; with one missing, udm runs without bind options.
  if (ucs_user && ucs_pwd) {
    // mkstemp creates the file with owner-only rights.
    char name[] = "/tmp/vozarerid-udm-XXXXXX";
    // mkstemp replaces the X's in `name` itself, so from here on `name` is the real path.
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error(fmt::format("Failed to create a password file: {}", std::strerror(errno)));
    const std::string& secret = *ucs_pwd;
    // A short write counts as a failure too, since udm would otherwise bind with a cut-off
    // password.
    const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    ::close(fd);
    if (!written) {
      ::unlink(name);
      throw std::runtime_error("Failed to write the password file");
    }
    password_file = name;
    cmd.insert(cmd.end(), {"--binddn", *ucs_user, "--bindpwdfile", std::string(name)});
  }
  // Masking works on a copy of each argument: with the secret "abc", "password=abc" is shown as
  // "password=***secret***" while `cmd` keeps the real value for udm.
  std::string shown;
  for (const auto& arg : cmd) {
    std::string masked = arg;
    for (const auto& secret : secrets) {
      // An empty text is found at position 0 of any string, so the loop below would never end.
      if (secret.empty()) continue;
      for (std::size_t at; (at = masked.find(secret)) != std::string::npos;) masked.replace(at, secret.size(), "***secret***");
    }
    shown += (shown.empty() ? "" : " ") + masked;
  }
  system_log().debug("Executing: {}", shown);
  try {
    kelm::system::execute(cmd, {}, timeout, std::nullopt, shown, kelm::logging::DEBUG);
  } catch (const kelm::system::CommandTimeoutError&) {
    // Handlers are tried in order, so this one has to stand before the general one, which would
    // swallow the time-out.
    if (password_file) std::filesystem::remove(*password_file);
    throw;
  } catch (const std::exception& error) {
    // Escaped because the failure text contains configured names, whose brackets could be taken
    // for markup.
    if (interactive) console().print(fmt::format("[bold][red]{}[/red][/bold]", kelm::logging::escape_markup(failure)));
    system_log().error("{}: {}", failure, error.what());
  }
  if (password_file) std::filesystem::remove(*password_file);
}

void setup_limits(long rlimit_nofile, long socket_backlog, bool in_container) {
  system_log().info("Setup system limits");
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  system_log().debug("Current RLIMIT_NOFILE (soft/hard): {}/{}", limit.rlim_cur, limit.rlim_max);
  const auto wanted = static_cast<rlim_t>(rlimit_nofile);
  if (limit.rlim_cur < wanted || limit.rlim_max < wanted) {
    // The soft limit may not exceed the hard one, so the hard limit is raised with it where needed
    // but never lowered. With 10000 wanted, 1024/4096 becomes 10000/10000 and 1024/524288 becomes
    // 10000/524288.
    rlimit raised{.rlim_cur = wanted, .rlim_max = std::max(limit.rlim_max, wanted)};
    system_log().info("Setting RLIMIT_NOFILE to (soft/hard): {}/{}", raised.rlim_cur, raised.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      system_log().warning("Failed to set RLIMIT_NOFILE: {}", std::strerror(errno));
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // The limit was read again after the attempt, so this shows what is in force even when the
  // kernel refused the change.
  system_log().info("Current RLIMIT_NOFILE (soft/hard): {}/{}", limit.rlim_cur, limit.rlim_max);
  // The process limit above is handled in a container as well; just the kernel-wide value is left
  // alone there.
  if (in_container) return;
  const std::string somaxconn = kelm::utils::fixed_path("/proc/sys/net/core/somaxconn");
  try {
    if (read_number(somaxconn) < socket_backlog) {
      system_log().info("Setting {} to {}", somaxconn, socket_backlog);
      write_number(somaxconn, socket_backlog);
    }
  } catch (const std::exception& error) {
    system_log().warning("Failed to set {}: {}", somaxconn, error.what());
  }
}

void set_unprivileged_port_start(int port) {
  const std::string path = kelm::utils::fixed_path("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Lowers the value but never raises it: with port 80, a current 1024 becomes 80 and a current 0
  // stays. Unlike in setup_limits, read and write errors reach the caller.
  if (read_number(path) > port) {
    system_log().notice("Setting ip_unprivileged_port_start to {}", port);
    write_number(path, port);
  }
}

std::optional<int> unprivileged_port_start(const std::string& run_as_user, int port, const std::string& cert_type) {
  // For a user other than root, port 443 gives 80 and port 53 gives 53. Port 4447 gives nothing,
  // unless the certificate type is "letsencrypt": then it gives 80, the port on which ACME's HTTP
  // challenge arrives.
  if (run_as_user == "root" || (port >= 1024 && cert_type != "letsencrypt")) return std::nullopt;
  return std::min(port, 80);
}

bool systemd_running() {
  const auto processes = kelm::system::list_processes();
  return std::any_of(processes.begin(), processes.end(), [](const auto& entry) { return entry.name == "systemd"; });
}

void setup_systemd() {
  if (!systemd_running()) {
    system_log().debug("Systemd not running");
    return;
  }
  system_log().info("Setup systemd");
  kelm::system::execute({"systemctl", "daemon-reload"});
  kelm::system::execute({"systemctl", "enable", "vozarerid.service"});
}

// The group and depot names come from the shared global configuration, the run-as user from the
// daemon's own. Both the UCS and the local way start from this result.
UsersAndGroups users_and_groups(const config::Config& config) {
  auto& global = config.global_config();
  UsersAndGroups names;
  names.accounts.admin_group = global.get_text("groups", "admingroup");
  names.accounts.fileadmin_group = global.get_text("groups", "fileadmingroup");
  names.accounts.depot_user = global.get_text("depot_user", "username");
  names.accounts.depot_home = global.get_text("depot_user", "home");
  names.run_as_user = config.get_string("run_as_user");
  return names;
}

void setup_local_users_and_groups(const UsersAndGroups& names) {
  namespace sys = kelm::system;
  // Runs first, because the run-as user created below is given the file admin group.
  sys::setup_users_and_groups(names.accounts, true);
  const std::string& user = names.run_as_user;
  // Root, or none: the daemon keeps the user that starts it.
  if (user == "root" || user.empty()) return;
  auto record = sys::get_user(user);
  if (!record) {
    sys::create_user(user, names.accounts.fileadmin_group, VOZARERID_HOME, "/bin/bash", true);
    // Read again, since the home and group checks below need the new account's record.
    record = sys::get_user(user);
    if (!record) throw std::runtime_error(fmt::format("User '{}' not found after its creation", user));
  }
  // Compared in resolved form, so a trailing slash or a symbolic link to the same directory does
  // not trigger a change. A failed change is only a warning, and the group steps still follow.
  if (resolved(record->home) != resolved(VOZARERID_HOME)) {
    try {
      sys::modify_user(user, std::string(VOZARERID_HOME));
    } catch (const std::exception& error) {
      system_log().warning(
          "Failed to change home directory of user '{}' ({}). Should be '{}' but is '{}', please change manually.", user,
          error.what(), VOZARERID_HOME, record->home);
    }
  }
  if (!sys::get_group("shadow")) sys::create_group("shadow", true);
  const auto group_ids = sys::get_user_group_ids(user, record->gid);
  // A group that does not exist is skipped, and membership is added only where its id is not yet
  // in the list, so a repeated run has nothing to add.
  for (const std::string& name : {std::string("shadow"), names.accounts.admin_group, names.accounts.fileadmin_group}) {
    const auto group = sys::get_group(name);
    if (!group) {
      system_log().debug("Group not found: {}", name);
      continue;
    }
    if (std::find(group_ids.begin(), group_ids.end(), group->gid) == group_ids.end()) sys::add_user_to_group(user, name);
    // The file admin group also becomes the primary group. This matters for an account that
    // existed before with another one; a failure here does not stop the setup.
    if (name == names.accounts.fileadmin_group && record->gid != group->gid) {
      try {
        sys::set_primary_group(user, name);
      } catch (const std::exception& error) {
        system_log().debug("Failed to set primary group of {} to {}: {}", user, name, error.what());
      }
    }
  }
}

void setup_users_and_groups(config::Config& config, bool interactive) {
  system_log().info("Setup users and groups");
  if (kelm::system::is_ucs()) {
    system_log().info("UCS detected.");
    // True means that the domain way has dealt with the accounts; on false, control falls through
    // to the local set-up.
    if (setup_ucs_users_and_groups(config, interactive)) return;
  }
  setup_local_users_and_groups(users_and_groups(config));
}

bool setup_ucs_users_and_groups(config::Config& config, bool interactive) {
  const UsersAndGroups names = users_and_groups(config);
  const std::string root_dn = utils::get_root_dn();
  const auto [admin_dn, admin_password] = utils::get_ucs_admin_user(config, interactive);
  // Registered with the log filter before any command that uses the password is run.
  if (admin_password) kelm::logging::secret_filter().add_secrets({*admin_password});
  // Without an admin account, objects can be created only on the primary domain controller.
  // Elsewhere it is enough that the groups and users already exist; otherwise false sends the
  // caller to the local way.
  if (!admin_dn && !utils::is_primary_domain_controller(utils::get_server_role())) {
    namespace sys = kelm::system;
    if (sys::get_group(names.accounts.admin_group) && sys::get_group(names.accounts.fileadmin_group) &&
        sys::get_user(names.accounts.depot_user) && (names.run_as_user.empty() || sys::get_user(names.run_as_user))) {
      return true;
    }
    system_log().warning("User setup is not possible because we need adminuser and password.");
    system_log().warning("Users and groups are temporarily created locally and then created in the domain by the join script.");
    system_log().warning("Please make sure that users and groups no longer exist locally after the join script was successful.");
    system_log().warning("Tip: This is also checked by the 'kelmconfd health check'.");
    return false;
  }
  // Both lists are read once, before anything is created, and the checks below rely on them.
  const auto groups = kelm::system::get_groups();
  const auto users = kelm::system::get_users();
  if (!groups.contains(names.accounts.admin_group)) {
    create_ucs_group(names.accounts.admin_group, "KELM admin group", root_dn, admin_dn, admin_password, interactive);
  }
  if (!groups.contains(names.accounts.fileadmin_group)) {
    create_ucs_group(names.accounts.fileadmin_group, "KELM fileadmin group", root_dn, admin_dn, admin_password, interactive);
  }
  // Users come after the groups because their primaryGroup names the file admin group's entry in
  // the domain.
  if (!users.contains(names.accounts.depot_user)) {
    create_ucs_user(names.accounts.depot_user, "KELM depot user", "/var/lib/kelm", names.accounts.fileadmin_group, root_dn,
                    std::nullopt, admin_dn, admin_password, interactive);
  }
  if (!names.run_as_user.empty() && names.run_as_user != "root" && !users.contains(names.run_as_user)) {
    create_ucs_user(names.run_as_user, "KELM configuration daemon user", VOZARERID_HOME, names.accounts.fileadmin_group,
                    root_dn, std::nullopt, admin_dn, admin_password, interactive);
  }
  // Also reached when a udm command failed, since run_udm logs that without throwing: true tells
  // which way was taken, not that each object exists.
  return true;
}

void create_ucs_group(const std::string& name, const std::string& description, const std::string& ucs_root_dn,
                      const std::optional<std::string>& ucs_user, const std::optional<std::string>& ucs_pwd,
                      bool interactive) {
  if (interactive) console().print(fmt::format("Creating group {}", kelm::logging::escape_markup(name)));
  system_log().info("Creating group {}", name);
  // The list of secrets is empty because this command line carries none; the bind password travels
  // in the file. With --ignore_exists, a group already present in the domain is not an error.
  run_udm({"udm", "groups/group", "create", "--position", "cn=groups," + ucs_root_dn, "--set", "name=" + name, "--set",
           "description=" + description, "--ignore_exists"},
          {}, "Could not create group: " + name, ucs_user, ucs_pwd, interactive, kUdmTimeout);
}

void create_ucs_user(const std::string& username, const std::string& description, const std::string& home,
                     const std::string& group, const std::string& ucs_root_dn, std::optional<std::string> password,
                     const std::optional<std::string>& ucs_user, const std::optional<std::string>& ucs_pwd,
                     bool interactive) {
  if (interactive) console().print(fmt::format("Creating user {}", kelm::logging::escape_markup(username)));
  system_log().info("Creating user {}", username);
  if (!password) {
    password = kelm::utils::get_random_string(32, kelm::utils::kLettersAndDigits, "/^@?-");
  }
  // The password is part of the command line, so it is registered with the log filter before the
  // command runs and also handed to run_udm for masking.
  kelm::logging::secret_filter().add_secrets({*password});
  // udm expects the primary group as a full DN: group "kelmfileadmins" and root
  // "dc=example,dc=org" give "cn=kelmfileadmins,cn=groups,dc=example,dc=org". The last name is
  // mandatory for a domain user, so the user name fills it.
  run_udm({"udm", "users/user", "create", "--position", "cn=users," + ucs_root_dn, "--set", "username=" + username, "--set",
           "description=" + description, "--set", "primaryGroup=cn=" + group + ",cn=groups," + ucs_root_dn, "--set",
           "unixhome=" + home, "--set", "lastname=" + username, "--set", "password=" + *password, "--set",
           "overridePWLength=1", "--ignore_exists"},
          {*password}, "Could not create user: " + username, ucs_user, ucs_pwd, interactive, kUdmTimeout);
}

}  // namespace vozarerid::setup
