#pragma once
// Health checks: the check descriptor with its partial checks, the result record and how the
// results of partial checks roll up into their parent, the result cache in Redis, and the
// monitoring texts and JSON summary of results.
//
// A concrete check derives from `Check`, sets its fields in its constructor and overrides
// `check_impl`; descriptors live for the life of the process and are shared through
// std::shared_ptr. A run of the checks of a process is `CheckManager::health_check`
// (check_manager.hpp), which holds the Redis lock "check-cache" and so keeps two runs from
// changing the shared descriptors at the same time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend::rpc {
class BackendProtocol;
}
namespace vozarerid::ssl {
struct SslSetup;
}

namespace vozarerid::config {
class OptionValues;
}

namespace kelm::config {
class KelmConfig;
}

namespace vozarerid::check {

enum class CheckStatus { ok, warning, error };

// "ok", "warning", "error".
std::string_view status_text(CheckStatus status);
// The status of its text; kelm::exceptions::ValueError "Unknown CheckStatus: <value>" otherwise.
CheckStatus parse_check_status(std::string_view text);
// 0, 1, 2.
int return_code(CheckStatus status);
// "0", "1", "2".
std::string_view checkmk_status(CheckStatus status);
// "OK", "WARNING", "CRITICAL".
std::string_view nagios_status(CheckStatus status);
// "OK", "WARNING", "ERROR", as console and partial-result lines show it.
std::string_view status_upper(CheckStatus status);
// The more severe of the two.
CheckStatus worst(CheckStatus a, CheckStatus b);

// What the checks of one process use: the Redis of the cache, the server role, the selection of
// checks and the backend. Built once per process by the composition root.
struct CheckSettings {
  redis::RedisAccess redis;
  // "configserver" or "depotserver".
  std::string server_role = "configserver";
  // Options checks and skip-checks: ids of top-level checks (empty: no condition).
  std::vector<std::string> checks = {};
  std::vector<std::string> skip_checks = {};
  // The base of the cache keys "<base>:<check id>". It does not follow the option redis-prefix;
  // tests set their own prefix.
  std::string cache_key_base = "vozarerid:checkcache";
  // The unprotected backend (registry calls under acl::CallContext::internal(), mysql() for
  // direct reads), built on first use. Unset in processes whose checks need none.
  std::function<backend::rpc::BackendProtocol&()> backend = {};
  // The TLS material's settings (CA and server certificate files, passphrases, server name) for
  // the certificate checks, read afresh by each call. Unset in processes whose checks need none.
  std::function<ssl::SslSetup()> ssl_setup = {};
  // The current options and the global configuration of the process, for the checks of the
  // daemon's own settings. Unset in processes whose checks read none.
  std::function<std::shared_ptr<const config::OptionValues>()> options = {};
  kelm::config::KelmConfig* global = nullptr;
  // Whether the backend controls the PXE configuration daemon, read afresh by each call. Unset:
  // taken as enabled.
  std::function<bool()> pxe_control = {};
};

class CheckResult;

struct CheckFields {
  std::string id;
  std::string name = {};
  std::string description = {};
  std::string documentation = {};
  bool depot_check = false;
  std::int64_t cache_expiration = 86400;
  std::vector<std::shared_ptr<class Check>> partial_checks = {};
};

class Check : public std::enable_shared_from_this<Check> {
 public:
  // Fills the defaults: name the id, description the name, a cache expiration of 0 one day;
  // common leading indentation leaves description and documentation. kelm::exceptions::ValueError
  // "Check id must be set" for an empty id.
  explicit Check(CheckFields fields);
  virtual ~Check() = default;
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  // A plain descriptor from the map of its fields (a cached result's), without the defaults; keys
  // that are no fields of the base descriptor are ignored.
  static std::shared_ptr<Check> from_map(const kelm::types::Map& fields);

  std::string id;
  std::string name;
  std::string description;
  std::string documentation;
  bool depot_check = false;
  std::int64_t cache_expiration = 86400;
  std::vector<std::shared_ptr<Check>> partial_checks;

  // The fields of a concrete check beyond the base ones, in their order (transport form).
  virtual kelm::types::Map own_fields() const { return {}; }
  // The transport form: the base fields in order, partial checks as maps, then the own fields.
  kelm::types::Map to_map() const;
  // A plain descriptor equals any with the same id; concrete ones are equal when of the same kind
  // with equal fields.
  bool equals(const Check& other) const;

  // The check's result: from the cache, or computed with its partial checks and stored.
  CheckResult run(const CheckSettings& settings, bool clear_cache = false);
  // The result of check_impl, or an error result in place of any failure.
  CheckResult check(const CheckSettings& settings);
  // Adds partial checks: on a depot server those not marked for depots are left out, and so is a
  // check equal to one already there.
  void add_partial_checks(const CheckSettings& settings, const std::vector<std::shared_ptr<Check>>& checks);

 protected:
  // The check itself; the base version reports the error "No check function defined".
  virtual CheckResult check_impl(const CheckSettings& settings);

 private:
  struct Plain {};
  Check(Plain, CheckFields fields);
};

// Whether upgrade issue `issue` lies below version `other` (also an upgrade issue or a target
// version). An issue may be the daemon's whole version text ("4.3.55.1 [kelm-common=4.3.55.1]"):
// only its version before the first blank takes part in the comparison.
bool upgrade_version_less(std::string_view issue, std::string_view other);

class CheckResult {
 public:
  explicit CheckResult(std::shared_ptr<const Check> check, CheckStatus status = CheckStatus::ok, std::string message = {},
                       kelm::types::Map details = {}, std::optional<std::string> upgrade_issue = std::nullopt);

  std::shared_ptr<const Check> check;
  CheckStatus check_status = CheckStatus::ok;
  std::string message;
  kelm::types::Map details;
  std::optional<std::string> upgrade_issue;
  std::vector<CheckResult> partial_results;
  bool from_cache = false;

  // Appends a partial result: its error or warning rolls up into this result's status (which
  // never improves), and its upgrade issue where this has none or a higher one.
  void add_partial_result(CheckResult partial);

  // The transport form: check, check_status, message, details, upgrade_issue, partial_results,
  // from_cache.
  kelm::types::Map to_map() const;
  // A result of a cached transport form: plain descriptors, marked as coming from the cache.
  static CheckResult from_map(const kelm::types::Map& map);

  // The monitoring text of the result and its partial results (level 0: top level).
  std::string monitoring_details(std::string_view prefix, std::string_view newline = "\\n", int level = 0) const;
  std::string to_checkmk() const;
  std::string to_nagios() const;
  std::string to_zabbix() const;
};

// The JSON summary of results: "check_status" (the worst, "ok" for none), one entry per result
// under its check id, and "summary" with the count per status.
kelm::types::Map get_json_result(const std::vector<CheckResult>& results);

// The text of a detail value in monitoring and console lines: texts as they are, anything else
// as JSON.
std::string detail_text(const kelm::types::Value& value);

// Cache of results, "<base>:<check id>" as MessagePack of the transport form.
void store_result_in_cache(const CheckSettings& settings, const CheckResult& result, std::int64_t expiration = 86400);
std::optional<CheckResult> load_result_from_cache(const CheckSettings& settings, const Check& check);
// Deletes "<base>" ("all") or "<base>:<cache_id>" and every key below it; an unreachable Redis is
// only logged.
void check_cache_clear(const CheckSettings& settings, std::string_view cache_id = "all");

// "<n> - <text>" of a MySQL error line holding "(<n>, '<text>')", else the line.
std::string mysql_error_message(std::string_view error_text);

}  // namespace vozarerid::check
