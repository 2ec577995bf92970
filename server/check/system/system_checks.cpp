/*
 * Builds the four host checks and gathers what they judge. Three of them share one SystemFacts
 * object through a shared pointer and call its functions when they run, so constructing a check
 * reads nothing from the host. The repository check and the choice of distribution ask the
 * platform functions and command-line tools directly instead. Two version tables keyed by
 * distribution id feed the end-of-life and repository checks through one common matching function.
 * The package check compares the versions parsed from a listing page with those the system reports
 * as installed. register_system_checks ties it together by handing checks over the real facts to
 * the manager.
 */
#include "server/check/system/system_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <regex>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/platform.hpp"
#include "common/utils/text.hpp"
#include "common/utils/version.hpp"
#include "server/config/version_text.hpp"
#include "server/utils/disk_files.hpp"
#include "server/utils/http_session.hpp"
#include "server/utils/system_packages.hpp"

namespace vozarerid::check::system_checks {
namespace {

using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& system_log() { return kelm::logging::get_logger("vozarerid.check"); }

// Limit for one run of an external tool, used for the UCS queries and for the repository listing.
constexpr kelm::system::Seconds kToolTimeout{10};
// Decimal gigabytes, the same unit as the kDiskErrorGb and kDiskWarningGb limits, so the two can
// be compared directly.
constexpr double kBytesPerGb = 1'000'000'000.0;

// Pads with zeros to the form of the date tables, so the 5th of June 2026 gives "2026-06-05". The
// casts are needed because the chrono types convert to numbers only explicitly.
std::string date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Reads digits at the fixed positions 0, 5 and 8 and does not look at the separators: "2026-06-10"
// gives 2026, 6 and 10. The text must therefore have four-digit years and two-digit months and
// days, as the rows of linux_distro_eol have; std::stoi throws where no number starts.
std::chrono::sys_days parse_date(std::string_view text) {
  const auto number = [&](std::size_t pos, std::size_t len) { return std::stoi(std::string(text.substr(pos, len))); };
  return std::chrono::year{number(0, 4)} / std::chrono::month{static_cast<unsigned>(number(5, 2))} /
         std::chrono::day{static_cast<unsigned>(number(8, 2))};
}

// The part of a version before its first ".".
std::string major_part(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

// The blank-separated words of a line.
std::vector<std::string> line_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(kelm::utils::kBlanks, pos)) != std::string_view::npos) {
    // The last word has no blank after it; find_first_of then gives npos, and the minimum turns
    // that into the end of the line.
    const std::size_t end = std::min(line.find_first_of(kelm::utils::kBlanks, pos), line.size());
    words.emplace_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A plain, case-sensitive substring search: "KELM" does not count as "kelm".
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The host of an "<scheme>://<host>[:<port>][/<path>]" address.
std::string url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

// Drops the line end that tools print after their answer, so that answers can be joined into one
// version text. A failing command is not handled here; its exception goes on to the caller.
std::string trimmed_output(const std::vector<std::string>& cmd) {
  return std::string(kelm::utils::trim(kelm::system::execute(cmd, {}, kToolTimeout).standard_output));
}

// Finds the end-of-life date in two steps, first the distribution's table and then the row for the
// version. A miss in either step is an error of its own, so a new release of a distribution is
// reported until it gets a row in linux_distro_eol.
class SystemEOLCheck : public Check {
 public:
  explicit SystemEOLCheck(std::shared_ptr<const SystemFacts> facts)
      : Check({.id = "linux_distro_eol",
               .name = "Operating System End Of Life",
               .description = "Checks whether the Linux distribution of the server still receives updates.",
               .documentation = "Compares the end of life of the server's Linux distribution version with today: "
                                "a warning comes 90 days before the end of life, an error after it.",
               .depot_check = true}),
        facts_(std::move(facts)) {}

 protected:
  CheckResult check_impl(const CheckSettings&) override {
    std::string distribution;
    std::string version;
    // UCS has to be asked for first, because its os-release data can name another distribution
    // such as debian, whose table would then be used. The version is put together as in the table
    // keys: "5.0" and "7" give "5.0-7".
    if (kelm::system::is_ucs()) {
      distribution = "UCS";
      version = trimmed_output({"ucr", "get", "version/version"}) + "-" +
                trimmed_output({"ucr", "get", "version/patchlevel"});
    } else {
      distribution = kelm::system::linux_distro_id();
      version = kelm::system::linux_distro_version_id();
      // "9.3" becomes "9". The one-part keys of these two tables would match "9.3" as well, so the
      // cut shows in the messages, which name version 9.
      if (distribution == "rocky" || distribution == "ol") version = major_part(version);
    }
    // Goes into the error results as their upgrade issue; the ok and warning results below leave
    // it out.
    const std::string own_version = config::get_version_string();
    const auto& tables = linux_distro_eol();
    const auto table = tables.find(distribution);
    if (table == tables.end()) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Linux distribution {} is not supported.", distribution), {}, own_version);
    }
    const auto eol = get_matching_version_info(table->second, version);
    if (!eol) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Version {} of distribution {} is not supported.", version, distribution), {},
                         own_version);
    }
    const std::chrono::sys_days end = parse_date(*eol);
    // Negative before the end date, 0 on the day itself and positive after it. The last day
    // therefore still counts as supported, and the error starts one day later.
    const auto days = (facts_->today() - end).count();
    if (days > 0) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Support of version {} of distribution {} ended on {}.", version, distribution,
                                     date_text(end)),
                         {}, own_version);
    }
    // With an end on 2026-06-10, 2026-03-11 gives -91 and is ok, while 2026-03-12 gives -90 and is
    // the first day with a warning.
    return CheckResult(shared_from_this(), days < -90 ? CheckStatus::ok : CheckStatus::warning,
                       fmt::format("Version {} of distribution {} is supported until {}.", version, distribution,
                                   date_text(end)));
  }

 private:
  std::shared_ptr<const SystemFacts> facts_;
};

// Judges no figures itself: it makes one DiskCheck per mount point and attaches them as partial
// checks, whose results decide the outcome when the check is run.
class DiskUsageCheck : public Check {
 public:
  explicit DiskUsageCheck(std::shared_ptr<const SystemFacts> facts)
      : Check({.id = "disk_usage",
               .name = "Disk usage",
               .description = "Checks the free space on the file systems that hold the product's data.",
               .documentation = "Checks the free space on \"/\", \"/tmp\", the file systems below \"/var/lib/kelm/\" "
                                "and the deepest of \"/var/lib/kelm\", \"/var/lib\" and \"/var\" that is one: "
                                "a warning below 15 GB free, an error below 7.5 GB.",
               .depot_check = true}),
        facts_(std::move(facts)) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // The mount points are asked for anew each time, so a file system mounted later gets its check
    // in the next run. The disk checks share the facts of this check.
    std::vector<std::shared_ptr<Check>> disks;
    for (const std::string& mountpoint : facts_->mountpoints()) {
      disks.push_back(std::make_shared<DiskCheck>(mountpoint, facts_));
    }
    add_partial_checks(settings, disks);
    // The check's own result, which stands as it is when there are no mount points.
    return CheckResult(shared_from_this(), CheckStatus::ok, "Sufficient free space on all file systems.");
  }

 private:
  std::shared_ptr<const SystemFacts> facts_;
};

// Works without SystemFacts, so a different system can be simulated only at the level of the
// platform data and the tools' output.
class SystemRepositoriesCheck : public Check {
 public:
  SystemRepositoriesCheck()
      : Check({.id = "system_repositories",
               .name = "System repositories",
               .description = "Checks that the configured package repositories of the product match the distribution.",
               .documentation = "Reads the configured package repositories (apt-cache policy, yum repolist or "
                                "zypper repos) and checks that those of the product are built for the server's "
                                "distribution and version.",
               .depot_check = true}) {}

 protected:
  // Picks the tool by distribution, then goes through its output line by line. One product line
  // with the expected directory name settles the check as ok; product lines without it leave an
  // error; no product line at all leaves the initial ok.
  CheckResult check_impl(const CheckSettings&) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "No issues found with the system repositories.");
    const std::string distribution = kelm::system::linux_distro_id();
    std::string version = kelm::system::linux_distro_version_id();
    std::vector<std::string> cmd;
    // The value set here is not used as a choice: each branch that goes on assigns the tool, and
    // the last one returns.
    enum class Tool { apt, yum, zypper } tool{};
    if (distribution == "debian" || distribution == "ubuntu") {
      cmd = {"apt-cache", "policy"};
      tool = Tool::apt;
    } else if (distribution == "almalinux" || distribution == "centos" || distribution == "rocky" ||
               distribution == "rhel" || distribution == "ol") {
      // The shortened version is used for the table lookup and also appears in the error message.
      if (distribution == "rocky" || distribution == "ol") version = major_part(version);
      cmd = {"yum", "repolist"};
      tool = Tool::yum;
    } else if (distribution == "opensuse-leap" || distribution == "sles") {
      // With -E zypper lists enabled repositories only, so a disabled one cannot cause a mismatch.
      cmd = {"zypper", "repos", "-E"};
      tool = Tool::zypper;
    } else {
      result.check_status = CheckStatus::error;
      result.message = "Could not determine system distribution.";
      return result;
    }
    std::string output;
    try {
      output = kelm::system::execute(cmd, {}, kToolTimeout, std::nullopt, {}, kelm::logging::DEBUG).standard_output;
    } catch (const kelm::system::SystemError& failure) {
      // Without the tool's output nothing can be said about the repositories, so this is a warning
      // with the reason and not an error.
      result.check_status = CheckStatus::warning;
      result.message = fmt::format("Could not check system repositories: {}", failure.what());
      return result;
    }
    system_log().debug("{}", output);
    // Stays without a directory when the distribution has no table, as for rhel, or the version
    // has no row. Every product line then counts as a mismatch, while a system without product
    // lines still gets ok.
    const auto repo_names = linux_distro_repo_names().find(distribution);
    const std::optional<std::string> directory =
        repo_names == linux_distro_repo_names().end() ? std::nullopt
                                                      : get_matching_version_info(repo_names->second, version);
    for (std::string_view line : kelm::utils::split_lines(output)) {
      // apt prints full addresses, so its lines are recognised by the publishing hosts; this also
      // skips its "release" lines, which carry no address. For the other tools a lower-case "kelm"
      // anywhere in the line is enough.
      const bool taken = tool == Tool::apt ? std::any_of(std::begin(kRepositoryHosts), std::end(kRepositoryHosts),
                                                         [&](std::string_view host) { return has(line, host); })
                                           : has(line, "kelm");
      if (!taken) continue;
      // One fitting repository is enough, even after an unfitting one: with lines for Debian_11
      // and Debian_12 on Debian 12, the first sets an error and the second replaces it here.
      // Status and message both have to be set back for that.
      if (directory && has(line, *directory)) {
        result.check_status = CheckStatus::ok;
        result.message = "No issues found with the system repositories.";
        return result;
      }
      std::string repository;
      if (tool == Tool::apt) {
        const std::vector<std::string> words = line_words(line);
        repository = words.size() > 1 ? words[1] : std::string(line);
      } else if (tool == Tool::yum) {
        repository = std::string(line);
      } else {
        // Columns are separated by "|", and the third holds the repository name: "1 | kelm | KELM
        // stable | ..." gives "KELM stable".
        const std::vector<std::string> fields = kelm::utils::split(line, '|');
        repository = fields.size() > 2 ? std::string(kelm::utils::trim(fields[2])) : std::string(line);
      }
      // Does not return yet, because a later line may still fit. With several mismatches and no
      // fit, the message names the last one.
      result.check_status = CheckStatus::error;
      result.message = fmt::format("System and KELM repositories are incompatible. System '{} {}' using repository: {}",
                                   distribution, version, repository);
    }
    return result;
  }
};

// Compares two maps by package name, the offered and the installed versions, and makes one partial
// result per offered package. An empty offer, as after a failed download, leads to no partial
// results and an ok result.
class SystemPackagesCheck : public Check {
 public:
  explicit SystemPackagesCheck(std::shared_ptr<const SystemFacts> facts)
      : Check({.id = "system_packages",
               .name = "System packages",
               .description = "Checks that the product's server packages are installed and up to date.",
               .documentation = "Compares the installed versions of the packages vozarerid, kelm-utils and "
                                "kelmpxeconfd with those of the stable repository: an older version gives a "
                                "warning, a missing package an error.",
               .depot_check = true}),
        facts_(std::move(facts)) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "All packages are up to date.");
    // A missing callback counts as control enabled, so a missing kelmpxeconfd is then an error.
    const bool pxe_control = !settings.pxe_control || settings.pxe_control();
    // Fetched once and used for the whole check, so that the names asked for and the versions
    // compared come from the same answer.
    const auto offered = facts_->repo_versions();
    std::vector<std::string> names;
    for (const auto& [name, version] : offered) names.push_back(name);
    std::map<std::string, std::string> installed;
    try {
      installed = utils::get_installed_packages(names);
    } catch (const kelm::system::SystemError& failure) {
      system_log().error("Could not get package versions from system: {}", failure.what());
      result.check_status = CheckStatus::error;
      result.message = fmt::format("Could not get package versions from system: {}", failure.what());
      return result;
    }
    // Printing the pairs of the map relies on fmt/ranges.h.
    system_log().info("Installed packages: {}", fmt::join(installed, ", "));
    std::int64_t not_installed = 0;
    std::int64_t outdated = 0;
    // In the order of the checked packages, which the offered map holds.
    for (std::string_view package_view : kCheckSystemPackages) {
      const std::string package(package_view);
      const auto entry = offered.find(package);
      if (entry == offered.end()) continue;
      const std::string available = entry->second.value_or("0");
      const auto version = installed.find(package);
      Map details{{"package", package},
                  {"available_version", entry->second ? Value(*entry->second) : Value()},
                  {"version", version != installed.end() ? Value(version->second) : Value()},
                  {"outdated", false}};
      CheckResult partial(shared_from_this(), CheckStatus::ok, {}, {});
      if (version == installed.end()) {
        // Counted before the PXE exception below, so the summary can speak of a missing package
        // while the status stays ok.
        ++not_installed;
        if (package == "kelmpxeconfd" && !pxe_control) {
          partial.message =
              fmt::format("Package '{}' is not installed and kelmpxeconfd control is disabled.", package);
        } else {
          partial.check_status = CheckStatus::error;
          partial.message = fmt::format("Package '{}' is not installed.", package);
          partial.upgrade_issue = config::get_version_string();
        }
      } else if (kelm::utils::compare_versions(available, ">", version->second)) {
        ++outdated;
        partial.check_status = CheckStatus::warning;
        partial.message = fmt::format("Package '{}' is out of date. Installed version '{}' < available version '{}'",
                                      package, version->second, available);
        details["outdated"] = true;
      } else {
        partial.message = fmt::format("Package '{}' is up to date. Installed version: '{}'", package, version->second);
      }
      partial.details = std::move(details);
      // The first missing package that is an error passes its upgrade issue to the whole result.
      // This has to happen before the next line moves the partial result away.
      if (partial.upgrade_issue && !result.upgrade_issue) result.upgrade_issue = partial.upgrade_issue;
      result.add_partial_result(std::move(partial));
    }
    // Counts the packages that were compared, which may be fewer than kCheckSystemPackages when
    // the offer lacks some.
    const auto checked = static_cast<std::int64_t>(result.partial_results.size());
    result.details = Map{{"packages", checked}, {"not_installed", not_installed}, {"outdated", outdated}};
    // Depends on the counts and not on the status, and comes after the loop so that this summary
    // is the final message.
    if (not_installed > 0 || outdated > 0) {
      result.message = fmt::format("Out of {} packages checked, {} are not installed and {} are out of date.", checked,
                                   not_installed, outdated);
    }
    return result;
  }

 private:
  std::shared_ptr<const SystemFacts> facts_;
};

}  // namespace

// Built at the first call and kept until the program ends, so callers may hold references and
// iterators into it. The keys are the ids that the platform reports, apart from "UCS", which
// SystemEOLCheck sets itself. The dates are read by position in parse_date, so new rows must keep
// their exact width.
const std::map<std::string, VersionTable, std::less<>>& linux_distro_eol() {
  static const std::map<std::string, VersionTable, std::less<>> table{
      {"ubuntu", {{"18.04", "2023-04-01"}, {"20.04", "2025-04-01"}, {"22.04", "2027-04-01"}, {"24.04", "2029-06-01"}}},
      {"debian",
       {{"9", "2021-05-01"}, {"10", "2022-08-01"}, {"11", "2024-07-01"}, {"12", "2026-06-10"}, {"13", "2028-09-09"}}},
      {"rhel", {{"7", "2029-05-01"}, {"8", "2030-06-01"}, {"9", "2032-06-01"}}},
      {"opensuse-leap",
       {{"15.3", "2022-12-31"}, {"15.4", "2023-11-01"}, {"15.5", "2024-11-01"}, {"15.6", "2025-11-01"}}},
      {"almalinux", {{"8", "2024-05-01"}, {"9", "2027-05-31"}}},
      {"centos", {{"7", "2024-05-01"}, {"8", "2021-12-31"}}},
      {"rocky", {{"8", "2024-05-01"}, {"9", "2027-05-31"}}},
      {"ol", {{"7", "2024-12-01"}, {"8", "2029-06-01"}, {"9", "2032-06-01"}}},
      {"UCS",
       {{"4.4-9", "2024-12-31"},
        {"5.0-6", "2024-06-06"},
        {"5.0-7", "2024-09-03"},
        {"5.0-8", "2025-12-17"},
        {"5.0-9", "2025-12-31"}}},
  };
  return table;
}

// The values are searched as substrings of the tools' output, so they must be spelled exactly as
// in the repository addresses or names. A distribution without a table here has no expected
// directory.
const std::map<std::string, VersionTable, std::less<>>& linux_distro_repo_names() {
  static const std::map<std::string, VersionTable, std::less<>> table{
      {"debian",
       {{"9", "Debian_9.0"}, {"10", "Debian_10"}, {"11", "Debian_11"}, {"12", "Debian_12"}, {"13", "Debian_13"}}},
      {"ubuntu",
       {{"18.04", "Ubuntu_18.04"}, {"20.04", "Ubuntu_20.04"}, {"22.04", "Ubuntu_22.04"}, {"24.04", "Ubuntu_24.04"}}},
      {"opensuse-leap",
       {{"15.3", "openSUSE_Leap_15.3"},
        {"15.4", "openSUSE_Leap_15.4"},
        {"15.5", "openSUSE_Leap_15.5"},
        {"15.6", "openSUSE_Leap_15.6"}}},
      {"almalinux", {{"8", "AlmaLinux_8"}, {"9", "AlmaLinux_9"}}},
      {"centos", {{"7", "CentOS_7"}, {"8", "CentOS_8"}}},
      {"rocky", {{"8", "RockyLinux_8"}, {"9", "RockyLinux_9"}}},
      {"ol", {{"7", "OracleLinux_7"}, {"8", "OracleLinux_8"}, {"9", "OracleLinux_9"}}},
  };
  return table;
}

std::optional<std::string> get_matching_version_info(const VersionTable& version_info, std::string_view version) {
  // Keeps the accesses to the first parts below to texts that are not empty.
  if (version_info.empty() || version.empty()) return std::nullopt;
  // Only the dot separates, so "5.0-7" becomes "5" and "0-7", and the patch level takes part in
  // the comparison of second parts. Third parts are not compared.
  const std::vector<std::string> parts = kelm::utils::split(version, '.');
  for (const auto& [key, value] : version_info) {
    const std::vector<std::string> key_parts = kelm::utils::split(key, '.');
    if (key_parts[0] != parts[0]) continue;
    // A second part missing on either side does not count as a difference: "12.5" fits the key
    // "12", and "22" fits "22.04". Since the first fit is returned, the order of the rows decides
    // for such short versions.
    if (key_parts.size() > 1 && parts.size() > 1 && key_parts[1] != parts[1]) continue;
    return value;
  }
  return std::nullopt;
}

std::map<std::string, std::optional<std::string>> parse_repo_versions(std::string_view page) {
  std::map<std::string, std::optional<std::string>> versions;
  // The match results point into this string, so it has to be a named std::string that outlives
  // them and not a temporary.
  const std::string text(page);
  for (std::string_view package : kCheckSystemPackages) {
    // The dots of ".tar.gz" stand unescaped: they match any character.
    const std::regex pattern(std::string(package) + "_(.+?).tar.gz");
    std::smatch match;
    std::optional<std::string> version;
    // Takes the leftmost match, which is the first listed file and not necessarily the highest
    // version. The lazy group ends at the nearest suffix, so two files on one line do not run
    // together.
    if (std::regex_search(text, match, pattern)) {
      version = match[1].str();
      system_log().debug("Available version for {}: {}", package, *version);
    }
    // Entered even without a version. A page that was read thus gives an entry for each checked
    // package, which tells it apart from the empty map of a failed download.
    versions.emplace(package, std::move(version));
  }
  return versions;
}

std::map<std::string, std::optional<std::string>> get_repo_versions(const std::string& url, const std::string& ca_file) {
  // Declared outside the try block because the status and body are still needed after it.
  kelm::client::HttpAnswer answer;
  try {
    const std::string host = url_host(url);
    kelm::client::HttpRequest request;
    request.url = url;
    // Connecting and reading have separate limits, so a slow download may take longer than 10
    // seconds in total.
    request.connect_timeout = 10.0;
    request.read_timeout = 10.0;
    answer = utils::make_requests_session(host, ca_file).perform(std::move(request));
  } catch (const std::exception& failure) {
    system_log().error("Could not get package versions from repository: {}", failure.what());
    return {};
  }
  // An HTTP error arrives as a normal answer and not as an exception, so it needs its own test.
  // Its page must not be parsed, or the packages would seem to be listed without versions.
  if (answer.status >= 400) {
    system_log().error("Could not get package versions from repository: {} - {}", answer.status, answer.body);
    return {};
  }
  return parse_repo_versions(answer.body);
}

// The functions do their reading when called, not here. The listing function is wrapped in a
// lambda because its default arguments would be lost in a direct conversion to std::function.
SystemFacts system_facts() {
  return SystemFacts{
      .today = [] { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); },
      .repo_versions = [] { return get_repo_versions(); },
      .mountpoints = [] { return utils::get_disk_mountpoints(); },
      .disk_space =
          [](const std::string& mountpoint) {
            const utils::DiskUsage usage = utils::get_disk_usage(mountpoint);
            return DiskSpace{.total = usage.capacity, .used = usage.used, .free = usage.available};
          },
  };
}

// The base class is initialised before the members, so the id and name are made from the parameter
// while it still holds its text; it is moved into the member afterwards.
DiskCheck::DiskCheck(std::string mountpoint_, std::shared_ptr<const SystemFacts> facts)
    : Check({.id = "disk_usage:" + mountpoint_,
             .name = fmt::format("Disk usage on filesystem '{}'", mountpoint_),
             .depot_check = true}),
      mountpoint(std::move(mountpoint_)),
      facts_(std::move(facts)) {}

CheckResult DiskCheck::check_impl(const CheckSettings&) {
  const DiskSpace space = facts_->disk_space(mountpoint);
  const double free_gb = static_cast<double>(space.free) / kBytesPerGb;
  // A file system that reports a size of 0 shows 0 % instead of dividing by zero. The percentage
  // is for the message; the status depends on the free gigabytes alone.
  const double percent = space.total == 0 ? 0.0 : static_cast<double>(space.free) * 100.0 / static_cast<double>(space.total);
  // Both limits are exclusive: exactly 7.5 GB is a warning and exactly 15 GB is ok. The unrounded
  // value is compared, so one byte below 15 GB prints as 15.00 GB and still warns.
  const CheckStatus status = free_gb < kDiskErrorGb     ? CheckStatus::error
                             : free_gb < kDiskWarningGb ? CheckStatus::warning
                                                        : CheckStatus::ok;
  return CheckResult(shared_from_this(), status,
                     fmt::format("{} free space of {:.2f} GB ({:.2f} %) on '{}'",
                                 status == CheckStatus::ok ? "Sufficient" : "Insufficient", free_gb, percent, mountpoint),
                     Map{{"mountpoint", mountpoint},
                         {"total", static_cast<std::int64_t>(space.total)},
                         {"used", static_cast<std::int64_t>(space.used)},
                         {"free", static_cast<std::int64_t>(space.free)}});
}

// Makes new check objects on each call; those that need facts share the one object passed in.
std::vector<std::shared_ptr<Check>> make_system_checks(std::shared_ptr<const SystemFacts> facts) {
  return {std::make_shared<SystemEOLCheck>(facts), std::make_shared<DiskUsageCheck>(facts),
          std::make_shared<SystemRepositoriesCheck>(), std::make_shared<SystemPackagesCheck>(facts)};
}

// Connects the checks to the running system. The facts object lives as long as one of the checks
// holds it.
void register_system_checks(CheckManager& manager) {
  manager.register_check(make_system_checks(std::make_shared<const SystemFacts>(system_facts())));
}

}  // namespace vozarerid::check::system_checks
