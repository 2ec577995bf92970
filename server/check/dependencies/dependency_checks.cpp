/*
 * Implements health checks as classes in an unnamed namespace, which the rest of the program
 * reaches through the factory and registration functions at the end. A check takes its
 * configuration from the CheckSettings passed to check_impl, queries its service and returns a
 * CheckResult with a status, a message and sometimes details. The MySQL, Redis and depot server
 * checks also attach partial checks; the first two do so after their own connection attempt has
 * succeeded, so an unreachable service gives one failure instead of several. Some failures become
 * results here, while others leave check_impl as exceptions for the caller.
 */
#include "server/check/dependencies/dependency_checks.hpp"

#include <ldap.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "common/utils/version.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/session.hpp"
#include "server/backup/backup.hpp"
#include "server/config/constants.hpp"
#include "server/config/option_values.hpp"
#include "server/config/version_text.hpp"
#include "server/redis/client.hpp"
#include "server/redis/lost_change_events.hpp"
#include "server/redis/operations.hpp"
#include "server/utils/http_session.hpp"

namespace vozarerid::check::dependency_checks {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// How long the Redis checks try to connect (a ping every 2 s), and the Grafana request's limit.
constexpr double kRedisConnectTimeout = 5.0;
// Set separately as connect and read timeout of the request, so connecting and reading together
// may take longer than this value.
constexpr double kGrafanaTimeout = 10.0;
// Whole seconds, because it fills the tv_sec field of the timeval that libldap expects.
constexpr int kLdapTimeoutSeconds = 10;

// An unset provider is a mistake in how the settings were built, hence std::logic_error. Callers
// use the returned pointer as a temporary within one expression, so they store the option's value
// and never a reference into the options.
std::shared_ptr<const config::OptionValues> options_of(const CheckSettings& settings) {
  if (!settings.options) throw std::logic_error("No options for the health checks");
  return settings.options();
}

// A fresh connection pool of the backend's MySQL settings, connected for the scope.
struct FreshMysql {
  // Takes over the settings of the backend in use but opens its own connection, so connections the
  // backend already holds cannot hide a server that no longer accepts new ones. If connect throws,
  // the destructor does not run, because the object was never fully constructed.
  explicit FreshMysql(const CheckSettings& settings) : connection(check_backend(settings).mysql().settings()) {
    connection.connect(false);
  }
  // Locals are destroyed in reverse order, so a session declared after the FreshMysql ends before
  // this disconnect. Keep that order of declaration.
  ~FreshMysql() { connection.disconnect(); }
  // A copy would bring a second destructor and so a second disconnect for one scope.
  FreshMysql(const FreshMysql&) = delete;
  FreshMysql& operator=(const FreshMysql&) = delete;
  backend::mysql::MySQLConnection connection;
};

// Compares the server's max_allowed_packet with the minimum that the backend's connection class
// defines. It is not registered on its own: MysqlCheck attaches it once the server has answered,
// and it then opens another connection.
class MysqlConfigurationCheck : public Check {
 public:
  MysqlConfigurationCheck()
      : Check(CheckFields{.id = "mysql:configuration", .name = "MySQL Configuration", .description = "Check MySQL configuration"}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    FreshMysql mysql(settings);
    // Zero remains if the variable or its column is missing, so that case fails the comparison
    // below and is reported as an error rather than passing unnoticed.
    std::int64_t value = 0;
    {
      auto scope = mysql.connection.session();
      if (const auto row = scope->query_one("SHOW VARIABLES LIKE 'max_allowed_packet'")) {
        // SHOW VARIABLES delivers the columns Variable_name and Value. The value is accepted as
        // text, such as "16777216", or as an integer; text that does not start with a number makes
        // std::stoll throw.
        const Value* text = row->find("Value");
        if (text != nullptr) value = text->is_string() ? std::stoll(text->as_string()) : text->as_int();
      }
      scope.close();
    }
    constexpr std::int64_t minimum = backend::mysql::MySQLConnection::MAX_ALLOWED_PACKET;
    // A value equal to the minimum passes; one byte less is an error.
    if (value < minimum) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Configured max_allowed_packet={} is too small (should be at least {}).", value,
                                     minimum));
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "MySQL configuration is OK.");
  }
};

// Proves that the server is reachable by opening a connection and running a trivial query, then
// leaves the look at the server's configuration to a partial check.
class MysqlCheck : public Check {
 public:
  MysqlCheck()
      : Check(CheckFields{.id = "mysql",
                          .name = "MySQL",
                          .description = "Check MySQL server state",
                          .documentation = kelm::utils::joined_lines(
                              {"Checks whether the database is accessible.",
                               "The data from the file /etc/kelm/backends/mysql.conf is used for the connection.",
                               "If no connection can be established, this is an error."})}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // FreshMysql connects in its constructor, so it must be created inside the try block; outside
    // it, a refused connection would leave as an exception without the message built below.
    try {
      FreshMysql mysql(settings);
      auto scope = mysql.connection.session();
      (void)scope->query_value("SELECT 1");
      scope.close();
    } catch (const backend::mysql::DatabaseError& error) {
      // Only operational errors are reported as a failed connection. Other database errors are
      // rethrown unchanged, so that they do not appear under a misleading message.
      if (!error.is_operational()) throw;
      return CheckResult(shared_from_this(), CheckStatus::error,
                         "Could not connect to MySQL Server: " + mysql_error_message(error.what()));
    }
    // Reached only after the query succeeded. A failed connection therefore returns without
    // partial checks, which would fail for the same reason.
    add_partial_checks(settings, {std::make_shared<MysqlConfigurationCheck>()});
    return CheckResult(shared_from_this(), CheckStatus::ok, "No MySQL issues found.");
  }
};

// Compares the number of filled-in hardware addresses with the number of different ones; they are
// equal exactly when no address occurs twice. Hosts without an address are counted separately and
// cannot cause an error.
class UniqueHardwareAddressesCheck : public Check {
 public:
  UniqueHardwareAddressesCheck()
      : Check(CheckFields{.id = "unique_hardware_addresses",
                          .name = "Unique Hardware Addresses",
                          .description = "Check if all hardware addresses are unique",
                          .documentation = "Checks whether all hardware addresses are unique if "
                                           "unique_hardware_addresses is enabled."}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // The setting is read before any connection is opened, so a disabled check gives ok even when
    // the server cannot be reached.
    if (!check_backend(settings).mysql().settings().unique_hardware_addresses) {
      return CheckResult(shared_from_this(), CheckStatus::ok, "Unique hardware addresses check is disabled.");
    }
    FreshMysql mysql(settings);
    auto scope = mysql.connection.session();
    // One pass over HOST yields all four numbers. The CASE without ELSE gives NULL for missing and
    // empty addresses, and COUNT(DISTINCT ...) ignores NULL, so neither kind counts as an address.
    const auto row = scope->query_one(
        "SELECT COUNT(DISTINCT CASE WHEN `hardwareAddress` IS NOT NULL AND `hardwareAddress` != '' "
        "THEN `hardwareAddress` END) AS `distinct_values`, "
        "SUM(CASE WHEN `hardwareAddress` IS NULL OR `hardwareAddress` = '' THEN 1 ELSE 0 END) AS `empty_values`, "
        "SUM(CASE WHEN `hardwareAddress` IS NOT NULL AND `hardwareAddress` != '' THEN 1 ELSE 0 END) "
        "AS `non_empty_values`, COUNT(*) AS `total_values` FROM `HOST`");
    scope.close();
    Map details;
    for (const char* key : {"distinct_values", "empty_values", "non_empty_values", "total_values"}) {
      const Value* value = row ? row->find(key) : nullptr;
      // COUNT yields an integer, but SUM yields a DECIMAL, which may arrive as text, so both forms
      // are converted. On an empty table SUM is NULL: neither branch applies and the number stays
      // 0, which makes 0 equal 0 below and the result ok.
      std::int64_t number = 0;
      if (value != nullptr && value->is_int()) number = value->as_int();
      if (value != nullptr && value->is_string()) number = std::stoll(value->as_string());
      details.insert_or_assign(key, number);
    }
    // Two hosts sharing one address give non_empty_values 2 and distinct_values 1, hence an error.
    // Both were stored as std::int64_t above, so the comparison is between values of one type.
    const bool unique = details.at("non_empty_values") == details.at("distinct_values");
    return CheckResult(shared_from_this(), unique ? CheckStatus::ok : CheckStatus::error,
                       unique ? "All hardware addresses are unique." : "Some hardware addresses are not unique.",
                       std::move(details));
  }
};

// The parsed INFO section of the Redis server, over a client that tested its connection.
Map redis_info(const CheckSettings& settings, const char* section) {
  // Connecting is tested first, so a dead server fails here and not while the reply is parsed. The
  // result is keyed by section name, and the caller has to look up the section it asked for.
  auto client = settings.redis.client(kRedisConnectTimeout, true);
  return redis::parse_info(client.command("INFO", section).str);
}

// Looks for the module named "timeseries" in the server's list of loaded modules. A server without
// it gives an error, although the connection itself works.
class RedisTimeseriesCheck : public Check {
 public:
  RedisTimeseriesCheck()
      : Check(CheckFields{.id = "redis:timeseries",
                          .name = "RedisTimeSeries Module",
                          .description = "Check whether the RedisTimeSeries module is loaded.",
                          .documentation = "Checks whether the RedisTimeSeries module is loaded.",
                          .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // Each loaded module is a line "module:name=<name>,ver=<version>,...".
    auto client = settings.redis.client(kRedisConnectTimeout, true);
    // The string_views in the loop point into this text, so it must stay alive and unchanged until
    // the loop ends.
    const std::string text = client.command("INFO", "modules").str;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // The last line may lack a newline. It then reaches to the end of the text, and start
      // becomes size + 1, which ends the loop.
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      // INFO separates lines with "\r\n". Without this step the carriage return would remain
      // attached to the last field of the line.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("module:")) continue;
      // Cuts the 7 characters of "module:", so that "name=timeseries,ver=11202" remains to be
      // converted. Lines whose value does not become a map are skipped.
      const Value module = redis::convert_info_value("module", line.substr(7));
      if (!module.is_map()) continue;
      const Value* name = module.as_map().find("name");
      if (name == nullptr || !name->is_string() || name->as_string() != "timeseries") continue;
      const Value* ver = module.as_map().find("ver");
      // The message and the details get separate forms of the version. Without a "ver" field the
      // text is empty and the value in the details is null.
      std::string version_text = ver != nullptr ? kelm::types::json_encode(*ver) : std::string();
      Value version = ver != nullptr ? *ver : Value();
      if (version.is_string()) {
        version_text = version.as_string();
        // Digits held as text are stored in the details as an integer. If std::stoll cannot
        // convert them, the string stays as it is; version_text was set before and keeps the
        // original spelling either way.
        try {
          version = static_cast<std::int64_t>(std::stoll(version_text));
        } catch (const std::exception&) {
        }
      }
      return CheckResult(shared_from_this(), CheckStatus::ok,
                         fmt::format("RedisTimeSeries version {} is loaded.", version_text),
                         Map{{"version", std::move(version)}});
    }
    return CheckResult(shared_from_this(), CheckStatus::error, "RedisTimeSeries not loaded.");
  }
};

// Grades the server's used_memory by the two limits in the header. The status depends on the byte
// count alone, while the message shows the server's own readable figure.
class RedisMemoryUsageCheck : public Check {
 public:
  RedisMemoryUsageCheck()
      : Check(CheckFields{.id = "redis:memory_usage",
                          .name = "Redis Memory Usage",
                          .description = "Check whether the Redis memory usage is not too high.",
                          .documentation = "Checks whether the Redis memory usage is not too high.",
                          .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const Map info = redis_info(settings, "memory");
    const Map& memory = info.at("memory").as_map();
    const std::int64_t used = memory.at("used_memory").as_int();
    const Value& human_value = memory.at("used_memory_human");
    // A readable figure such as "1.50M" is text. A value that was parsed into another type is
    // written as JSON instead, so the message can show it too.
    const std::string human = human_value.is_string() ? human_value.as_string() : kelm::types::json_encode(human_value);
    // The higher limit must be tested first, because a value above it exceeds the lower one as
    // well. Both limits are inclusive: 499999999 bytes give a warning, 500000000 an error.
    if (used >= MEMORY_USAGE_ERR) {
      return CheckResult(shared_from_this(), CheckStatus::error, "Redis memory usage is too high: " + human);
    }
    if (used >= MEMORY_USAGE_WARN) {
      return CheckResult(shared_from_this(), CheckStatus::warning, "Redis memory usage is high: " + human);
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "Redis memory usage is OK: " + human);
  }
};

// Change events of the daemon's workers that never reached the message bus: consoles and agents
// missed these changes, which only the log named so far.
class RedisLostChangeEventsCheck : public Check {
 public:
  RedisLostChangeEventsCheck()
      : Check(CheckFields{.id = "redis:lost_change_events",
                          .name = "Lost Change Events",
                          .description = "Check whether change events could not be sent to the message bus.",
                          .documentation = "Checks whether the workers had to give up change events because Redis "
                                           "refused to store them.",
                          .depot_check = true}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    auto client = settings.redis.client(kRedisConnectTimeout, true);
    const redis::LostChangeEvents lost =
        redis::read_lost_change_events(client, redis::lost_change_events_key(settings.redis));
    // Returning here keeps the start time of an empty record out of the message.
    if (lost.count == 0) return CheckResult(shared_from_this(), CheckStatus::ok, "No change events were lost.");
    const std::string since = local_time_text(lost.since);
    // The server still works, so this is a warning. Count and time are repeated in the details,
    // which spares readers of the result from parsing the message.
    return CheckResult(shared_from_this(), CheckStatus::warning,
                       fmt::format("{} change event(s) could not be sent to the message bus since {}: Redis refused "
                                   "to store them, so consoles and agents missed these changes.",
                                   lost.count, since),
                       Map{{"count", Value(static_cast<std::int64_t>(lost.count))}, {"since", Value(since)}});
  }

 private:
  // "2026-03-01 14:05:09" in local time.
  static std::string local_time_text(std::int64_t unix_seconds) {
    const auto time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    ::localtime_r(&time, &local);
    // The format yields 19 characters for a four-digit year, well within the buffer. strftime
    // returns the length written, or 0 if the text does not fit, which would give an empty string.
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
  }
};

// Tests the connection itself and leaves module, memory and lost events to partial checks. These
// carry depot_check as well, like this one.
class RedisCheck : public Check {
 public:
  RedisCheck()
      : Check(CheckFields{
            .id = "redis",
            .name = "Redis",
            .description = "Check Redis Server State.",
            .documentation = kelm::utils::joined_lines(
                {"Checks whether the Redis server is available and whether the RedisTimeSeries module is loaded.",
                 "If the server is not available or the module is not loaded, this is considered an error.",
                 "Also checks whether the memory usage is not too high."}),
            .depot_check = true}) {}

 protected:
  // The client is created only for its connection test and dropped at once. If that throws, no
  // partial check is attached.
  CheckResult check_impl(const CheckSettings& settings) override {
    (void)settings.redis.client(kRedisConnectTimeout, true);
    // The order here is the order of the partial results.
    add_partial_checks(settings, {std::make_shared<RedisTimeseriesCheck>(), std::make_shared<RedisMemoryUsageCheck>(),
                                  std::make_shared<RedisLostChangeEventsCheck>()});
    return CheckResult(shared_from_this(), CheckStatus::ok, "The connection to the Redis server does work.");
  }
};

// Asks Grafana's health page and judges the answer in steps: HTTP status, state of its database,
// then version. The first step that fails decides the result, so a broken database is reported
// even when the version is too old as well.
class GrafanaHealth : public Check {
 public:
  GrafanaHealth()
      : Check(CheckFields{.id = "grafana",
                          .name = "Grafana Health Check",
                          .description = "Check Grafana Health Check",
                          .documentation = "Checks whether the Grafana server is accessible and whether the Grafana "
                                           "version is too old."}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const std::string internal_url = options_of(settings)->get_string("grafana_internal_url");
    // The parsed view refers to the characters of internal_url, which therefore has to outlive it.
    const auto parsed = boost::urls::parse_uri(internal_url);
    if (!parsed) throw std::runtime_error(fmt::format("Invalid Grafana URL '{}'", internal_url));
    std::string url = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port()) + "/api/health";
    const utils::HttpClientSession session = utils::make_requests_session(
        std::string(parsed->encoded_host()), options_of(settings)->get_string("ssl_trusted_certs"));
    kelm::client::HttpRequest request;
    request.url = url;
    request.connect_timeout = kGrafanaTimeout;
    request.read_timeout = kGrafanaTimeout;
    // Grafana on this host speaks plain HTTP by default; its health page needs no credentials.
    request.allow_http = true;
    const kelm::client::HttpAnswer answer = session.perform(std::move(request));
    // Tested before the body is decoded, since an error answer may have an empty body or one that
    // is not JSON.
    if (answer.status != 200) {
      return CheckResult(shared_from_this(), CheckStatus::error,
                         fmt::format("Cannot connect to grafana server, status code: {}", answer.status));
    }
    const Value body = kelm::types::json_decode(answer.body);
    // Stands in when the body is valid JSON but no object. The lookup then finds no "database" and
    // the result is an error.
    const Map empty;
    const Map& health = body.is_map() ? body.as_map() : empty;
    const Value* database = health.find("database");
    if (database == nullptr || !database->is_string() || database->as_string() != "ok") {
      return CheckResult(shared_from_this(), CheckStatus::error, "Grafana database is not OK.");
    }
    const Value* version = health.find("version");
    // The database has already been found in order here, so a missing version is only a warning.
    if (version == nullptr || !version->is_string()) {
      return CheckResult(shared_from_this(), CheckStatus::warning, "Grafana version information is missing.");
    }
    const std::string& reported = version->as_string();
    // A build suffix after '+' is cut off before comparing: "11.3.1+security-01" is compared as
    // 11.3.1 and is too old, "11.3.2+security-01" as 11.3.2 and passes. Without a '+', find
    // returns npos and substr keeps the whole text. The message shows the full version.
    if (kelm::utils::compare_versions(reported.substr(0, reported.find('+')), "<", kGrafanaMinimumVersion)) {
      return CheckResult(shared_from_this(), CheckStatus::warning, "Grafana version is too old. Version: " + reported);
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "Grafana server is accessible.");
  }
};

// Tries an anonymous bind against the configured server. It tests whether the server can be
// reached, not whether a login would succeed, so a bind the server rejects still counts as a
// working connection.
class LdapConnectionCheck : public Check {
 public:
  LdapConnectionCheck()
      : Check(CheckFields{.id = "ldap_connection",
                          .name = "LDAP Connection",
                          .description = "Checks whether KELM can connect to the configured LDAP server.",
                          .documentation = "Checks whether kelm can connect to the configured LDAP server."}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    if (settings.global == nullptr) throw std::logic_error("No global configuration for the health checks");
    const Value url_value = settings.global->get("ldap_auth", "ldap_url");
    const std::string url = url_value.is_string() ? url_value.as_string() : std::string();
    // LDAP logins are optional, so an empty URL, or a value that is no string, is a normal state
    // and not an error.
    if (url.empty()) return CheckResult(shared_from_this(), CheckStatus::ok, "LDAP authentication is not configured.");
    // ldap_initialize takes only scheme, host and port, so the base DN and the rest of the URL are
    // removed first. An invalid URL throws here, before a handle exists.
    const std::string server = ldap_uri_to_str(url);

    LDAP* ldap = nullptr;
    // Holds a reference to the pointer, not a copy, because ldap_initialize fills in the handle
    // only afterwards. It releases the handle on each way out and does nothing while the pointer
    // is null.
    struct Unbind {
      LDAP*& ldap;
      ~Unbind() {
        if (ldap != nullptr) ::ldap_unbind_ext_s(ldap, nullptr, nullptr);
      }
    } unbind{ldap};
    int rc = ::ldap_initialize(&ldap, server.c_str());
    if (rc == LDAP_SUCCESS) {
      // ldap_initialize only prepares the handle; the bind below opens the connection. The options
      // therefore have to be set in between to take effect for it.
      const int version = LDAP_VERSION3;
      ::ldap_set_option(ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
      ::ldap_set_option(ldap, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
      // Used for two libldap limits: the network timeout covers connecting, the other one waiting
      // for the answer of a synchronous call. With only the first, a server that accepts the
      // connection but never answers could block the check.
      const timeval timeout{kLdapTimeoutSeconds, 0};
      ::ldap_set_option(ldap, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
      ::ldap_set_option(ldap, LDAP_OPT_TIMEOUT, &timeout);
      // An empty password together with the null DN makes this an anonymous simple bind, which
      // needs no credentials.
      berval anonymous{0, nullptr};
      rc = ::ldap_sasl_bind_s(ldap, nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr);
    }
    // Negative codes are the client's own failures (no connection, time-out, TLS); a result code
    // the server answered with leaves the connection proven.
    if (rc < 0) {
      return CheckResult(shared_from_this(), CheckStatus::error, "Could not connect to LDAP Server.",
                         Map{{"error", std::string(::ldap_err2string(rc))}});
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "The connection to the LDAP server does work.");
  }
};

// Judges the age of the last backup by the remaining lifetime of a Redis marker key, without
// reading the marker's value or looking at a backup file.
class BackupCheck : public Check {
 public:
  BackupCheck()
      : Check(CheckFields{.id = "kelm_backup",
                          .name = "KELM Backup",
                          .description = "Checks if the backup is up to date.",
                          .documentation = "Checks if the backup is up to date. The backup is considered up to date "
                                           "if it was created less than config.max_backup_age hours ago."}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const std::int64_t max_age = options_of(settings)->get_int("max_backup_age");
    auto client = settings.redis.client();
    // TTL answers with the remaining seconds, with -2 if the key does not exist and with -1 if it
    // never expires.
    const redis::Reply ttl = client.command("TTL", backup::backup_marker_key(settings.redis));
    // Covers an expired or absent marker as well as one without expiry, whose age cannot be
    // derived. Only this result carries the version string as its last argument.
    if (ttl.integer <= 0) {
      return CheckResult(
          shared_from_this(), CheckStatus::error,
          fmt::format("The last successful backup was created more than {} hours ago.", max_age), Map{},
          config::get_version_string());
    }
    // The marker is expected to live for the maximum age plus the tolerance, so less than the
    // tolerance remaining means that the maximum age has passed. With 24 hours and a tolerance of
    // 12240 s it starts at 98640 s: after 23 hours 15840 s remain, which is ok, after 25 hours
    // 8640 s, which is a warning.
    if (ttl.integer < backup::BACKUP_TIME_TOLERANCE(max_age)) {
      return CheckResult(
          shared_from_this(), CheckStatus::warning,
          fmt::format("The last successful backup is approaching the maximum allowed age of {} hours.", max_age));
    }
    return CheckResult(shared_from_this(), CheckStatus::ok, "Backup is up to date.");
  }
};

// One of the three fixed locations of a depot.
struct DepotLocation {
  const char* kind;       // "depot", "workbench", "repository"
  const char* attribute;  // the host attribute
  std::string_view fixed;
};
// The checks keep references to these elements, so the table needs static storage. The fixed paths
// must not end in a slash, because the configured path loses its trailing slashes before the
// comparison.
constexpr DepotLocation kDepotLocations[] = {
    {"depot", "depotLocalUrl", config::DEPOT_DIR},
    {"workbench", "workbenchLocalUrl", config::WORKBENCH_DIR},
    {"repository", "repositoryLocalUrl", config::REPOSITORY_DIR},
};

// Checks one location of one depot. DepotserverCheck creates an instance for each pair of depot
// and location, and the id contains both to tell them apart, as in
// "depotservers:d1.test.local:depot_path".
class DepotLocationCheck : public Check {
 public:
  // The base class is initialised first and still reads depot_id_; only then is the string moved
  // into the member. Code added after that must use depot_id.
  DepotLocationCheck(const DepotLocation& location, std::string depot_id_)
      : Check(CheckFields{.id = fmt::format("depotservers:{}:{}_path", depot_id_, location.kind),
                          .name = fmt::format("Depotserver {} path on '{}'", location.kind, depot_id_)}),
        depot_id(std::move(depot_id_)),
        location_(location) {}
  std::string depot_id;
  Map own_fields() const override { return {{"depot_id", depot_id}}; }

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    const Value hosts = call_backend(settings, "host_getObjects", List{}, Map{{"id", depot_id}});
    // The depot was listed when this check was created but may have been deleted since. Without
    // this test, front() would be called on an empty list.
    if (!hosts.is_list() || hosts.as_list().empty()) {
      throw std::runtime_error(fmt::format("Depot '{}' not found", depot_id));
    }
    const Value* url = hosts.as_list().front().as_map().find(location_.attribute);
    // A missing, null or non-string attribute becomes an empty path, which differs from the fixed
    // one and so leads to the error below.
    std::string path = url != nullptr && url->is_string() ? url->as_string() : std::string();
    if (path.starts_with("file://")) path.erase(0, 7);
    while (path.ends_with('/')) path.pop_back();
    Map details{{"depot_id", depot_id}, {std::string(location_.kind) + "_path", path}};
    if (path == location_.fixed) {
      return CheckResult(shared_from_this(), CheckStatus::ok,
                         fmt::format("The configured {} corresponds to the default.", location_.kind), std::move(details));
    }
    return CheckResult(shared_from_this(), CheckStatus::error,
                       fmt::format("The local {} path is no longer configurable in version 4.3 and is set to '{}' on "
                                   "depot '{}'.",
                                   location_.kind, path, depot_id),
                       std::move(details), std::string("4.3"));
  }

 private:
  // A reference into kDepotLocations; a temporary DepotLocation passed to the constructor would
  // leave it dangling.
  const DepotLocation& location_;
};

// Lists the depots and hands the actual comparison to one DepotLocationCheck per depot and
// location. Its own result is ok; problems show up in the partial results.
class DepotserverCheck : public Check {
 public:
  DepotserverCheck()
      : Check(CheckFields{
            .id = "depotservers",
            .name = "Depotserver",
            .description = "The KELM repository, workbench and depot must be located under /var/lib/kelm/. If this "
                           "is not the case, an error will be reported.",
            .documentation = kelm::utils::joined_lines({"The KELM repository, workbench and depot must be located under /var/lib/kelm/.",
                                           "If this is not the case, an error will be reported."})}) {}

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // Only the ids are requested, since each partial check fetches its host again when it runs and
    // so sees the current paths.
    const Value depots =
        call_backend(settings, "host_getObjects", List{}, Map{{"attributes", List{Value("id")}}, {"type", "KelmDepotserver"}});
    std::vector<std::shared_ptr<Check>> checks;
    // The conditional expression yields a temporary list that lives until the loop ends, so the id
    // reference inside stays valid. An answer that is no list counts as having no depots.
    for (const auto& depot : depots.is_list() ? depots.as_list() : List{}) {
      const std::string& id = depot.as_map().at("id").as_string();
      for (const DepotLocation& location : kDepotLocations) checks.push_back(std::make_shared<DepotLocationCheck>(location, id));
    }
    add_partial_checks(settings, checks);
    return CheckResult(shared_from_this(), CheckStatus::ok, "No problems found with the depot servers.");
  }
};

}  // namespace

// Returns a new string without path, query or user information, none of which ldap_initialize
// needs to reach the server.
std::string ldap_uri_to_str(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid LDAP URL '{}'", url));
  }
  std::string out = parsed->scheme() == "ldaps" ? "ldaps://" : "ldap://";
  out += parsed->encoded_host();
  // Without an explicit port nothing is appended, and the LDAP library uses the default port of
  // the scheme.
  if (parsed->has_port()) out += ":" + std::string(parsed->port());
  return out;
}

// The factories use make_shared because the checks call shared_from_this, which requires that a
// shared_ptr already owns the object. Each call creates a new check.
std::shared_ptr<Check> make_mysql_check() { return std::make_shared<MysqlCheck>(); }
std::shared_ptr<Check> make_unique_hardware_addresses_check() { return std::make_shared<UniqueHardwareAddressesCheck>(); }
std::shared_ptr<Check> make_redis_check() { return std::make_shared<RedisCheck>(); }
std::shared_ptr<Check> make_grafana_check() { return std::make_shared<GrafanaHealth>(); }
std::shared_ptr<Check> make_ldap_connection_check() { return std::make_shared<LdapConnectionCheck>(); }
std::shared_ptr<Check> make_backup_check() { return std::make_shared<BackupCheck>(); }
std::shared_ptr<Check> make_depot_server_check() { return std::make_shared<DepotserverCheck>(); }

void register_backend_checks(CheckManager& manager) { manager.register_check({make_depot_server_check()}); }
void register_backup_checks(CheckManager& manager) { manager.register_check({make_backup_check()}); }
void register_grafana_checks(CheckManager& manager) { manager.register_check({make_grafana_check()}); }
void register_ldap_checks(CheckManager& manager) { manager.register_check({make_ldap_connection_check()}); }
// MysqlConfigurationCheck is left out on purpose of registration: MysqlCheck attaches it itself,
// and registering it here too would list it twice.
void register_mysql_checks(CheckManager& manager) {
  manager.register_check({make_mysql_check(), make_unique_hardware_addresses_check()});
}
// The module, memory and lost event checks come in through RedisCheck as partial checks.
void register_redis_checks(CheckManager& manager) { manager.register_check({make_redis_check()}); }

}  // namespace vozarerid::check::dependency_checks
