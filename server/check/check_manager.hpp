#pragma once
// The registry of the health checks of one process and the run of them.
//
// Checks come in groups, listed like method groups: each group (a directory of server/check, in
// this library or one of its own) exports a constinit `CheckGroup`, and server/main/check_groups.cpp
// lists them in their order. The composition root builds one `CheckManager` per process over that
// list and hands its run to the manager process, the sub-command and the method groups.

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/check/check.hpp"

namespace vozarerid::check {

class CheckManager;

struct CheckGroup {
  std::string_view name;
  // Registers the group's top-level checks (CheckManager::register_check); called once per manager.
  void (*register_checks)(CheckManager& manager) = nullptr;
};

// How long a run waits for the lock "check-cache", and when the lock expires by itself.
inline constexpr double kCheckCacheLockAcquireTimeout = 60.0;
inline constexpr double kCheckCacheLockTimeout = 300.0;

// Takes each result of a run before the next check starts.
using ResultCallback = std::function<void(const CheckResult& result)>;

class CheckManager {
 public:
  CheckManager(CheckSettings settings, std::span<const CheckGroup> groups);
  CheckManager(const CheckManager&) = delete;
  CheckManager& operator=(const CheckManager&) = delete;

  const CheckSettings& settings() const { return settings_; }

  // For each check in order: it becomes possible; it is registered unless the server is a depot
  // server and the check is not marked for depots, or option checks does not list it, or option
  // skip-checks does. An id registered again keeps its place with the new descriptor.
  void register_check(const std::vector<std::shared_ptr<Check>>& checks);
  // Registers every group that has not registered yet, in list order.
  void register_checks();

  // The registered checks in order, their ids, and every possible check in order.
  std::vector<std::shared_ptr<Check>> checks() const;
  std::vector<std::string> check_ids() const;
  std::vector<std::shared_ptr<Check>> possible_checks() const;
  bool is_registered(std::string_view id) const;
  // The registered check; kelm::exceptions::KeyError for an unknown id.
  std::shared_ptr<Check> get(std::string_view id) const;
  // Removes one registered check, or with "all" every one.
  void remove_check(std::string_view id);

  // The run: takes the Redis lock "check-cache" (60 s to acquire, expiry 300 s), registers the
  // groups and runs every registered check in order, handing each result to `on_result` while the
  // lock is held. No registered check: an error line in the log and no result.
  // kelm::exceptions::LockTimeoutError when the lock is not taken in time; Redis failures and
  // failures of `on_result` end the run and reach the caller, the lock released.
  void health_check(bool clear_cache, const ResultCallback& on_result);

  void check_cache_clear(std::string_view cache_id = "all") const { check::check_cache_clear(settings_, cache_id); }

 private:
  struct Ordered {
    std::vector<std::shared_ptr<Check>> checks;
    std::map<std::string, std::size_t, std::less<>> index;
    void put(const std::shared_ptr<Check>& check);
  };

  CheckSettings settings_;
  std::vector<CheckGroup> groups_;
  std::vector<bool> groups_registered_;
  mutable std::recursive_mutex mutex_;
  Ordered possible_;
  Ordered registered_;
};

// The hosts for which host-related checks report findings: those (of `host_ids`, or all hosts)
// whose config "kelm.check.enabled" is not false and that are not in a downtime between
// "kelm.check.downtime.start" (default 2024-01-01 00:00:00 UTC) and "kelm.check.downtime.end" at
// `now` (default: the current time). Read through the backend of `settings`.
std::set<std::string> get_enabled_hosts(const CheckSettings& settings,
                                        const std::optional<std::vector<std::string>>& host_ids = std::nullopt,
                                        std::optional<std::time_t> now = std::nullopt);

// The backend of `settings` (std::logic_error when the process gave its checks none), and a call
// of one of its methods as the internal caller, the result in its transport form.
backend::rpc::BackendProtocol& check_backend(const CheckSettings& settings);
kelm::types::Value call_backend(const CheckSettings& settings, std::string_view method, kelm::types::List args,
                                kelm::types::Map kwargs);

// Seconds since the epoch of an ISO 8601 date or date-time; without a zone in the local one.
std::optional<std::time_t> parse_iso_time(std::string_view text);

}  // namespace vozarerid::check
