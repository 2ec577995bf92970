/*
 * Runs health checks, caches their results in Redis and renders them for monitoring systems.
 * Check::run looks for a cached result first; without one it calls check(), which turns exceptions
 * into error results, then runs the partial checks the same way and folds their results into its
 * own before storing it. Results travel through the cache as maps, written by to_map and rebuilt
 * by from_map. The number behind a CheckStatus serves as severity, return code and table index
 * throughout, so its order matters everywhere here.
 */
#include "server/check/check.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"
#include "common/utils/version.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/keys.hpp"

namespace vozarerid::check {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& check_log() { return kelm::logging::get_logger("vozarerid.check"); }

// In seconds, as the EX option of SET takes it: 24 hours. Stands in for an expiration of 0 in the
// Check constructor and for one of 0 or less when a result is stored.
constexpr std::int64_t kDefaultCacheExpiration = 86400;
// A clear of the cache is no reason to wait long for Redis: it gives up, with a warning, after this.
constexpr double kCacheClearRedisWait = 5.0;

// Gives a pointer into the map, or null if the key is missing. It must not outlive the map, so do
// not call this on a temporary.
const Value* field(const Map& map, std::string_view key) { return map.find(key); }

// A missing key and a value of another type both give the empty string, so readers of cached maps
// need no checks of their own.
std::string text_field(const Map& map, std::string_view key) {
  const Value* value = field(map, key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

// These words are also what a cached result holds, and parse_check_status reads them back; change
// both together. The return after the switch is reached just for a number outside the enumerators.
std::string_view status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::ok:
      return "ok";
    case CheckStatus::warning:
      return "warning";
    case CheckStatus::error:
      return "error";
  }
  return "error";
}

// The match is exact, lower case included. Empty text throws as well, which is what
// CheckResult::from_map runs into when a map has no "check_status".
CheckStatus parse_check_status(std::string_view text) {
  if (text == "ok") return CheckStatus::ok;
  if (text == "warning") return CheckStatus::warning;
  if (text == "error") return CheckStatus::error;
  throw kelm::exceptions::ValueError(fmt::format("Unknown CheckStatus: {}", text));
}

// The tables below and the counters in get_json_result are indexed with this number, so ok,
// warning and error must stay 0, 1 and 2, and a new status needs an entry in each of them.
int return_code(CheckStatus status) { return static_cast<int>(status); }

std::string_view checkmk_status(CheckStatus status) {
  static constexpr std::string_view kTexts[] = {"0", "1", "2"};
  return kTexts[return_code(status)];
}

// Nagios calls the error state CRITICAL; to_zabbix uses the same words.
std::string_view nagios_status(CheckStatus status) {
  static constexpr std::string_view kTexts[] = {"OK", "WARNING", "CRITICAL"};
  return kTexts[return_code(status)];
}

std::string_view status_upper(CheckStatus status) {
  static constexpr std::string_view kTexts[] = {"OK", "WARNING", "ERROR"};
  return kTexts[return_code(status)];
}

// Relies on the numbers rising with severity: worst(warning, error) compares 1 with 2 and gives
// error.
CheckStatus worst(CheckStatus a, CheckStatus b) { return return_code(a) >= return_code(b) ? a : b; }

// --- Check ---

Check::Check(Plain, CheckFields fields)
    : id(std::move(fields.id)),
      name(std::move(fields.name)),
      description(std::move(fields.description)),
      documentation(std::move(fields.documentation)),
      depot_check(fields.depot_check),
      cache_expiration(fields.cache_expiration),
      partial_checks(std::move(fields.partial_checks)) {}

// The order of the defaults counts: with just an id of "redis" the name becomes "redis" first and
// the description then takes it from the name. An expiration of 0 means "not set" and becomes
// 86400.
Check::Check(CheckFields fields) : Check(Plain{}, std::move(fields)) {
  if (id.empty()) throw kelm::exceptions::ValueError("Check id must be set");
  if (name.empty()) name = id;
  if (description.empty()) description = name;
  description = kelm::utils::dedent(description);
  documentation = kelm::utils::dedent(documentation);
  if (cache_expiration == 0) cache_expiration = kDefaultCacheExpiration;
}

// Rebuilds a check as a plain Check, whatever class it had when to_map wrote it, so extra fields
// of a subclass are not read. A field that is missing or of the wrong type keeps the default of
// CheckFields.
std::shared_ptr<Check> Check::from_map(const Map& fields) {
  CheckFields values{.id = text_field(fields, "id"),
                     .name = text_field(fields, "name"),
                     .description = text_field(fields, "description"),
                     .documentation = text_field(fields, "documentation")};
  if (const Value* depot = field(fields, "depot_check"); depot != nullptr && depot->is_bool()) {
    values.depot_check = depot->as_bool();
  }
  if (const Value* expiration = field(fields, "cache_expiration"); expiration != nullptr && expiration->is_int()) {
    values.cache_expiration = expiration->as_int();
  }
  if (const Value* partials = field(fields, "partial_checks"); partials != nullptr && partials->is_list()) {
    for (const Value& partial : partials->as_list()) {
      // Partial checks are rebuilt recursively; list entries that are not maps are passed over.
      if (partial.is_map()) values.partial_checks.push_back(from_map(partial.as_map()));
    }
  }
  // The Plain constructor skips the id test and the defaults, so the fields come back as they were
  // stored and an empty map gives a check with an empty id instead of an exception.
  return std::shared_ptr<Check>(new Check(Plain{}, std::move(values)));
}

Map Check::to_map() const {
  List partials;
  partials.reserve(partial_checks.size());
  for (const auto& partial : partial_checks) partials.emplace_back(partial->to_map());
  Map map{{"id", id},
          {"name", name},
          {"description", description},
          {"documentation", documentation},
          {"depot_check", depot_check},
          {"cache_expiration", cache_expiration},
          {"partial_checks", std::move(partials)}};
  // Comes last, so that a subclass can replace one of the common fields as well as add its own.
  for (auto& [key, value] : own_fields()) map.insert_or_assign(key, value);
  return map;
}

bool Check::equals(const Check& other) const {
  // A check rebuilt from the cache is a plain Check without its subclass fields, so against one of
  // those the id alone decides. Two checks of real subclasses must agree in type and in all fields
  // of their maps.
  if (typeid(*this) == typeid(Check) || typeid(other) == typeid(Check)) return id == other.id;
  return typeid(*this) == typeid(other) && to_map() == other.to_map();
}

CheckResult Check::check_impl(const CheckSettings&) {
  // shared_from_this() needs the check to be held by a shared_ptr; for one on the stack it throws
  // std::bad_weak_ptr.
  return CheckResult(shared_from_this(), CheckStatus::error, "No check function defined");
}

// Turns a failing check_impl into an error result, so that one broken check does not stop the
// others. The two special handlers must stay above the one for std::exception, as C++ takes the
// first that fits.
CheckResult Check::check(const CheckSettings& settings) {
  std::string message;
  std::exception_ptr failure;
  try {
    return check_impl(settings);
  } catch (const backend::mysql::DatabaseError& error) {
    message = mysql_error_message(error.what());
    failure = std::current_exception();
  } catch (const redis::ConnectionError& error) {
    message = fmt::format("Cannot connect to Redis: {}", error.what());
    failure = std::current_exception();
  } catch (const std::exception& error) {
    message = error.what();
    failure = std::current_exception();
  }
  // The handlers store the exception, so one log call after them serves all three. It has to come
  // before the return, which moves the message away.
  check_log().log_exception(kelm::logging::ERROR, failure, "Error during check {}: {}", id, message);
  return CheckResult(shared_from_this(), CheckStatus::error, std::move(message));
}

// A cached result is returned as it is, with the partial results stored in it, and no partial
// check runs. With clear_cache the cache is not read, but the new result is still stored at the
// end.
CheckResult Check::run(const CheckSettings& settings, bool clear_cache) {
  if (clear_cache) {
    check_cache_clear(settings, id);
  } else if (auto cached = load_result_from_cache(settings, *this)) {
    return std::move(*cached);
  }
  CheckResult result = check(settings);
  int issues = 0;
  // Read after check(): partial checks that check_impl added take part.
  const std::vector<std::shared_ptr<Check>> partials = partial_checks;
  for (const auto& partial : partials) {
    // A partial check goes through run() itself, so it has its own cache entry and expiration and
    // may have partial checks of its own.
    CheckResult partial_result = partial->run(settings, clear_cache);
    // Both values are taken out here because the next step moves the partial result away.
    const bool issue = partial_result.check_status != CheckStatus::ok;
    std::optional<std::string> upgrade = partial_result.upgrade_issue;
    result.add_partial_result(std::move(partial_result));
    if (issue) {
      ++issues;
      if (upgrade) result.upgrade_issue = std::move(upgrade);
    }
  }
  // Replaces the message that the check set itself. Counted are the direct partial checks: one
  // that has three issues below it adds 1.
  if (issues > 0) result.message = fmt::format("{} issue(s) found.", issues);
  store_result_in_cache(settings, result, cache_expiration);
  return result;
}

void Check::add_partial_checks(const CheckSettings& settings, const std::vector<std::shared_ptr<Check>>& checks) {
  const bool depot = settings.server_role == "depotserver";
  for (const auto& candidate : checks) {
    // On a depot server, checks not marked for depots are left out here and so are never run as
    // partial checks added this way.
    if (depot && !candidate->depot_check) continue;
    // check_impl may add its partial checks again on each run of the same object; without this
    // test the list would grow and the same check would run twice.
    const bool present = std::any_of(partial_checks.begin(), partial_checks.end(),
                                     [&](const auto& existing) { return existing->equals(*candidate); });
    if (!present) partial_checks.push_back(candidate);
  }
}

// --- CheckResult ---

CheckResult::CheckResult(std::shared_ptr<const Check> check_, CheckStatus status, std::string message_, Map details_,
                         std::optional<std::string> upgrade_issue_)
    : check(std::move(check_)),
      check_status(status),
      message(std::move(message_)),
      details(std::move(details_)),
      upgrade_issue(std::move(upgrade_issue_)) {}

bool upgrade_version_less(std::string_view issue, std::string_view other) {
  // The version is the text up to the first space, so "4.3 needs a change" compares as "4.3".
  // Without a space find gives npos and the whole text is the version.
  const auto version = [](std::string_view text) { return text.substr(0, text.find(' ')); };
  return kelm::utils::compare_versions(version(issue), "<", version(other));
}

// The status can get worse but not better: a warning after an error leaves the error, and an ok
// changes nothing.
void CheckResult::add_partial_result(CheckResult partial) {
  if (partial.check_status == CheckStatus::error) {
    check_status = CheckStatus::error;
  } else if (partial.check_status == CheckStatus::warning && check_status != CheckStatus::error) {
    check_status = CheckStatus::warning;
  }
  // Keeps the issue with the lowest version, the one an upgrade meets first. For equal versions
  // the earlier one stays, since the comparison is strict.
  if (partial.upgrade_issue &&
      (!upgrade_issue || upgrade_version_less(*partial.upgrade_issue, *upgrade_issue))) {
    upgrade_issue = partial.upgrade_issue;
  }
  partial_results.push_back(std::move(partial));
}

Map CheckResult::to_map() const {
  List partials;
  partials.reserve(partial_results.size());
  for (const auto& partial : partial_results) partials.emplace_back(partial.to_map());
  // The pointer to the check is followed without a test, so a result must hold a check. Partial
  // results have been converted first, recursively.
  return Map{{"check", check->to_map()},
             {"check_status", std::string(status_text(check_status))},
             {"message", message},
             {"details", details},
             {"upgrade_issue", upgrade_issue ? Value(*upgrade_issue) : Value()},
             {"partial_results", std::move(partials)},
             {"from_cache", from_cache}};
}

CheckResult CheckResult::from_map(const Map& map) {
  const Value* check_map = field(map, "check");
  CheckResult result(Check::from_map(check_map != nullptr && check_map->is_map() ? check_map->as_map() : Map{}),
                     parse_check_status(text_field(map, "check_status")), text_field(map, "message"));
  if (const Value* details = field(map, "details"); details != nullptr && details->is_map()) {
    result.details = details->as_map();
  }
  if (const Value* upgrade = field(map, "upgrade_issue"); upgrade != nullptr && upgrade->is_string()) {
    result.upgrade_issue = upgrade->as_string();
  }
  // Set whatever the map says, because the result was stored with the value it had when it was
  // fresh. The recursion below marks the partial results too.
  result.from_cache = true;
  if (const Value* partials = field(map, "partial_results"); partials != nullptr && partials->is_list()) {
    for (const Value& partial : partials->as_list()) {
      // Goes through add_partial_result, so status and upgrade issue are merged once more. For a
      // stored result that already contains the status of its parts this leaves the status as it
      // is.
      if (partial.is_map()) result.add_partial_result(from_map(partial.as_map()));
    }
  }
  return result;
}

std::string detail_text(const Value& value) {
  // Strings are shown without the quotes that JSON would add.
  if (value.is_string()) return value.as_string();
  try {
    return kelm::types::json_encode(value);
  } catch (const std::exception&) {
    // For values that JSON cannot express: a detail that is odd to read is better here than a
    // report that fails.
    return kelm::types::repr(value);
  }
}

// Builds the text recursively. The prefix appears at level 0; a result below starts with its
// status, as in "WARNING - disk almost full". The newline is a parameter because some receivers
// want the two characters backslash and n, others a real line end.
std::string CheckResult::monitoring_details(std::string_view prefix, std::string_view newline, int level) const {
  std::string shown = message;
  // A real line end in the message would split the status line that monitoring systems read.
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  if (shown.empty()) shown = status_upper(check_status);
  std::string text;
  if (level == 0) {
    text = fmt::format("{}{}{}", prefix, shown, newline);
  } else {
    text = fmt::format("{} - {}{}", status_upper(check_status), shown, newline);
  }
  if (!details.empty()) {
    bool first = true;
    for (const auto& [key, value] : details) {
      // The separator goes before each detail but the first, and one newline follows the last.
      if (!first) text += newline;
      first = false;
      // Non-breaking spaces. The indent is the same for level 1 and for deeper ones.
      if (level >= 1) text += "\u00a0\u00a0\u00a0";
      text += fmt::format("{}: {}", key, detail_text(value));
    }
    text += newline;
  }
  if (!partial_results.empty()) {
    text += newline;
    for (const auto& partial : partial_results) text += partial.monitoring_details(prefix, newline, level + 1);
    text += newline;
  }
  return text;
}

std::string CheckResult::to_checkmk() const {
  // For a warning of a check named "Redis" the line starts with 1 'KELM: Redis' - and the message
  // follows. The newline is a backslash and an n, so the whole report stays on one line.
  return monitoring_details(fmt::format("{} 'KELM: {}' - ", checkmk_status(check_status), check->name), "\\n");
}

std::string CheckResult::to_nagios() const {
  return monitoring_details(fmt::format("{}: {}: ", nagios_status(check_status), check->name), "\\n");
}

std::string CheckResult::to_zabbix() const {
  // Differs from to_nagios in the newline alone, which is a real one here.
  return monitoring_details(fmt::format("{}: {}: ", nagios_status(check_status), check->name), "\n");
}

Map get_json_result(const std::vector<CheckResult>& results) {
  CheckStatus overall = CheckStatus::ok;
  std::int64_t counts[3] = {0, 0, 0};
  Map json;
  // Puts the key in place before those of the checks; its value is set after the loop, when the
  // overall status is known. With no results the answer is ok and three zeros.
  json.insert_or_assign("check_status", "ok");
  for (const auto& result : results) {
    overall = worst(overall, result.check_status);
    ++counts[return_code(result.check_status)];
    // The check id is the key, so for two results with one id the later replaces the earlier,
    // while both are counted in the summary.
    json.insert_or_assign(result.check->id, result.to_map());
  }
  json.at("check_status") = std::string(status_text(overall));
  json.insert_or_assign("summary", Map{{"ok", counts[0]}, {"warning", counts[1]}, {"error", counts[2]}});
  return json;
}

// --- Cache ---

void store_result_in_cache(const CheckSettings& settings, const CheckResult& result, std::int64_t expiration) {
  const std::string key = fmt::format("{}:{}", settings.cache_key_base, result.check->id);
  auto client = settings.redis.client();
  // Value and lifetime go in one command, so an entry cannot stay behind without an expiry.
  client.command("SET", key, kelm::utils::msgpack_encode(Value(result.to_map())), "EX",
                 std::to_string(expiration > 0 ? expiration : kDefaultCacheExpiration));
  check_log().debug("Check cache store: {}", key);
}

// Gives nothing on a miss and also when the stored value is not a map, so run() then does the
// check anew. Data that does not decode throws instead.
std::optional<CheckResult> load_result_from_cache(const CheckSettings& settings, const Check& check) {
  const std::string key = fmt::format("{}:{}", settings.cache_key_base, check.id);
  auto client = settings.redis.client();
  const redis::Reply reply = client.command("GET", key);
  if (reply.is_nil()) {
    check_log().debug("Check cache miss: {}", key);
    return std::nullopt;
  }
  check_log().debug("Check cache hit: {}", key);
  const Value decoded = kelm::utils::msgpack_decode(reply.str);
  if (!decoded.is_map()) return std::nullopt;
  return CheckResult::from_map(decoded.as_map());
}

void check_cache_clear(const CheckSettings& settings, std::string_view cache_id) {
  check_log().debug("Clearing check cache: {}", cache_id);
  // The id "all" stands for the base key, under which the results of all checks lie; another id
  // clears what lies under its own key.
  const std::string key =
      cache_id == "all" ? settings.cache_key_base : fmt::format("{}:{}", settings.cache_key_base, cache_id);
  try {
    auto client = settings.redis.client(kCacheClearRedisWait);
    redis::delete_recursively(client, key);
  } catch (const redis::ConnectionError& error) {
    check_log().warning("Could not clear check cache. No Connection to Redis.");
    check_log().debug("{}", error.what());
  }
}

// Shortens a database error to number and text: "(OperationalError) (1045, 'Access denied')"
// becomes "1045 - Access denied". Text without such a part comes back as its first line.
std::string mysql_error_message(std::string_view error_text) {
  const std::string_view line = error_text.substr(0, error_text.find('\n'));
  // The last ")" of the line, so that brackets within the message text do not cut it short.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::string(line);
  // The first "(" that digits, a comma and white space follow.
  for (std::size_t open = line.find('('); open != std::string_view::npos && open < close;
       open = line.find('(', open + 1)) {
    std::size_t i = open + 1;
    while (i < close && std::isdigit(static_cast<unsigned char>(line[i])) != 0) ++i;
    // No digits, as after the first "(" of the example, or no comma behind them: go on with the
    // next "(".
    if (i == open + 1 || i >= close || line[i] != ',') continue;
    const std::string_view number = line.substr(open + 1, i - open - 1);
    // Steps over the comma and remembers the place; if no white space follows, this is not the
    // part that is looked for.
    const std::size_t space_start = ++i;
    while (i < close && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
    if (i == space_start || i >= close) continue;
    std::string_view text = line.substr(i, close - i);
    if (text.starts_with('\'')) text.remove_prefix(1);
    if (text.ends_with('\'')) text.remove_suffix(1);
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
      // Drops the backslash of an escaped quote, so \'root\' is shown as 'root'. Other backslashes
      // stay.
      if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == '\'') continue;
      plain += text[k];
    }
    return fmt::format("{} - {}", number, plain);
  }
  return std::string(line);
}

}  // namespace vozarerid::check
