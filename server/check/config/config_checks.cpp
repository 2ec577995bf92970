/*
 * Examines the account the daemon runs under, its settings and the KELM users, and hands the
 * checks to a CheckManager through two register functions. Grouping checks report ok themselves
 * and leave findings to partial checks, which are either fixed in the constructor or added during
 * the run when they depend on configured names. Options, global configuration and backend all come
 * from CheckSettings. Results refer to their check through shared_from_this(), so checks must be
 * owned by a shared_ptr, as make_shared ensures here.
 */
#include "server/check/config/config_checks.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/config/kelm_config.hpp"
#include "common/objects/transport.hpp"
#include "common/system/platform.hpp"
#include "common/types/value.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/acl/acl_file.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/config/option_values.hpp"
#include "server/utils/system_users.hpp"

namespace vozarerid::check::config_checks {
namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Fetches the options anew with each call, so a check sees the values of the moment it runs. The
// returned pointer shares ownership and keeps them valid while they are read. Missing options are
// an error in the setup of the settings, hence logic_error.
std::shared_ptr<const config::OptionValues> options_of(const CheckSettings& settings) {
  if (!settings.options) throw std::logic_error("No options for the health checks");
  return settings.options();
}

// Returns a reference to an object the settings merely point to; it must outlive the checks that
// use it.
kelm::config::KelmConfig& global_of(const CheckSettings& settings) {
  if (settings.global == nullptr) throw std::logic_error("No global configuration for the health checks");
  return *settings.global;
}

// An unset option gives an empty name instead of an exception.
std::string run_as_user(const CheckSettings& settings) {
  return options_of(settings)->get_optional_string("run_as_user").value_or("");
}

// Holds copies, since the strings of a passwd entry live in the buffer of the lookup.
struct SystemUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

SystemUser lookup_user(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwnam_r places the strings of the entry in the buffer and answers ERANGE if it is too
  // small. The size then doubles, from 16384 to 32768 and so on, until the entry fits.
  while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown name leaves the pointer null. Unlike a missing group this throws, because the
  // checks that call it need the entry to go on.
  if (found == nullptr) throw std::runtime_error(fmt::format("getpwnam(): name not found: '{}'", name));
  return SystemUser{found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

// Same buffer handling as in lookup_user, but a missing group is an ordinary answer here: the
// membership check turns it into a finding with its own message.
std::optional<gid_t> lookup_group(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// The primary group and every group that lists the user.
std::vector<gid_t> user_groups(const std::string& name, gid_t primary) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // getgrouplist returns a negative value if the array is too short and, on glibc, puts the needed
  // number into count. The extra 64 places leave room for groups added before the next attempt.
  while (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  // Cuts the list to the groups really found; otherwise the unused places would look like group 0.
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// Resolves links and dots so that two spellings of one directory compare equal. The path need not
// exist in full, and if resolving fails it is used as given.
fs::path resolved(const fs::path& path) {
  std::error_code ignored;
  const fs::path canonical = fs::weakly_canonical(path, ignored);
  return canonical.empty() ? path : canonical;
}

// Read, write and search for the effective user.
bool has_full_access(const fs::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

class HomeDirectoryCheck : public Check {
 public:
  HomeDirectoryCheck() : Check(CheckFields{.id = "home_directory", .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const std::string user = run_as_user(settings);
    // The constructor does not know the user, so the name is completed here, before the result
    // refers to this check.
    name = fmt::format("Home directory of user '{}'", user);
    const SystemUser entry = lookup_user(user);
    // Both sides are resolved, so a home directory that is a link to the expected one counts as
    // the same. A difference is a warning, not an error.
    const bool same = resolved(entry.home) == resolved(kelm::utils::fixed_path(kDaemonHome));
    return CheckResult(shared_from_this(), same ? CheckStatus::ok : CheckStatus::warning,
                       fmt::format("Home directory of user '{}' is {}", user, entry.home),
                       Map{{"user", user}, {"home_directory", entry.home}});
  }
};

class RunAsUserCheck : public Check {
 public:
  // User and group are passed in so that the membership in the file admin group is already listed
  // as a partial check before the first run.
  RunAsUserCheck(const std::string& user, const std::string& file_admin_group)
      : Check(CheckFields{.id = "run_as_user",
                          .name = "Run As User",
                          .depot_check = true,
                          .partial_checks = {std::make_shared<HomeDirectoryCheck>(),
                                             std::make_shared<GroupMembershipCheck>(user, file_admin_group)}}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const std::string user = run_as_user(settings);
    auto& global = global_of(settings);
    // The names come from the current configuration. While user and group are unchanged, the last
    // entry equals the one from the constructor and is not added a second time, so repeated runs
    // do not lengthen the list.
    add_partial_checks(settings, {std::make_shared<GroupMembershipCheck>(user, "shadow"),
                                  std::make_shared<GroupMembershipCheck>(user, global.get_text("groups", "admingroup")),
                                  std::make_shared<GroupMembershipCheck>(
                                      user, global.get_text("groups", "fileadmingroup"))});
    // Ok is just the starting point: a partial check with a finding raises the status and replaces
    // the message when the results are rolled up.
    return CheckResult(shared_from_this(), CheckStatus::ok, fmt::format("No issues found with user '{}'.", user));
  }
};

class DebugOptionsCheck : public Check {
 public:
  DebugOptionsCheck()
      : Check(CheckFields{.id = "vozarerid_config:debug_options", .name = "Debug Options", .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const std::vector<std::string> values = options_of(settings)->get_string_list("debug_options");
    // The details go with both outcomes and show the option in its hyphenated spelling, while it
    // is read with an underscore.
    Map details{{"config", "debug-options"}, {"value", Value(List(values.begin(), values.end()))}};
    if (values.empty()) return CheckResult(shared_from_this(), CheckStatus::ok, "No debug options are set.", details);
    // A single option is enough for an error. Two options a and b appear as "a, b".
    return CheckResult(shared_from_this(), CheckStatus::error,
                       fmt::format("The following debug options are set: {}.", fmt::join(values, ", ")), details);
  }
};

class ProfilerCheck : public Check {
 public:
  ProfilerCheck() : Check(CheckFields{.id = "vozarerid_config:profiler", .name = "Profiler", .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // The option is a list; one entry already counts as an enabled profiler.
    if (options_of(settings)->get_string_list("profiler").empty()) {
      return CheckResult(shared_from_this(), CheckStatus::ok, "Profiler is not enabled.");
    }
    return CheckResult(shared_from_this(), CheckStatus::error, "Profiler is enabled.");
  }
};

class AclSelfForAllCheck : public Check {
 public:
  // Not marked for depots, unlike the other partial checks of the daemon configuration, so a depot
  // server leaves it out.
  AclSelfForAllCheck() : Check(CheckFields{.id = "vozarerid_config:acl_self_for_all", .name = "ACL self for all"}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    auto& global = global_of(settings);
    // The names of both groups come from the configuration and are needed to read the ACL file.
    const backend::acl::AclGroupNames groups{.admingroup = global.get_text("groups", "admingroup"),
                                             .fileadmingroup = global.get_text("groups", "fileadmingroup")};
    for (const auto& entry : backend::acl::read_acl_file(options_of(settings)->get_string("acl_file"), groups)) {
      // Compares the text of the pattern, not what it would match. The first such entry ends the
      // search, as one is enough for the error.
      if (entry.pattern() == ".*" && entry.type == backend::acl::AceType::self) {
        return CheckResult(shared_from_this(), CheckStatus::error, "'self' is not allowed for '.*'.");
      }
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "No issues found with ACL.");
  }
};

// Shares its display name with RunAsUserCheck but has another id, so the two can be registered and
// cached side by side.
class VozareridConfigRunAsUser : public Check {
 public:
  VozareridConfigRunAsUser()
      : Check(CheckFields{.id = "vozarerid_config:run_as_user", .name = "Run As User", .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // Judges the configured name and does no lookup in the user database, so this check also works
    // for a name the system does not know.
    const std::string user = run_as_user(settings);
    if (user == "root") return CheckResult(shared_from_this(), CheckStatus::error, "The kelmconfd process is run as user root.");
    return CheckResult(shared_from_this(), CheckStatus::ok, fmt::format("No issues found with user '{}'.", user));
  }
};

class LogLevelCheck : public Check {
 public:
  // One class serves several options; the option name is part of the id and keeps their results
  // apart in the cache. The base class is initialised first, so attribute_ is still intact there
  // and is moved only afterwards.
  explicit LogLevelCheck(std::string attribute_)
      : Check(CheckFields{.id = "vozarerid_config:" + attribute_, .name = "Config " + attribute_, .depot_check = true}),
        attribute(std::move(attribute_)) {}
  std::string attribute;
  // Adds the option name to the fields that describe this check beyond those of the base class.
  Map own_fields() const override { return {{"attribute", attribute}}; }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const std::int64_t level = options_of(settings)->get_int(attribute);
    // Shows the level by name: level 7 of "log-level-file" reads 'log-level-file=DEBUG'. A number
    // without a name appears as it is, so 12 reads '...=12'.
    const std::string setting = fmt::format("'{}={}'", attribute, log_level_name(level));
    Map details{{"config", attribute}, {"value", level}};
    // Levels from 8 up, TRACE and SECRET among them, are an error, 7 (DEBUG) is a warning, and 6
    // (INFO) and below are fine. A value beyond the known names also ends up here.
    if (level >= 8) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Log level setting {} is much to high for productive use.", setting), details);
    }
    if (level == 7) {
      return CheckResult(shared_from_this(), CheckStatus::warning,
                         fmt::format("Log level setting {} is to high for productive use.", setting), details);
    }
    return CheckResult(shared_from_this(), CheckStatus::ok,
                       fmt::format("Log level setting {} is suitable for productive use.", setting), details);
  }
};

class VozareridConfigCheck : public Check {
 public:
  // The list of partial checks is fixed, as none of them depends on a configured name; each reads
  // its option when it runs. The three log options get an instance each.
  VozareridConfigCheck()
      : Check(CheckFields{.id = "vozarerid_config",
                          .name = "Vozarerid Config",
                          .depot_check = true,
                          .partial_checks = {std::make_shared<DebugOptionsCheck>(), std::make_shared<ProfilerCheck>(),
                                             std::make_shared<AclSelfForAllCheck>(),
                                             std::make_shared<VozareridConfigRunAsUser>(),
                                             std::make_shared<LogLevelCheck>("log-level-stderr"),
                                             std::make_shared<LogLevelCheck>("log-level-file"),
                                             std::make_shared<LogLevelCheck>("log-level")}}) {}

 protected:
  // Needs no settings, since all the looking is done by the partial checks. This message survives
  // only if none of them has a finding.
  CheckResult check_impl(const CheckSettings&) override {
    return CheckResult(shared_from_this(), CheckStatus::ok, "No issues found in the configuration.");
  }
};

class KelmConfigCheck : public Check {
 public:
  // Not marked for depots. The expected value is a list with the single entry true, because the
  // defaults of a configuration are compared as a whole list; "4.3" is the version reported with a
  // deviation.
  KelmConfigCheck()
      : Check(CheckFields{.id = "kelm_config",
                          .name = "KELM Configuration",
                          .partial_checks = {std::make_shared<KelmConfigValueCheck>(
                              "kelmclientd.global.verify_server_cert", Value(List{Value(true)}), "4.3")}}) {}

 protected:
  CheckResult check_impl(const CheckSettings&) override {
    return CheckResult(shared_from_this(), CheckStatus::ok, "No issues found in the KELM configuration.");
  }
};

class KelmUsersCheck : public Check {
 public:
  KelmUsersCheck() : Check(CheckFields{.id = "kelm_users", .name = "KELM Users", .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // Both names are known only from the configuration, so the partial checks are made during the
    // run and not in the constructor.
    const std::string depot_user = global_of(settings).get_text("depot_user", "username");
    const std::string user = run_as_user(settings);
    // If one account serves both purposes it is checked once: a login shell is accepted and
    // ownership of the home directory is not demanded. Otherwise the depot user should have no
    // login shell, and the daemon's user may have one but must own its home directory.
    if (depot_user == user) {
      add_partial_checks(settings, {std::make_shared<KelmUserCheck>(user, true, false)});
    } else {
      add_partial_checks(settings, {std::make_shared<KelmUserCheck>(depot_user, false, false),
                                    std::make_shared<KelmUserCheck>(user, true, true)});
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "No problems found with KELM users.");
  }
};

// Two services a and b become ['a', 'b'], an empty list becomes [].
std::string quoted_services(const std::vector<utils::NameService>& services) {
  std::vector<std::string> names;
  for (const auto service : services) names.push_back(fmt::format("'{}'", utils::value(service)));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

// The position in the table is the level: 0 is NONE, 5 NOTICE, 9 SECRET.
std::string log_level_name(std::int64_t level) {
  static constexpr std::array<std::string_view, 10> kNames = {"NONE",   "ESSENTIAL", "CRITICAL", "ERROR", "WARNING",
                                                              "NOTICE", "INFO",      "DEBUG",    "TRACE", "SECRET"};
  // Tested before the cast below, which would turn a negative level into a huge index. Levels
  // outside the table come back as their number.
  if (level < 0 || level >= static_cast<std::int64_t>(kNames.size())) return std::to_string(level);
  return std::string(kNames[static_cast<std::size_t>(level)]);
}

// The group is part of the id, so one user can have several of these checks next to each other. It
// is moved into the member only after the base class has used it for id and name.
GroupMembershipCheck::GroupMembershipCheck(const std::string& run_as_user, std::string group_)
    : Check(CheckFields{.id = "run_as_user:group_membership:" + group_,
                        .name = fmt::format("Group membership of user '{}' in group '{}'", run_as_user, group_),
                        .depot_check = true}),
      group(std::move(group_)) {}

CheckResult GroupMembershipCheck::check_impl(const CheckSettings& settings) {
  // Read again from the options and not kept from the constructor, so the lookup follows the
  // current setting while the name of the check stays as it was built.
  const std::string user = run_as_user(settings);
  const SystemUser entry = lookup_user(user);
  // Starts as a success and is changed by whatever is found below; "primary" is present in the
  // details in each case, at first as false.
  CheckResult result(shared_from_this(), CheckStatus::ok, fmt::format("User '{}' is a member of group '{}'", user, group),
                     Map{{"user", user}, {"group", group}, {"primary", false}});
  const auto gid = lookup_group(group);
  // Must end here, as the comparisons below need the group id.
  if (!gid) {
    result.check_status = CheckStatus::error;
    result.message = fmt::format("Group '{}' not found.", group);
    return result;
  }
  // Compares ids, not names. The suffix is added to the success message and vanishes if a later
  // finding replaces the text.
  const bool primary = *gid == entry.gid;
  if (primary) {
    result.details.insert_or_assign("primary", true);
    result.message += " (primary)";
  }
  const auto groups = user_groups(user, entry.gid);
  // The list contains the primary group too, so that membership is never reported as missing. For
  // the file admin group being listed is not enough: if it is not the primary group, the result is
  // a warning. For other groups a secondary membership is fine.
  if (std::find(groups.begin(), groups.end(), *gid) == groups.end()) {
    result.check_status = CheckStatus::error;
    result.message = fmt::format("User '{}' is not a member of group '{}'.", user, group);
  } else if (!primary && group == global_of(settings).get_text("groups", "fileadmingroup")) {
    result.check_status = CheckStatus::warning;
    result.message = fmt::format("Group '{}' is not the primary group of user '{}'.", group, user);
  }
  return result;
}

// The key appears in id and name, so each configuration value has its own cached result. The base
// class uses it before it is moved into the member.
KelmConfigValueCheck::KelmConfigValueCheck(std::string key_, Value default_value_, std::string upgrade_issue_)
    : Check(CheckFields{.id = "kelm_config:" + key_, .name = "Config " + key_}),
      key(std::move(key_)),
      default_value(std::move(default_value_)),
      upgrade_issue(std::move(upgrade_issue_)) {}

CheckResult KelmConfigValueCheck::check_impl(const CheckSettings& settings) {
  if (!settings.backend) throw std::logic_error("No backend for the health checks");
  // Asks the backend in an internal call context and selects the configuration by its id. The
  // answer is turned into a plain value, so the code below needs no object types.
  const Value configs = kelm::objects::to_value(settings.backend().registry().call(
      backend::acl::CallContext::internal(), "config_getObjects", List{List{}}, Map{{"id", key}}));
  // The version is attached to the two findings below but not to the ok result. An empty text
  // means there is no version to report.
  std::optional<std::string> issue;
  if (!upgrade_issue.empty()) issue = upgrade_issue;
  // An unknown key is an error with a null value in the details, in contrast to a changed value,
  // which is a warning.
  if (!configs.is_list() || configs.as_list().empty()) {
    return CheckResult(shared_from_this(), CheckStatus::error, fmt::format("Configuration {} does not exist.", key),
                       Map{{"value", Value()}}, issue);
  }
  const Value& config = configs.as_list().front();
  // The id selects one configuration, so the first entry is the one. If it has no default values,
  // null is compared, which differs from a list and leads to the warning.
  const Value* found = config.is_map() ? config.as_map().find("defaultValues") : nullptr;
  const Value values = found ? *found : Value();
  // Compares the complete value. With a default of [true], a stored [false] gives a warning that
  // shows both, and so would a list with a further entry.
  if (values == default_value) {
    return CheckResult(shared_from_this(), CheckStatus::ok, fmt::format("Configuration {} is set to default.", key),
                       Map{{"value", values}});
  }
  return CheckResult(shared_from_this(), CheckStatus::warning,
                     fmt::format("Configuration {} is set to {} - default is {}.", key, kelm::types::repr(values),
                                 kelm::types::repr(default_value)),
                     Map{{"value", values}}, issue);
}

// Sets the description itself, so it does not fall back to another text. The user name is moved
// last, after id, name and description have been built from it.
KelmUserCheck::KelmUserCheck(std::string user_, bool login_allowed_, bool must_own_home_)
    : Check(CheckFields{.id = "kelm_user:" + user_,
                        .name = "KELM User: " + user_,
                        .description = fmt::format("Check KELM user '{}'.", user_),
                        .depot_check = true}),
      user(std::move(user_)),
      login_allowed(login_allowed_),
      must_own_home(must_own_home_) {}

CheckResult KelmUserCheck::check_impl(const CheckSettings&) {
  CheckResult result(shared_from_this(), CheckStatus::ok,
                     fmt::format("KELM user '{}' does exist and is configured correctly.", user));
  // Status and message are overwritten, not collected: of several findings the last one is
  // reported. The order of the tests below therefore matters; within one entry the login shell
  // warning comes first, so that an error about the home directory can replace it.
  auto finding = [&](CheckStatus status, std::string message) {
    result.check_status = status;
    result.message = std::move(message);
  };
  if (!utils::user_exists(user)) {
    finding(CheckStatus::error, fmt::format("KELM user '{}' does not exist.", user));
    return result;
  }
  // A name can have more than one entry, as several passwd services may know it.
  const std::vector<utils::UserInfo> entries = utils::get_user_passwd_details(user);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const utils::UserInfo& entry = entries[i];
    // A second entry always leads to a finding and ends the loop, so the shell and home directory
    // tests below see the first entry alone. IDs 1000 and 1000 give a warning, 1000 and 1001 an
    // error.
    if (i > 0) {
      const auto previous = entries[i - 1].uid;
      if (previous == entry.uid) {
        finding(CheckStatus::warning,
                fmt::format("KELM user '{}' found multiple times with the same ID: {} == {}", user, previous, entry.uid));
      } else {
        finding(CheckStatus::error,
                fmt::format("KELM user '{}' with different UIDs found: {} != {}", user, previous, entry.uid));
      }
      break;
    }
    result.details = entry.to_map();
    // A user without permission to log in must have exactly one of these shells; any other is
    // reported.
    static constexpr std::array<std::string_view, 3> kNoLogin = {"/bin/false", "/sbin/nologin", "/usr/sbin/nologin"};
    if (!login_allowed && std::find(kNoLogin.begin(), kNoLogin.end(), entry.shell) == kNoLogin.end()) {
      finding(CheckStatus::warning, fmt::format("KELM user '{}' has a login shell configured: {}", user, entry.shell));
    }
    // The keyword struct is needed because a function of the same name hides the type.
    struct ::stat info{};
    if (::stat(entry.home.c_str(), &info) == 0) {
      // The owner is widened to a signed 64-bit number to compare it with the ID of the entry.
      // Ownership matters only where the constructor asked for it.
      if (must_own_home && static_cast<std::int64_t>(info.st_uid) != entry.uid) {
        finding(CheckStatus::error,
                fmt::format("KELM user '{}' has a home directory '{}' not owned by the user (uid: {} != {})", user,
                            entry.home, info.st_uid, entry.uid));
      }
      // Access can be tested only for the account this process runs under; for another user the
      // answer would describe the wrong account.
      if (static_cast<std::int64_t>(::geteuid()) == entry.uid && !has_full_access(entry.home)) {
        finding(CheckStatus::error, fmt::format("KELM user '{}' cannot access its home directory: '{}'", user, entry.home));
      }
    } else {
      finding(CheckStatus::error,
              fmt::format("KELM user '{}' has a non existing home directory configured: '{}'", user, entry.home));
    }
  }
  // The tests below are made only if nothing was found so far. They also read the first entry,
  // which the second condition guarantees.
  if (result.check_status != CheckStatus::ok || entries.empty()) return result;

  const auto services = utils::get_passwd_services();
  // One service that is not local is enough to count as a configured domain.
  const bool domain_configured =
      std::any_of(services.begin(), services.end(), [](auto service) { return !utils::is_local(service); });
  const bool only_local =
      std::all_of(entries.begin(), entries.end(), [](const auto& entry) { return utils::is_local(entry.service); });
  // A warning needs both: a domain service is set up, yet each entry of the user comes from a
  // local service. A user that the domain knows as well is not reported.
  if (domain_configured && only_local) {
    finding(CheckStatus::warning,
            fmt::format("KELM user '{}' (uid: {}) is a local system user (service: '{}'), but found a domain service in "
                        "/etc/nsswitch.conf (passwd services: {}). Please check if this is intended.",
                        user, entries.front().uid, utils::value(entries.front().service), quoted_services(services)));
  }
  const std::string depot_dir = kelm::utils::fixed_path(kDepotDir);
  // Again limited to the account of this process, and a depot directory that does not exist is no
  // finding. This error comes last and so replaces the warning about the domain service.
  if (static_cast<std::int64_t>(::geteuid()) == entries.front().uid && fs::exists(depot_dir) &&
      !has_full_access(depot_dir)) {
    finding(CheckStatus::error,
            fmt::format("KELM user '{}' does not have full access to depot directory '{}'", user, depot_dir));
  }
  return result;
}

// Reads options and global configuration while the check is being built. If either is missing, the
// exception reaches the caller, as no running check is there to turn it into a result.
std::shared_ptr<Check> make_run_as_user_check(const CheckSettings& settings) {
  return std::make_shared<RunAsUserCheck>(run_as_user(settings), global_of(settings).get_text("groups", "fileadmingroup"));
}
std::shared_ptr<Check> make_vozarerid_config_check() { return std::make_shared<VozareridConfigCheck>(); }
std::shared_ptr<Check> make_kelm_config_check() { return std::make_shared<KelmConfigCheck>(); }
std::shared_ptr<Check> make_kelm_users_check() { return std::make_shared<KelmUsersCheck>(); }

// The first check needs the settings of the manager, so these must be complete before
// registration. Which of the three are kept is up to the manager: on a depot server the KELM
// configuration check, which is not marked for depots, drops out.
void register_configuration_checks(CheckManager& manager) {
  manager.register_check(
      {make_run_as_user_check(manager.settings()), make_vozarerid_config_check(), make_kelm_config_check()});
}

void register_user_checks(CheckManager& manager) {
  // On such a system the user check is not even offered to the manager, so the options cannot
  // select it either.
  if (kelm::system::is_ucs()) return;
  manager.register_check({make_kelm_users_check()});
}

}  // namespace vozarerid::check::config_checks
