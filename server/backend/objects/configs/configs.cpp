/*
 * Describes configs to the generic object family and adds one method built from other registered
 * methods. The descriptor from config_type() sends writes through write_config() and reads through
 * the join made from config_value_rows(). The message-of-the-day update converts its arguments,
 * stores them with config_createObjects, reads the stored state back with config_getObjects and
 * hands it to a background task that calls the message bus. The client source is process-wide
 * state behind a mutex; while none is installed, an update still stores its configs.
 */
#include "server/backend/objects/configs/configs.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/value_rows.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::rpc {

const ValueRowTables& config_value_rows() {
  // `id` in CONFIG pairs with `configId` in CONFIG_VALUE. Ordering by `config_value_id` lets
  // values written as a, b, c come back in that order.
  static const ValueRowTables tables{
      .table = "CONFIG", .value_table = "CONFIG_VALUE", .order_column = "config_value_id", .keys = {{"id", "configId"}}};
  return tables;
}

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;

kelm::logging::KELMLogger& config_log() { return kelm::logging::get_logger("vozarerid.backend.config"); }


void write_config(const WriteCall& call, const BaseObject& config) {
  write_with_value_rows(config_value_rows(), call, config);
}

Map id_event_data(const BaseObject& config) { return {{"id", config.get("id")}}; }

// ---- message of the day ----

std::mutex& clients_source_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Built on first use, so installing a source does not depend on static initialisation order. Hold
// clients_source_mutex() while touching the returned reference.
ConnectedClientsSource& clients_source() {
  static ConnectedClientsSource source;
  return source;
}

struct MessageOfTheDayConfig {
  std::string_view id;
  std::string_view description;
  bool timestamp;
};

// The order is a contract: entry i describes argument i of config_updateMessageOfTheDay and
// position i of the list sent to clients. Reordering needs the same change in both places.
constexpr MessageOfTheDayConfig kMessageOfTheDay[] = {
    {"message_of_the_day.device.message", "Message of the day to show on device when no user is logged in", false},
    {"message_of_the_day.device.message_valid_until", "Timestamp until the device message of the day is valid", true},
    {"message_of_the_day.user.message", "Message of the day to show on device when a user is logged in", false},
    {"message_of_the_day.user.message_valid_until", "Timestamp until the user message of the day is valid", true},
};

// Context, client ids and params are taken by value because the task outlives the call that
// started it. The registry is only referenced and has to outlive the task.
boost::asio::awaitable<void> notify_message_of_the_day(acl::CallContext context, const MethodRegistry& registry,
                                                       std::vector<std::string> client_ids, List params) {
  List client_list(client_ids.begin(), client_ids.end());
  List args{Value(std::move(client_list)), Value("messageOfTheDayUpdated"), Value(std::move(params)),
            Value(std::int64_t{5}), Value(true)};
  // The answers are not evaluated; a failure ends the task and is logged there.
  (void)co_await registry.async_call(std::move(context), "_messagebus_rpc", std::move(args));
}

boost::asio::awaitable<ObjectValue> update_message_of_the_day(BackendProtocol& backend, BoundArgs args) {
  // Everything is checked before anything is written.
  List configs;
  for (std::size_t i = 0; i < std::size(kMessageOfTheDay); ++i) {
    if (args[i].is_null()) continue;
    const MessageOfTheDayConfig& entry = kMessageOfTheDay[i];
    // forceInt throws on text such as "soon", which ends the call before the write below. Going
    // through an integer also stores the timestamp in plain decimal form.
    const std::string value = entry.timestamp ? std::to_string(kelm::types::forceInt(args[i]))
                                              : kelm::types::forceString(args[i]);
    // The one value is both possible and default, so each entry becomes a single CONFIG_VALUE row
    // flagged as default.
    configs.emplace_back(Map{{"type", "UnicodeConfig"},
                             {"id", std::string(entry.id)},
                             {"description", std::string(entry.description)},
                             {"possibleValues", List{Value(value)}},
                             {"defaultValues", List{Value(value)}},
                             {"editable", true},
                             {"multiValue", false}});
  }
  if (configs.empty()) co_return ObjectValue{};

  MethodRegistry& registry = backend.registry();
  List create_args{Value(std::move(configs))};
  (void)co_await registry.async_call(args.context(), "config_createObjects", std::move(create_args));

  // Reads back all four configs, not just those given, because clients receive the complete state.
  // If only user_message is passed, an earlier device timestamp is still sent along.
  List ids;
  for (const MessageOfTheDayConfig& entry : kMessageOfTheDay) ids.emplace_back(std::string(entry.id));
  Map filter{{"id", Value(std::move(ids))}};
  List attributes;
  const ObjectValue stored =
      co_await registry.async_call(args.context(), "config_getObjects", std::move(attributes), std::move(filter));
  Map current;
  for (const auto& config : stored.objects()) {
    const Value& defaults = config->get("defaultValues");
    // A config without default values stays out of the map and is then treated like one that does
    // not exist.
    if (defaults.is_list() && !defaults.as_list().empty()) current.insert_or_assign(config->get("id").as_string(), defaults.as_list().front());
  }
  auto text_of = [&](std::string_view id) {
    const Value* value = current.find(id);
    return value == nullptr || value->is_null() ? std::string() : kelm::types::to_text(*value);
  };
  // Missing or null becomes 0. A stored text that is no integer is logged and also becomes 0, so
  // it cannot fail a call whose configs are already written.
  auto int_of = [&](std::string_view id) -> std::int64_t {
    const Value* value = current.find(id);
    if (value == nullptr || value->is_null()) return 0;
    try {
      return kelm::types::forceInt(*value);
    } catch (const std::exception& error) {
      config_log().warning("Invalid timestamp in config '{}': {}", id, error.what());
      return 0;
    }
  };
  List params{Value(text_of(kMessageOfTheDay[0].id)), Value(int_of(kMessageOfTheDay[1].id)),
              Value(text_of(kMessageOfTheDay[2].id)), Value(int_of(kMessageOfTheDay[3].id))};

  // The source is copied under the lock and called after releasing it, so a slow source does not
  // block set_connected_clients_source().
  ConnectedClientsSource source;
  {
    std::lock_guard lock(clients_source_mutex());
    source = clients_source();
  }
  if (!source || !registry.contains("_messagebus_rpc")) {
    config_log().info("Message bus not available, messageOfTheDayUpdated not sent to clients");
    co_return ObjectValue{};
  }
  std::vector<std::string> clients = source();
  config_log().info("Sending messageOfTheDayUpdated to {} messagebus connected clients", clients.size());
  if (clients.empty()) co_return ObjectValue{};
  // The task runs on this coroutine's executor, and the caller gets its result without waiting for
  // clients to answer.
  const auto executor = co_await boost::asio::this_coro::executor;
  (void)kelm::async::create_background_task(notify_message_of_the_day(args.context(), registry, std::move(clients), std::move(params)),
                                      executor, "message_of_the_day");
  co_return ObjectValue{};
}

}  // namespace

// Passing nullptr uninstalls the source. An update that has already copied the old one keeps using
// its copy.
void set_connected_clients_source(ConnectedClientsSource source) {
  std::lock_guard lock(clients_source_mutex());
  clients_source() = std::move(source);
}

// Reads use the join with the value rows, while idents come from CONFIG alone, so a config with
// several values still yields one ident. The lock list names both tables because a write touches
// both.
ObjectTypeDescriptor config_type() {
  return {.prefix = "config",
          .object_param = "config",
          .objects_param = "configs",
          .base_class = "Config",
          .table = value_row_join(config_value_rows()),
          .write_table = "CONFIG",
          .idents_table = "CONFIG",
          .aggregates = value_row_aggregates(config_value_rows()),
          .table_locks = {{"CONFIG", "WRITE"}, {"CONFIG_VALUE", "WRITE"}},
          .write_object = &write_config,
          // Config states of configs or hosts gone meanwhile.
          .after_delete = {&mysql::remove_orphans_config_state},
          .events = true,
          .event_data = &id_event_data,
          .bulk_insert = false,
          .creates = {{"config_create", "Config"},
                      {"config_createUnicode", "UnicodeConfig"},
                      {"config_createBool", "BoolConfig"}}};
}

void register_config_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, config_type());

  // The null defaults mean "not given": such an entry is skipped and its stored config stays as it
  // is.
  MethodSpec motd{.name = "config_updateMessageOfTheDay",
                  .params = {{"device_message", Value(), "str | None"},
                             {"device_message_valid_until", Value(), "int | None"},
                             {"user_message", Value(), "str | None"},
                             {"user_message_valid_until", Value(), "int | None"}}};
  // The arguments are moved into the coroutine, so nothing in it depends on the lambda's own
  // lifetime. The backend is captured by reference and must outlive the registered method.
  motd.async_handler = [&backend](BoundArgs args) { return update_message_of_the_day(backend, std::move(args)); };
  registry.add(std::move(motd));
}

}  // namespace vozarerid::backend::rpc
