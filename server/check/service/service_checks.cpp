/*
 * Reports on addons that failed to load, clients not seen for long, failed client actions,
 * deprecated method calls and the number of workers. The register functions build the checks
 * through the make functions and give them to the manager; check_impl later gathers data from the
 * backend or from Redis and turns it into a result. One helper queries the clients' last contact
 * for both the inactivity and the worker check. Deprecated calls fan out: the outer check reads
 * the set of recorded methods and creates a partial check for each.
 */
#include "server/check/service/service_checks.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_interface.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/check/failed_addons.hpp"
#include "server/config/option_values.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::check::service_checks {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The time limit of the Redis connection of the deprecated-call checks.
constexpr double kStatisticsTimeout = 5.0;

// "<comparison>YYYY-MM-DD HH:MM:SS" of the moment the inactivity limit before `now`, local time.
std::string last_seen_filter(char comparison, std::optional<std::time_t> now) {
  // Without a fixed time the clock is read on each run, so the limit moves along with it.
  const std::time_t current = now.value_or(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  const std::time_t limit = current - static_cast<std::time_t>(kInactivityDays) * 86400;
  std::tm local{};
  ::localtime_r(&limit, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // The comparison sits directly before the time: '<' and 2025-05-02 00:00:00 give "<2025-05-02
  // 00:00:00".
  return std::string(1, comparison) + text;
}

// With '<' it asks for the clients silent since the limit, with '>' for those seen after it. An
// answer that is not a list counts as no clients.
std::vector<std::string> client_ids_last_seen(const CheckSettings& settings, char comparison,
                                              std::optional<std::time_t> now) {
  const Value ids = call_backend(settings, "host_getIdents", List{Value("str")},
                         Map{{"type", "KelmClient"}, {"lastSeen", last_seen_filter(comparison, now)}});
  std::vector<std::string> out;
  if (ids.is_list()) {
    for (const auto& id : ids.as_list()) out.push_back(id.as_string());
  }
  return out;
}

class AddonCheck : public Check {
 public:
  AddonCheck() : Check(CheckFields{.id = "kelm_failed_addons", .name = "KELM Failed Addons"}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    List records = get_failed_addons(settings.redis);
    if (records.empty()) return CheckResult(shared_from_this(), CheckStatus::ok, "No errors found while loading addons.");
    std::string message = "Errors occurred while loading kelmconfd addons: ";
    for (const auto& record : records) message += record.as_map().at("name").as_string() + " ";
    // The records are moved into the details only now, after the loop has read the names from
    // them.
    return CheckResult(shared_from_this(), CheckStatus::error, std::move(message),
                       Map{{"failed_addons", Value(std::move(records))}});
  }
};

class LastSeenCheck : public Check {
 public:
  explicit LastSeenCheck(std::optional<std::time_t> now)
      : Check(CheckFields{.id = "kelm_active_clients", .name = "KELM active Clients"}), now_(now) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const auto outdated = client_ids_last_seen(settings, '<', now_);
    if (outdated.empty()) return CheckResult(shared_from_this(), CheckStatus::ok, "All Clients have been seen recently.");
    const std::set<std::string> enabled = get_enabled_hosts(settings, outdated);
    List reported;
    // Walks the backend's list rather than the set of enabled hosts, so the reported ids keep the
    // order in which they arrived.
    for (const auto& id : outdated) {
      if (enabled.contains(id)) reported.emplace_back(id);
    }
    // Outdated clients whose checks are switched off leave nothing to report, which gives the same
    // result as no outdated clients.
    if (reported.empty()) {
      return CheckResult(shared_from_this(), CheckStatus::ok, "All Clients have been seen recently.");
    }
    return CheckResult(shared_from_this(), CheckStatus::warning, "Some clients have not been seen recently.",
                       Map{{"outdated_clients", Value(std::move(reported))}});
  }

 private:
  std::optional<std::time_t> now_;
};

// Asks for the clients once, then for the failed actions of each enabled client separately, so the
// number of backend calls grows with the enabled clients.
class FailedClientsCheck : public Check {
 public:
  FailedClientsCheck() : Check(CheckFields{.id = "kelm_failed_clients", .name = "KELM failed Clients"}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const Value clients =
        call_backend(settings, "host_getObjects", List{}, Map{{"attributes", List{Value("id")}}, {"type", "KelmClient"}});
    const std::set<std::string> enabled = get_enabled_hosts(settings);
    Map failed;
    // The conditional yields a List of its own, which the range-for keeps alive for the whole
    // loop, so references into its entries hold.
    for (const auto& client : clients.is_list() ? clients.as_list() : List{}) {
      const std::string& id = client.as_map().at("id").as_string();
      if (!enabled.contains(id)) continue;
      const Value actions = call_backend(settings, "productOnClient_getObjects", List{},
                                 Map{{"attributes", List{Value("productId")}}, {"clientId", id}, {"actionResult", "failed"}});
      List products;
      for (const auto& action : actions.is_list() ? actions.as_list() : List{}) {
        products.push_back(action.as_map().at("productId"));
      }
      // A client enters the map only with at least one failed product, such as {"c1":
      // ["firefox"]}; whether the map is empty then decides the status.
      if (!products.empty()) failed.insert_or_assign(id, Value(std::move(products)));
    }
    if (failed.empty()) {
      return CheckResult(shared_from_this(), CheckStatus::ok, "No clients have action results with the status failed.");
    }
    return CheckResult(shared_from_this(), CheckStatus::error, "Some clients have action results with the status failed.",
                       Map{{"failed_actions", Value(std::move(failed))}});
  }
};

class DeprecatedCallsCheck : public Check {
 public:
  DeprecatedCallsCheck() : Check(CheckFields{.id = "deprecated_calls", .name = "Deprecated API Calls"}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    auto client = settings.redis.client(kStatisticsTimeout);
    const redis::Reply methods = client.command("SMEMBERS", deprecated_calls_key(settings.redis) + "methods");
    std::vector<std::string> names;
    for (const auto& method : methods.elements) names.push_back(method.str);
    // Redis returns the members of a set in no fixed order; sorting keeps the partial checks in
    // the same order from run to run.
    std::sort(names.begin(), names.end());
    std::vector<std::shared_ptr<Check>> checks;
    for (auto& name : names) checks.push_back(std::make_shared<DeprecatedCallCheck>(std::move(name)));
    add_partial_checks(settings, checks);
    // This result is ok even when methods were recorded; the warnings come from the partial
    // checks.
    return CheckResult(shared_from_this(), CheckStatus::ok, "No deprecated method calls found.");
  }
};

class WorkerCapacityCheck : public Check {
 public:
  explicit WorkerCapacityCheck(std::optional<std::time_t> now)
      : Check(CheckFields{.id = "kelm_worker_capacity", .name = "KELM Worker Capacity"}), now_(now) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    if (!settings.options) throw std::logic_error("No options for the health checks");
    const std::int64_t workers = settings.options()->get_int("workers");
    // Unlike in the inactivity check, the ids are not narrowed to enabled hosts: a client with its
    // checks switched off counts as well.
    const auto clients = static_cast<std::int64_t>(client_ids_last_seen(settings, '>', now_).size());
    // Guards the division below against zero and keeps a negative number from passing as enough
    // workers.
    if (workers <= 0) throw std::runtime_error(fmt::format("Invalid number of workers: {}", workers));
    // Whole-number division drops the rest, and a limit must be exceeded to matter: 250 clients on
    // 4 workers give 62, which a limit of 62 still accepts.
    const std::int64_t per_worker = clients / workers;
    const CheckStatus status = per_worker > kClientsPerWorkerError     ? CheckStatus::error
                               : per_worker > kClientsPerWorkerWarning ? CheckStatus::warning
                                                                        : CheckStatus::ok;
    return CheckResult(shared_from_this(), status,
                       fmt::format("There are {} workers ({}) for the currently active clients ({}).",
                                   status == CheckStatus::ok ? "enough" : "not enough", workers, clients));
  }

 private:
  std::optional<std::time_t> now_;
};

// "host_getObjects" -> "Host_getobjects".
std::string capitalized(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // toupper and tolower are undefined for negative values other than EOF, which a plain char can
    // hold outside ASCII.
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// "2025-02-03T04:05:06Z" -> "2025-02-03 04:05:06".
std::string shown_time(std::string stored) {
  // Nineteen is the length of a full date and time, so position 10 exists and shorter texts keep
  // their T. Below, only a Z is cut off; an offset such as +00:00 would stay.
  if (stored.size() >= 19 && stored[10] == 'T') stored[10] = ' ';
  if (stored.ends_with('Z')) stored.pop_back();
  return stored;
}

}  // namespace

// Ends with a colon so that callers can append "methods" for the set of names, or a method with
// ":count", ":clients" or ":last_call" for its own keys.
std::string deprecated_calls_key(const redis::RedisAccess& redis) { return redis.key("stats") + ":rpcs:deprecated:"; }

// The base class is built before the member, so the parameter is still whole while id, name and
// description are made from it, and is moved only at the end.
DeprecatedCallCheck::DeprecatedCallCheck(std::string method_)
    : Check(CheckFields{.id = "deprecated_calls:" + method_,
                        .name = "Deprecated Call " + capitalized(method_),
                        .description = fmt::format("Deprecated Check for method '{}'", method_)}),
      method(std::move(method_)) {}

CheckResult DeprecatedCallCheck::check_impl(const CheckSettings& settings) {
  auto client = settings.redis.client(kStatisticsTimeout);
  const std::string base = deprecated_calls_key(settings.redis);
  const redis::Reply count = client.command("GET", base + method + ":count");
  // The count can be gone while the name is still in the set. Removing the name keeps the next
  // listing from creating a check for this method again.
  if (count.is_nil()) {
    client.command("SREM", base + "methods", method);
    return CheckResult(shared_from_this(), CheckStatus::ok, "Deprecated Call");
  }
  std::optional<std::string> drop_version;
  // Backend and registry entry are both optional: a method the registry does not know is still
  // reported, just without a drop version.
  if (settings.backend) {
    if (const auto* spec = settings.backend().registry().find(method)) {
      drop_version = backend::rpc::get_method_interface(*spec).drop_version;
    }
  }
  const redis::Reply members = client.command("SMEMBERS", base + method + ":clients");
  // Sorted, so the list in message and details does not depend on the order Redis returns.
  std::set<std::string> applications;
  for (const auto& member : members.elements) applications.insert(member.str);
  const redis::Reply last_call = client.command("GET", base + method + ":last_call");
  // A count without a last call is an incomplete record and ends the check with an exception
  // instead of a warning that lacks the time.
  if (last_call.is_nil()) throw std::runtime_error(fmt::format("No last call time of deprecated method '{}'", method));
  const std::string shown = shown_time(last_call.str);

  std::string message = fmt::format("Deprecated method '{}' was called {} times.\n", method, count.str);
  if (drop_version) message += fmt::format("The method will be dropped with kelmconfd version {}.\n", *drop_version);
  message += fmt::format("Last call was {}\nThe method was called from the following applications:", shown);
  List listed;
  for (const auto& application : applications) {
    message += "\n  - " + application;
    listed.emplace_back(application);
  }
  // The number of calls stays the text Redis returned; an unknown drop version is present as an
  // empty value.
  Map details{{"method", method},
              {"calls", count.str},
              {"last_call", shown},
              {"applications", Value(std::move(listed))},
              {"drop_version", drop_version ? Value(*drop_version) : Value()}};
  return CheckResult(shared_from_this(), CheckStatus::warning, std::move(message), std::move(details), drop_version);
}

// The checks have to be owned by a shared_ptr, because check_impl calls shared_from_this, which
// throws for an object created otherwise.
std::shared_ptr<Check> make_failed_addons_check() { return std::make_shared<AddonCheck>(); }
std::shared_ptr<Check> make_active_clients_check(std::optional<std::time_t> now) {
  return std::make_shared<LastSeenCheck>(now);
}
std::shared_ptr<Check> make_failed_clients_check() { return std::make_shared<FailedClientsCheck>(); }
std::shared_ptr<Check> make_deprecated_calls_check() { return std::make_shared<DeprecatedCallsCheck>(); }
std::shared_ptr<Check> make_worker_capacity_check(std::optional<std::time_t> now) {
  return std::make_shared<WorkerCapacityCheck>(now);
}

void register_addon_checks(CheckManager& manager) { manager.register_check({make_failed_addons_check()}); }
void register_client_checks(CheckManager& manager) {
  manager.register_check({make_active_clients_check(), make_failed_clients_check()});
}
void register_jsonrpc_checks(CheckManager& manager) { manager.register_check({make_deprecated_calls_check()}); }
void register_worker_checks(CheckManager& manager) { manager.register_check({make_worker_capacity_check()}); }

}  // namespace vozarerid::check::service_checks
