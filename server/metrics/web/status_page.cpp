/*
 * Serves a plain-text status page of "name: value" lines under /status, and a fixed short answer
 * that needs no Redis. For the full page, the handler gathers the Redis facts first, then the
 * certificates' remaining days, and formats them with the settings captured at set-up. Redis
 * trouble is turned into data on the way, so the page is still delivered and reports the error in
 * its body.
 */
#include "server/metrics/web/status_page.hpp"

#include <chrono>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "server/redis/client.hpp"
#include "server/redis/info.hpp"
#include "server/redis/lost_change_events.hpp"

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;
using kelm::types::Map;
using kelm::types::Value;

constexpr double kRedisTimeout = 3.0;

// Local time with its offset, ISO 8601 without fractions: 2026-03-01T14:05:09+01:00.
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string result(text, length);
  // strftime writes the offset as "+0100"; the colon goes before its last two digits, giving
  // "+01:00". The length check keeps the subtraction from wrapping when strftime returned nothing.
  if (result.size() >= 5) result.insert(result.size() - 2, ":");
  return result;
}

// A missing or non-numeric value counts as 0, so one odd field does not spoil a sum.
double number_of(const Value* value) {
  if (value == nullptr) return 0;
  if (value->is_int()) return static_cast<double>(value->as_int());
  if (value->is_double()) return value->as_double();
  return 0;
}

// The value -1 means "not read", as distinct from a real 0. Fields are filled one after another,
// so a failure midway leaves the earlier ones with their real figures.
struct RedisFacts {
  bool ok = true;
  std::string error;
  std::int64_t memory = -1;
  std::int64_t memory_total = -1;
  // Change events that the daemon's workers could not send to the bus.
  std::int64_t lost_change_events = -1;
};

asio::awaitable<RedisFacts> redis_facts(const redis::RedisAccess& redis) {
  RedisFacts facts;
  try {
    auto client = co_await redis.async_client(kRedisTimeout, true);
    (void)co_await client.command("PING");
    const Map info = co_await redis::async_get_redis_info(client);
    if (const Value* memory = info.find("memory"); memory != nullptr && memory->is_map()) {
      facts.memory_total = static_cast<std::int64_t>(number_of(memory->as_map().find("used_memory")));
    }
    // Sums the memory of the key groups: groups of 100 and 250 give 350. Without any groups the
    // result is 0, not -1.
    std::int64_t keys_memory = 0;
    if (const Value* groups = info.find("key_info"); groups != nullptr && groups->is_map()) {
      for (const auto& [name, group] : groups->as_map()) {
        if (group.is_map()) keys_memory += static_cast<std::int64_t>(number_of(group.as_map().find("memory")));
      }
    }
    facts.memory = keys_memory;
    const redis::LostChangeEvents lost =
        co_await redis::async_read_lost_change_events(client, redis::lost_change_events_key(redis));
    facts.lost_change_events = static_cast<std::int64_t>(lost.count);
  } catch (const std::exception& error) {
    facts.ok = false;
    facts.error = error.what();
    // An exception may have an empty text; this keeps the page's error line from being blank.
    if (facts.error.empty()) facts.error = "connection error";
  }
  co_return facts;
}

application::Response text(int status, std::string body) {
  application::Response response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
  return response;
}

}  // namespace

void status_setup(application::VozareridApp& app, StatusSettings settings) {
  // The handler outlives this call, so it holds the settings through a shared pointer.
  auto shared = std::make_shared<const StatusSettings>(std::move(settings));
  app.mount("/status", [shared](application::Request& request,
                                application::Responder& responder) -> asio::awaitable<void> {
    const StatusSettings& s = *shared;
    // Answered ahead of the `disabled` check and of any Redis access, so it works even when the
    // full page is off or Redis is down.
    if (request.path == "/status/short") {
      co_await responder.send(text(200, "status: ok\n"));
      co_return;
    }
    // The mount also receives deeper paths; "/status/other" ends here with 404.
    if (request.path != "/status" && request.path != "/status/") {
      co_await responder.send(text(404, ""));
      co_return;
    }
    // Asked on each request, so a change takes effect without a new set-up.
    if (s.disabled && s.disabled()) {
      application::Response not_found{404, {}, {}};
      co_await responder.send(std::move(not_found));
      co_return;
    }
    const RedisFacts redis = co_await redis_facts(s.redis);
    // Both day counts come from optional callbacks; an unset one shows as 0.
    const std::int64_t ca_days = s.ca_valid_days ? s.ca_valid_days() : 0;
    const std::int64_t cert_days = s.cert_valid_days ? s.cert_valid_days() : 0;
    std::string body;
    const auto line = [&body](std::string_view name, auto value) { fmt::format_to(std::back_inserter(body), "{}: {}\n", name, value); };
    line("status", redis.ok ? "ok" : "error");
    line("version", s.version);
    line("date", local_time_text());
    line("node", s.node_name);
    line("fqdn", s.fqdn);
    line("redis-status", redis.ok ? "ok" : "error");
    line("redis-error", redis.error);
    line("redis-mem", redis.memory);
    line("redis-mem-total", redis.memory_total);
    line("lost-change-events", redis.lost_change_events);
    line("ssl-ca-valid-days", ca_days);
    line("ssl-cert-valid-days", cert_days);
    // The HTTP status is 200 even when Redis failed, so readers must look at the "status" line.
    co_await responder.send(text(200, std::move(body)));
  });
}

}  // namespace vozarerid::metrics
