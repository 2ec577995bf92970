/*
 * Converts the application state between its struct, its map form and the MessagePack value kept
 * in Redis, and announces changes on the message bus. Storing encodes the result of to_dict under
 * one key; loading decodes it and passes it through from_dict, which rejects unknown types and
 * fields. A load can also turn a pending state into an accomplished one once no worker record
 * contradicts it, and does that under the Redis lock. The store functions take no lock themselves,
 * so their callers must hold it.
 */
#include "server/application/app_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/message.hpp"
#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/msgpack.hpp"
#include "server/config/config.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/client.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"

namespace vozarerid::application {

namespace asio = boost::asio;
using kelm::exceptions::ValueError;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& state_log() { return kelm::logging::get_logger("vozarerid.application"); }

std::vector<std::string> normalise_exceptions(const Value& value) {
  std::vector<std::string> networks;
  if (value.is_null()) return networks;
  for (const auto& item : kelm::types::forceList(value)) {
    networks.push_back(kelm::types::parse_ip_network(kelm::types::forceString(item), true).text());
  }
  std::sort(networks.begin(), networks.end());
  networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
  return networks;
}

}  // namespace

// The match is exact, so "Normal" gives nullopt. These texts must stay the inverse of type_text,
// because stored states are written with one and read with the other.
std::optional<AppStateType> app_state_type_from_text(std::string_view text) {
  if (text == "startup") return AppStateType::startup;
  if (text == "normal") return AppStateType::normal;
  if (text == "maintenance") return AppStateType::maintenance;
  if (text == "shutdown") return AppStateType::shutdown;
  return std::nullopt;
}

AppState AppState::maintenance(const Value& retry_after, std::string message,
                               const std::optional<Value>& address_exceptions, bool accomplished) {
  AppState state{AppStateType::maintenance, accomplished};
  state.retry_after = kelm::types::forceInt(retry_after);
  state.message = std::move(message);
  if (address_exceptions) state.address_exceptions = normalise_exceptions(*address_exceptions);
  return state;
}

std::string_view AppState::type_text() const {
  switch (type) {
    case AppStateType::startup:
      return "startup";
    case AppStateType::normal:
      return "normal";
    case AppStateType::maintenance:
      return "maintenance";
    case AppStateType::shutdown:
      return "shutdown";
  }
  // Reached only when type holds a value outside the enumerators.
  return "";
}

Map AppState::to_dict() const {
  Map map;
  map.insert_or_assign("accomplished", accomplished);
  // from_dict refuses these keys for the other types, so writing them for every state would make a
  // stored normal state unreadable.
  if (type == AppStateType::maintenance) {
    map.insert_or_assign("retry_after", retry_after);
    map.insert_or_assign("message", message);
    List networks;
    for (const auto& network : address_exceptions) networks.emplace_back(network);
    map.insert_or_assign("address_exceptions", std::move(networks));
  }
  map.insert_or_assign("type", std::string(type_text()));
  return map;
}

AppState AppState::from_dict(Map map) {
  const Value* type = map.find("type");
  std::optional<AppStateType> variant;
  // A missing type, one that is no string and an unknown name all leave variant unset and end in
  // the same error, which differs only in how the value is shown.
  if (type && type->is_string()) variant = app_state_type_from_text(type->as_string());
  if (!variant) {
    const std::string shown = !type                ? std::string("None")
                              : type->is_string() ? kelm::types::quote(type->as_string())
                                                  : kelm::types::repr(*type);
    throw ValueError(fmt::format("Invalid AppState type {}", shown));
  }
  // type points into map and must not be used after this move; variant is a copy and stays valid.
  return from_dict(*variant, std::move(map));
}

AppState AppState::from_dict(AppStateType variant, Map map) {
  bool accomplished = false;
  Value retry_after = kDefaultRetryAfter;
  std::string message(kDefaultMaintenanceMessage);
  // Keeps a missing key apart from a null value: missing leaves the two loopback networks in
  // place, null empties the list.
  std::optional<Value> exceptions;
  for (const auto& [key, value] : map) {
    if (key == "type") continue;
    if (key == "accomplished") {
      accomplished = kelm::types::forceBool(value);
    } else if (variant == AppStateType::maintenance && key == "retry_after") {
      retry_after = value;
    } else if (variant == AppStateType::maintenance && key == "message") {
      message = kelm::types::forceString(value);
    } else if (variant == AppStateType::maintenance && key == "address_exceptions") {
      exceptions = value;
    } else {
      // Also reached by maintenance keys on another variant, such as retry_after in a normal
      // state.
      throw ValueError(fmt::format("Invalid AppState field {}", kelm::types::quote(key)));
    }
  }
  if (variant == AppStateType::maintenance) return maintenance(retry_after, std::move(message), exceptions, accomplished);
  return AppState{variant, accomplished};
}

std::string AppState::to_string() const {
  return fmt::format("AppState({}/{})", type_text(), accomplished ? "accomplished" : "pending");
}

std::string app_state_key() { return redis::prefixed_key("state") + ":application:app_state"; }

std::string worker_state_key_prefix() { return redis::prefixed_key("state") + ":workers:"; }

// Must use the same key and encoding as the asynchronous variant, since load_stored_state reads
// what either of them wrote.
void store_app_state_in_redis(const AppState& state) {
  state_log().debug("Store app state: {}", state.to_string());
  redis::redis_client().command("SET", app_state_key(), kelm::utils::msgpack_encode(Value(state.to_dict())));
}

asio::awaitable<void> async_store_app_state_in_redis(AppState state) {
  state_log().debug("Store app state: {}", state.to_string());
  redis::Command set("SET", app_state_key(), kelm::utils::msgpack_encode(Value(state.to_dict())));
  auto client = co_await redis::async_redis_client();
  co_await client.call(std::move(set));
}

namespace {

asio::awaitable<std::optional<AppState>> load_stored_state() {
  auto client = co_await redis::async_redis_client();
  redis::Command get("GET", app_state_key());
  const redis::Reply reply = co_await client.call(std::move(get));
  // A key that does not exist gives a reply that is no string, which means that no state has been
  // stored yet.
  if (!reply.is_string()) co_return std::nullopt;
  // A value that cannot be decoded or is no valid state is logged and treated like a missing one.
  // Errors of the Redis call itself arise before this block and reach the caller.
  try {
    const Value value = kelm::utils::msgpack_decode(reply.str);
    if (!value.is_map()) throw ValueError("Stored app state is no map");
    co_return AppState::from_dict(value.as_map());
  } catch (const std::exception& error) {
    state_log().exception("Failed to read app state from redis: {}", error.what());
  }
  co_return std::nullopt;
}

// Whether every worker record under the prefix shows the state's type (also when there is none).
asio::awaitable<bool> workers_show(const AppState& state) {
  auto client = co_await redis::async_redis_client();
  // Escaping keeps pattern characters in the configured prefix literal, so only the final "*" acts
  // as a wildcard.
  std::string match = redis::escape_glob(worker_state_key_prefix()) + "*";
  const std::vector<std::string> keys = co_await client.scan_keys(std::move(match), 1000);
  for (const auto& key : keys) {
    redis::Command read("HGET", key, "app_state");
    const redis::Reply recorded = co_await client.call(std::move(read));
    // A record without the field, or one that vanished between the scan and this read, counts as
    // not matching. That errs towards pending, and a later load can check again.
    if (!recorded.is_string() || recorded.str != state.type_text()) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<AppState>> load_app_state_from_redis(bool update_accomplished) {
  // A plain read changes nothing and therefore does without the lock.
  if (!update_accomplished) co_return co_await load_stored_state();
  // Read, check and write form one unit under the lock. Without it, another process could store a
  // new state after the read, and the write below would replace it with the older one.
  auto scope = [](const std::string&) -> asio::awaitable<std::optional<AppState>> {
    auto state = co_await load_stored_state();
    if (!state || state->accomplished) co_return state;
    // With a pending maintenance state and three workers of which one still shows "normal", this
    // is false and the state is returned as pending. Once the third shows "maintenance", the next
    // load stores and returns it as accomplished.
    const bool everywhere = co_await workers_show(*state);
    if (everywhere) {
      state->accomplished = true;
      co_await async_store_app_state_in_redis(*state);
    }
    co_return state;
  };
  std::string lock_name(kAppStateLockName);
  co_return co_await redis::async_redis_lock(redis::RedisAccess(*redis::redis_settings()), std::move(lock_name),
                                             kAppStateLockAcquireTimeout, kAppStateLockTimeout,
                                             scope);
}

// Only announces the change and stores nothing, so a caller whose listeners read the state from
// Redis has to store it first.
asio::awaitable<void> send_app_state_changed_event(AppState old_state, AppState state, std::string node_name) {
  // An empty name stands for the node named in this process's configuration.
  if (node_name.empty()) node_name = config::config().get_string("node_name");
  const std::string sender = messagebus::get_user_id_for_service_node(node_name);
  auto event = kelm::messagebus::Message::create(
      kelm::messagebus::MessageType::EVENT,
      Map{{"sender", sender},
          {"channel", "event:app_state_changed"},
          {"event", "app_state_changed"},
          {"data", Map{{"old_state", old_state.to_dict()}, {"state", state.to_dict()}}}});
  co_await messagebus::Transport(redis::RedisAccess(*redis::redis_settings())).send_message(std::move(event));
}

}  // namespace vozarerid::application
