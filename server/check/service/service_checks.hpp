#pragma once
// The checks of the running service and its clients: add-ons that failed to load
// ("kelm_failed_addons"), clients not seen for a month ("kelm_active_clients"), clients with failed
// product actions ("kelm_failed_clients"), callers of deprecated JSON-RPC methods
// ("deprecated_calls") and the number of workers for the active clients ("kelm_worker_capacity").
// None runs on a depot server. Management data is read through the run's backend, the add-on
// records and call statistics from the run's Redis.

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "server/check/check.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::check::service_checks {

// Clients count as active when seen within this many days.
inline constexpr int kInactivityDays = 30;
// Active clients per worker above which the capacity check warns, and reports an error.
inline constexpr std::int64_t kClientsPerWorkerWarning = 600;
inline constexpr std::int64_t kClientsPerWorkerError = 1000;

// "<redis-prefix>:stats:rpcs:deprecated:" behind which the JSON-RPC layer counts deprecated calls.
std::string deprecated_calls_key(const redis::RedisAccess& redis);

class DeprecatedCallCheck : public Check {
 public:
  explicit DeprecatedCallCheck(std::string method);
  std::string method;
  kelm::types::Map own_fields() const override { return {{"method", method}}; }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override;
};

// The checks; `now` (seconds since the epoch) stands in for the current time in tests.
std::shared_ptr<Check> make_failed_addons_check();
std::shared_ptr<Check> make_active_clients_check(std::optional<std::time_t> now = std::nullopt);
std::shared_ptr<Check> make_failed_clients_check();
std::shared_ptr<Check> make_deprecated_calls_check();
std::shared_ptr<Check> make_worker_capacity_check(std::optional<std::time_t> now = std::nullopt);

void register_addon_checks(CheckManager& manager);
void register_client_checks(CheckManager& manager);
void register_jsonrpc_checks(CheckManager& manager);
void register_worker_checks(CheckManager& manager);

inline constexpr CheckGroup kAddonChecks{"add-on", &register_addon_checks};
inline constexpr CheckGroup kClientChecks{"clients", &register_client_checks};
inline constexpr CheckGroup kJsonRpcChecks{"JSON-RPC", &register_jsonrpc_checks};
inline constexpr CheckGroup kWorkerChecks{"worker", &register_worker_checks};

}  // namespace vozarerid::check::service_checks
