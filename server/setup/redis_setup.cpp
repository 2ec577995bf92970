/*
 * Clears stale keys out of Redis in one sequence over a single client: fixed counters first, then
 * session stores, log streams and the statistics of deprecated calls. The last three find their
 * keys by pattern scan and decide from the key's own text or a stored timestamp. The final step
 * also rebuilds the set of method names, so that it lists just the methods whose statistics were
 * kept.
 */
#include "server/setup/redis_setup.hpp"

#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "common/logging/logger.hpp"
#include "server/config/constants.hpp"
#include "server/redis/keys.hpp"

namespace vozarerid::setup {

namespace {

kelm::logging::KELMLogger& redis_setup_log() { return kelm::logging::get_logger("vozarerid.setup"); }

// "YYYY-MM-DDTHH:MM:SSZ" as written by the call statistics; none for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text) {
  // The length is tested first, which keeps every index used here and in `number` within the text.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Second 60 is accepted for leap seconds. The day is not checked against the month; `timegm`
  // carries the excess over, so 31 April becomes 1 May.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // `timegm` reads the fields as UTC; `mktime` would shift the result by the host's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void setup_redis(const redis::RedisAccess& redis, const std::string& node_name,
                 std::chrono::system_clock::time_point now) {
  auto client = redis.client();
  redis::delete_recursively(client, "status");
  for (const char* type : {"stats:client:failed_auth", "stats:client:num_http_request", "stats:client:sum_http_request",
                           "stats:client:sum_http_request_number"}) {
    redis::delete_recursively(client, redis.key(type));
  }

  for (const std::string& key : client.scan_keys(redis.key("session:*"), 1000)) {
    // ":session:" has nine characters, so the id starts at `at + 9` and runs to the next ':' or
    // the end of the key. A key ending in ":session:abc:x" yields "abc", which is no valid id, so
    // the key goes.
    const std::size_t at = key.rfind(":session:");
    std::string_view id = std::string_view(key).substr(at + 9);
    id = id.substr(0, id.find(':'));
    if (valid_session_id(id)) continue;
    redis_setup_log().info("Deleting obsolete session store {}", key);
    redis::delete_recursively(client, key);
  }

  for (const std::string& key : client.scan_keys(redis.key("log:*"), 1000)) {
    if (std::string_view(key).substr(key.rfind(':') + 1) == node_name) continue;
    redis_setup_log().info("Deleting obsolete log {}", key);
    redis::delete_recursively(client, key);
  }

  const std::string deprecated = redis.key("stats:rpcs:deprecated:");
  std::set<std::string> handled;
  std::vector<std::string> kept;
  for (const std::string& key : client.scan_keys(deprecated + "*", 1000)) {
    std::string method = key.substr(deprecated.size());
    method = method.substr(0, method.find(':'));
    // "methods" is the index set, not a method. A method can have several keys, and `handled`
    // makes sure it is judged once.
    if (method == "methods" || !handled.insert(method).second) continue;
    const std::string base = deprecated + method;
    const redis::Reply last_call = client.command("GET", base + ":last_call");
    if (!last_call.is_string()) {
      redis_setup_log().info("Deleting deprecated RPC call without last_call: {}", base);
      redis::delete_recursively(client, base);
      continue;
    }
    const auto time = parse_utc_timestamp(last_call.string());
    // An unreadable timestamp counts as expired. An age of exactly the limit is still kept, and so
    // is a time in the future, whose age is negative.
    if (!time || now - *time > std::chrono::seconds(config::DEPRECATED_RPC_CALL_EXPIRE_SECONDS)) {
      redis_setup_log().info("Deleting expired deprecated RPC call {}", base);
      redis::delete_recursively(client, base);
      continue;
    }
    kept.push_back(method);
  }
  const std::string methods = deprecated + "methods";
  // The set is dropped first because SADD only adds and would leave removed methods in it. SADD
  // without members is an error, hence the check for an empty list.
  client.command("DEL", methods);
  if (!kept.empty()) {
    redis::Command add("SADD", methods);
    for (const auto& method : kept) add.arg(method);
    client.call(add);
  }
}

}  // namespace vozarerid::setup
