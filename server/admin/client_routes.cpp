// Blocked clients, client sessions and the JSON-RPC call records of the administration interface.
#include <algorithm>
#include <array>
#include <tuple>
#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "server/admin/routes.hpp"
#include "server/redis/client.hpp"
#include "server/redis/ip_key.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

kelm::logging::KELMLogger& admin_log() { return kelm::logging::get_logger("vozarerid.admin"); }

std::string failed_auth_key(const redis::RedisAccess& redis, std::string_view address) {
  return redis.key("stats:client:failed_auth:") + redis::ip_address_to_redis_key(address);
}
std::string blocked_key(const redis::RedisAccess& redis, std::string_view address) {
  return redis.key("stats:client:blocked:") + redis::ip_address_to_redis_key(address);
}

List text_list(const std::vector<std::string>& texts) {
  List list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

asio::awaitable<Map> unblock_all(const redis::RedisAccess& redis) {
  auto client = co_await redis.async_client();
  std::vector<std::string> keys = co_await client.scan_keys(redis.key("stats:client:failed_auth:*"), 1000);
  std::vector<std::string> blocked = co_await client.scan_keys(redis.key("stats:client:blocked:*"), 1000);
  keys.insert(keys.end(), blocked.begin(), blocked.end());
  std::set<std::string> unique_keys;
  std::set<std::string> clients;
  std::vector<redis::Command> deletes;
  for (const auto& key : keys) {
    if (!unique_keys.insert(key).second) continue;
    admin_log().debug("redis key to delete: {}", key);
    deletes.emplace_back("DEL", key);
    clients.insert(redis::ip_address_from_redis_key(key.substr(key.rfind(':') + 1)));
  }
  if (!deletes.empty()) (void)co_await client.call_all(std::move(deletes));
  co_return Map{{"clients", text_list({clients.begin(), clients.end()})},
                {"redis-keys", text_list({unique_keys.begin(), unique_keys.end()})}};
}

asio::awaitable<Map> unblock_client(const redis::RedisAccess& redis, std::string address) {
  auto client = co_await redis.async_client();
  const std::vector<std::string> keys = {failed_auth_key(redis, address), blocked_key(redis, address)};
  std::vector<redis::Command> deletes;
  for (const auto& key : keys) deletes.emplace_back("DEL", key);
  const std::vector<redis::Reply> replies = co_await client.call_all(std::move(deletes));
  std::vector<std::string> deleted;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (replies[i].is_integer() && replies[i].integer > 0) deleted.push_back(keys[i]);
  }
  co_return Map{{"client", std::move(address)}, {"redis-keys", text_list(deleted)}};
}

asio::awaitable<Map> delete_client_sessions(const redis::RedisAccess& redis, std::string address) {
  auto client = co_await redis.async_client();
  const std::string set_key = redis.key("address_to_session:") + redis::ip_address_to_redis_key(address);
  const redis::Reply members = co_await client.command("SMEMBERS", set_key);
  std::vector<std::string> sessions;
  std::vector<std::string> keys;
  for (const auto& member : members.elements) {
    sessions.push_back(member.string());
    keys.push_back(redis.key("session:") + member.string());
  }
  if (!sessions.empty()) {
    auto transaction = client.pipeline(true);
    for (const auto& key : keys) transaction.command("DEL", key);
    transaction.command("DEL", set_key);
    (void)co_await transaction.execute();
  }
  co_return Map{{"client", std::move(address)}, {"sessions", text_list(sessions)}, {"redis-keys", text_list(keys)}};
}

// The fields of a session hash that the list shows (a session's groups, host and version stay
// in Redis).
constexpr std::array<std::string_view, 9> kListedFields = {"client_addr", "created",       "last_used",
                                                           "messagebus_last_used", "max_age", "user_agent",
                                                           "authenticated", "username",  "auth_methods"};

struct SessionEntry {
  std::string address;
  std::int64_t validity = 0;
  Map fields;
};

// One live session as the list shows it from the reply of HMGET of kListedFields; none for a
// hash that holds no live session.
std::optional<SessionEntry> session_entry(const std::string& key, const redis::Reply& reply, double now) {
  if (reply.is_error()) {
    admin_log().warning("Failed to read session {}: {}", key, reply.str);
    return std::nullopt;
  }
  if (!reply.is_array() || reply.elements.size() != kListedFields.size() || !reply.elements[0].is_string()) {
    return std::nullopt;
  }
  Map stored;
  stored.reserve(kListedFields.size());
  for (std::size_t i = 0; i < kListedFields.size(); ++i) {
    if (reply.elements[i].is_string()) {
      stored.append_unique(std::string(kListedFields[i]), Value(Bytes{reply.elements[i].str}));
    }
  }
  session::KELMSession session(reply.elements[0].str);
  try {
    session.deserialize(stored);
  } catch (const std::exception& error) {
    admin_log().warning("Failed to read session {}: {}", key, error.what());
    return std::nullopt;
  }
  const std::int64_t validity = session.validity(now);
  if (validity <= 0) return std::nullopt;
  List methods;
  for (const auto method : session.auth_methods()) methods.emplace_back(session::authentication_method_value(method));
  const std::string id = key.substr(key.rfind(':') + 1);
  return SessionEntry{session.client_addr(), validity,
                      Map{{"created", session.created()},
                          {"last_used", session.last_used()},
                          {"messagebus_last_used", session.messagebus_last_used()},
                          {"validity", validity},
                          {"max_age", session.max_age()},
                          {"user_agent", session.user_agent()},
                          {"authenticated", session.authenticated()},
                          {"username", session.username()},
                          {"auth_methods", std::move(methods)},
                          {"address", session.client_addr()},
                          {"session_id", id.substr(0, 6) + "..."}}};
}

asio::awaitable<List> session_list(const redis::RedisAccess& redis) {
  auto client = co_await redis.async_client();
  const std::vector<std::string> keys = co_await client.scan_keys(redis.key("session:*"), 1000);
  std::vector<redis::Command> reads;
  reads.reserve(keys.size());
  for (const auto& key : keys) {
    redis::Command read("HMGET", key);
    for (const auto field : kListedFields) read.arg(field);
    reads.push_back(std::move(read));
  }
  std::vector<redis::Reply> replies;
  if (!reads.empty()) replies = co_await client.call_all(std::move(reads));
  const double now = session::unix_now();
  std::vector<SessionEntry> entries;
  entries.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto entry = session_entry(keys[i], replies[i], now)) entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const SessionEntry& a, const SessionEntry& b) {
    return std::tie(a.address, a.validity) < std::tie(b.address, b.validity);
  });
  List list;
  list.reserve(entries.size());
  for (auto& entry : entries) list.emplace_back(std::move(entry.fields));
  co_return list;
}

Value field_or(const Map& record, std::string_view name, Value fallback) {
  const Value* value = record.find(name);
  return value != nullptr && !value->is_null() ? *value : fallback;
}

asio::awaitable<List> rpc_list(const redis::RedisAccess& redis) {
  auto client = co_await redis.async_client();
  const redis::Reply reply = co_await client.command("LRANGE", redis.key("stats:rpcs"), 0, -1);
  std::vector<Map> records;
  for (const auto& element : reply.elements) {
    Value decoded;
    try {
      decoded = kelm::utils::msgpack_decode(element.str);
    } catch (const std::exception& error) {
      admin_log().warning("Skipping an unreadable JSON-RPC call record: {}", error.what());
      continue;
    }
    if (!decoded.is_map()) continue;
    const Map& record = decoded.as_map();
    records.push_back(Map{{"rpc_num", field_or(record, "rpc_num", Value())},
                          {"method", field_or(record, "method", Value())},
                          {"params", field_or(record, "num_params", Value())},
                          {"results", field_or(record, "num_results", Value())},
                          {"date", field_or(record, "date", "2020-01-01T00:00:00Z")},
                          {"client", field_or(record, "client", "0.0.0.0")},
                          {"deprecated", field_or(record, "deprecated", false)},
                          {"error", field_or(record, "error", false)},
                          {"duration", field_or(record, "duration", Value())}});
  }
  const auto number = [](const Map& record) {
    const Value& value = record.at("rpc_num");
    return value.is_number() ? value.as_double() : 0.0;
  };
  std::stable_sort(records.begin(), records.end(),
                   [&number](const Map& a, const Map& b) { return number(a) > number(b); });
  List list;
  for (auto& record : records) list.emplace_back(std::move(record));
  co_return list;
}

// The client address of a body, or the error `message`.
std::string client_address(const Request& request, const char* message) {
  Map body = json_body_map(request);
  auto address = text_field(body, "client_addr");
  if (!address) fail(500, message);
  return *address;
}

}  // namespace

void add_client_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings) {
  add.rest("/unblock-all", {"POST"}, "unblock_all_clients",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             std::string error;
             try {
               co_return Value(co_await unblock_all(settings->redis));
             } catch (const std::exception& failure) {
               error = failure.what();
             }
             admin_log().error("Error while removing redis client keys: {}", error);
             fail(500, "Error while removing redis client keys", error);
           });
  add.rest("/unblock-client", {"POST"}, "unblock_client",
           [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             std::string error;
             try {
               std::string address = client_address(request, "client_addr missing");
               co_return Value(co_await unblock_client(settings->redis, std::move(address)));
             } catch (const std::exception& failure) {
               error = failure.what();
             }
             admin_log().error("Error while removing redis client keys: {}", error);
             fail(500, "Error while removing redis client keys.", error);
           });
  add.rest(
      "/delete-client-sessions", {"POST"}, "delete_client_sessions",
      [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        std::string address = client_address(request, "client_addr missing");
        co_return Value(co_await delete_client_sessions(settings->redis, std::move(address)));
      },
      500);
  add.rest("/session-list", {"GET"}, "get_session_list",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             co_return Value(co_await session_list(settings->redis));
           });
  add.rest("/blocked-clients", {"GET"}, "get_blocked_clients",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto client = co_await settings->redis.async_client();
             const std::string base = settings->redis.key("stats:client:blocked:");
             const std::vector<std::string> keys = co_await client.scan_keys(base + "*", 1000);
             List addresses;
             for (const auto& key : keys) addresses.emplace_back(redis::ip_address_from_redis_key(key.substr(base.size())));
             rest::RESTResponse response(Value(std::move(addresses)));
             response.headers().set("X-Total-Count", std::to_string(keys.size()));
             co_return response;
           });
  add.rest("/rpc-list", {"GET"}, "get_rpc_list", [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    co_return Value(co_await rpc_list(settings->redis));
  });
  add.rest("/rpc-count", {"GET"}, "get_rpc_count", [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    auto client = co_await settings->redis.async_client();
    const redis::Reply length = co_await client.command("LLEN", settings->redis.key("stats:rpcs"));
    co_return Value(Map{{"rpc_count", length.integer}});
  });
}

}  // namespace vozarerid::admin
