/*
 * Keeps the checks of a process in registration order, runs them under a Redis lock and decides
 * which hosts are currently to be reported on. Two ordered lists share one recursive mutex: one
 * takes every check offered, the other those that pass the server role and the two selection
 * options. A run takes the Redis lock, lets the groups fill both lists, then works through a copy
 * of the second. The host selection does not touch the registry: it reads config values through
 * the backend and compares parsed downtimes with a point in time.
 */
#include "server/check/check_manager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::check {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The test captures log lines by this logger name, so both have to change together.
kelm::logging::KELMLogger& manager_log() { return kelm::logging::get_logger("vozarerid.check"); }

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The first value of a config's list, as text; none when absent, empty or "None".
std::optional<std::string> first_text(const Map& configs, std::string_view config_id) {
  const Value* values = configs.find(config_id);
  // A value that is no list counts as absent too, and the caller falls back to its default without
  // a warning.
  if (values == nullptr || !values->is_list() || values->as_list().empty()) return std::nullopt;
  const Value& first = values->as_list().front();
  if (first.is_null()) return std::nullopt;
  std::string text = first.is_string() ? first.as_string() : kelm::types::to_text(first);
  if (text.empty() || text == "None") return std::nullopt;
  return text;
}

// Reads exactly `count` decimal digits, with no sign or blanks. On false, `out` may hold part of
// the number and must not be used. The bounds test lets the date parser ask for fields beyond the
// end of a short text.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // Without the cast, bytes of non-ASCII text could be negative char values, for which isdigit
    // is undefined.
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Keeps `index` mapping each id to its position in `checks`. Putting a, b and then a again leaves
// the order a, b, with the new a at position 0.
void CheckManager::Ordered::put(const std::shared_ptr<Check>& check) {
  if (auto it = index.find(check->id); it != index.end()) {
    checks[it->second] = check;
    return;
  }
  // The size before push_back is the position the new check gets; in the reverse order the entry
  // would point one too far.
  index.emplace(check->id, checks.size());
  checks.push_back(check);
}

// The groups are copied, so the array behind the span is not needed afterwards. The flags take
// their number from `groups_`, which must therefore stay declared before `groups_registered_`.
CheckManager::CheckManager(CheckSettings settings, std::span<const CheckGroup> groups)
    : settings_(std::move(settings)), groups_(groups.begin(), groups.end()), groups_registered_(groups_.size(), false) {}

void CheckManager::register_check(const std::vector<std::shared_ptr<Check>>& checks) {
  std::lock_guard lock(mutex_);
  for (const auto& check : checks) {
    // Comes before the filters, so that possible_checks() also lists what this server does not
    // run.
    possible_.put(check);
    if (settings_.server_role == "depotserver" && !check->depot_check) continue;
    if (!settings_.checks.empty() && !listed(settings_.checks, check->id)) continue;
    // Both options apply together: an id named in checks and in skip-checks is left out.
    if (!settings_.skip_checks.empty() && listed(settings_.skip_checks, check->id)) continue;
    registered_.put(check);
  }
}

void CheckManager::register_checks() {
  // Stays locked while a group calls back into register_check(), which locks again on the same
  // thread; this is why the mutex is recursive.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (groups_registered_[i]) continue;
    // Set before the call, so a group that itself calls register_checks() is not entered twice. A
    // group whose function throws counts as registered as well.
    groups_registered_[i] = true;
    if (groups_[i].register_checks != nullptr) groups_[i].register_checks(*this);
  }
}

std::vector<std::shared_ptr<Check>> CheckManager::checks() const {
  std::lock_guard lock(mutex_);
  return registered_.checks;
}

std::vector<std::string> CheckManager::check_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& check : registered_.checks) ids.push_back(check->id);
  return ids;
}

std::vector<std::shared_ptr<Check>> CheckManager::possible_checks() const {
  std::lock_guard lock(mutex_);
  return possible_.checks;
}

bool CheckManager::is_registered(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return registered_.index.contains(id);
}

std::shared_ptr<Check> CheckManager::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = registered_.index.find(id);
  if (it == registered_.index.end()) throw kelm::exceptions::KeyError(fmt::format("'{}'", id));
  return registered_.checks[it->second];
}

void CheckManager::remove_check(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (id == "all") {
    // The possible checks and the group flags stay, so a later register_checks() does not run the
    // same groups again to refill the list.
    registered_ = {};
    return;
  }
  const auto it = registered_.index.find(id);
  if (it == registered_.index.end()) return;
  registered_.checks.erase(registered_.checks.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing shifts the later checks: of a, b, c without b, c moves from position 2 to 1. The index
  // is rebuilt to match.
  registered_.index.clear();
  for (std::size_t i = 0; i < registered_.checks.size(); ++i) registered_.index.emplace(registered_.checks[i]->id, i);
}

void CheckManager::health_check(bool clear_cache, const ResultCallback& on_result) {
  redis::RedisLock lock(settings_.redis, "check-cache", kCheckCacheLockAcquireTimeout, kCheckCacheLockTimeout);
  register_checks();
  // A copy, so the mutex is free while checks run and a registry change made from `on_result` does
  // not disturb the loop.
  const std::vector<std::shared_ptr<Check>> registered = checks();
  if (registered.empty()) {
    manager_log().error("No valid checks selected. Please check your configuration.");
    return;
  }
  for (const auto& check : registered) {
    manager_log().info("Run check '{}'", check->id);
    on_result(check->run(settings_, clear_cache));
  }
}

// Moves `at` through the date, an optional time and an optional zone; whatever is left over makes
// the text invalid. A time needs its minutes, so "2030-01-01T12" is refused, while seconds may be
// missing.
std::optional<std::time_t> parse_iso_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test has to precede the direct reads of text[4] and text[7].
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  std::optional<long> offset;  // seconds east of UTC
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute)) {
      return std::nullopt;
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        // The fraction is skipped, not rounded: "12:00:00.9" counts as 12:00:00. A separator
        // without digits after it is refused.
        const std::size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
        if (at == start) return std::nullopt;
      }
    }
    if (at < text.size()) {
      if (text[at] == 'Z' && at + 1 == text.size()) {
        offset = 0;
      } else if (text[at] == '+' || text[at] == '-') {
        int zone_hours = 0, zone_minutes = 0;
        const std::size_t rest = text.size() - at - 1;
        if (!digits(text, at + 1, 2, zone_hours)) return std::nullopt;
        // `rest` counts the characters after the sign: 5 for "+05:30", 4 for "+0530", 2 for "+05".
        // The empty branches only keep the minutes that digits() has stored.
        if (rest == 5 && text[at + 3] == ':' && digits(text, at + 4, 2, zone_minutes)) {
        } else if (rest == 4 && digits(text, at + 3, 2, zone_minutes)) {
        } else if (rest != 2) {
          return std::nullopt;
        }
        offset = (text[at] == '-' ? -1L : 1L) * (zone_hours * 3600L + zone_minutes * 60L);
      } else {
        return std::nullopt;
      }
    }
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Checked here because timegm and mktime normalise instead of failing: 2025-02-30 would silently
  // become 2 March. The month is tested before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The fields are read as UTC and the offset taken off: 05:30 at +05:30 (19800 s) gives 00:00
  // UTC.
  if (offset) return ::timegm(&tm) - *offset;
  // Lets mktime find out whether daylight saving time applies at that local time.
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return local;
}

backend::rpc::BackendProtocol& check_backend(const CheckSettings& settings) {
  if (!settings.backend) throw std::logic_error("No backend for the health checks");
  return settings.backend();
}

Value call_backend(const CheckSettings& settings, std::string_view method, List args, Map kwargs) {
  return kelm::objects::to_value(check_backend(settings).registry().call(backend::acl::CallContext::internal(), method,
                                                                          std::move(args), std::move(kwargs)));
}

std::set<std::string> get_enabled_hosts(const CheckSettings& settings,
                                        const std::optional<std::vector<std::string>>& host_ids,
                                        std::optional<std::time_t> now) {
  constexpr std::string_view kEnabled = "kelm.check.enabled";
  constexpr std::string_view kDowntimeStart = "kelm.check.downtime.start";
  constexpr std::string_view kDowntimeEnd = "kelm.check.downtime.end";
  // 2024-01-01 00:00:00 UTC.
  constexpr std::time_t kDefaultDowntimeStart = 1704067200;
  if (!settings.backend) throw std::logic_error("No backend for the health checks");
  List object_ids;
  // An empty `host_ids` sends the same empty list as an absent one, so it does not mean "no
  // hosts".
  if (host_ids) object_ids.assign(host_ids->begin(), host_ids->end());
  const Value values = kelm::objects::to_value(settings.backend().registry().call(
      backend::acl::CallContext::internal(), "configState_getValues",
      List{List{Value(kEnabled), Value(kDowntimeStart), Value(kDowntimeEnd)}, Value(std::move(object_ids)),
           Value(true)}));
  const std::time_t current =
      now.value_or(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  std::set<std::string> enabled;
  if (!values.is_map()) return enabled;
  for (const auto& [host, configs_value] : values.as_map()) {
    const Map configs = configs_value.is_map() ? configs_value.as_map() : Map{};
    bool in_downtime = false;
    // Without an end there is no downtime, and a start alone is not even parsed.
    if (const auto end_text = first_text(configs, kDowntimeEnd)) {
      const auto end = parse_iso_time(*end_text);
      if (!end) {
        manager_log().warning("Invalid downtime end time for host {}: {}", host, *end_text);
      } else {
        // An unreadable start is logged and keeps this default, so the downtime still applies; an
        // unreadable end cancels it.
        std::time_t start = kDefaultDowntimeStart;
        if (const auto start_text = first_text(configs, kDowntimeStart)) {
          if (const auto parsed = parse_iso_time(*start_text)) {
            start = *parsed;
          } else {
            manager_log().warning("Invalid downtime start time for host {}: {}", host, *start_text);
          }
        }
        // Both bounds are exclusive: at the very second of the end the host is reported again.
        in_downtime = start < current && current < *end;
      }
    }
    if (in_downtime) continue;
    const Value* flag = configs.find(kEnabled);
    // A missing flag or an empty list counts as enabled; only a first value that is not truthy
    // switches the host off.
    const bool on = flag == nullptr || !flag->is_list() || flag->as_list().empty() || flag->as_list().front().truthy();
    if (on) enabled.insert(host);
  }
  return enabled;
}

}  // namespace vozarerid::check
