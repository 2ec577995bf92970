/*
 * Limits how many transfers a depot serves at once by keeping each granted slot as an expiring
 * Redis key. The key itself holds depot, type, host and slot id, so counting and listing work by
 * key pattern, and a holder that stops renewing loses its slot when the key expires. Acquiring
 * takes a lock per slot type, tries a renewal, then compares the number of live keys with the
 * depot's configured maximum and answers with a grant or a refusal to retry later. The RPC methods
 * at the end check the caller, parse the type and pass the work to these functions.
 */
#include "server/backend/objects/depot/transfer_slots.hpp"

#include <fmt/format.h>

#include <charconv>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "common/utils/uuid4.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend::depot {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::ObjectValue;

kelm::logging::KELMLogger& slot_log() { return kelm::logging::get_logger("vozarerid.backend.depot"); }

// The number of a depot's slots of one type in one request: only the count comes back. One SCAN
// batch covers the key space while Redis holds fewer keys than its COUNT.
const redis::Script& count_script() {
  // SCAN replies with the cursor and the list of keys; Lua counts from 1, so [2] is the list and
  // '#' its length.
  static const redis::Script script("return #redis.call('SCAN', 0, 'MATCH', ARGV[1], 'COUNT', 1000000)[2]");
  return script;
}

// One lock per slot type, shared by all depots: requests of the same type wait for each other,
// those of different types do not.
std::string lock_name(TransferSlotType type) { return fmt::format("transfer-slot-{}", slot_type_value(type)); }

// Accepts an integer or a text that is a whole number after trimming. "10" gives 10 and "-1" gives
// -1; "10.5", "5x", "+5", an empty text and a number beyond 64 bits give nothing.
std::optional<std::int64_t> whole_number(const Value& value) {
  if (value.is_int()) return value.as_int();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = kelm::utils::trim(value.as_string());
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character that does not fit without calling it an error, so
  // `end` must be compared with the end of the text to reject "5x".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A client session acts for its own host only; administrators and depots for any.
void check_slot_holder(rpc::BackendProtocol& backend, const acl::CallContext& context, const Value& host) {
  if (context.origin() == acl::CallContext::Origin::no_session ||
      context.origin() == acl::CallContext::Origin::unauthenticated) {
    throw kelm::exceptions::BackendPermissionDeniedError("Access denied");
  }
  const std::optional<std::string> client = backend.get_client_id(context);
  // Both ids go through forceHostId, so two spellings that it maps to the same id count as the
  // same host. Without a client id the caller may name any host.
  if (client && kelm::types::forceHostId(host) != kelm::types::forceHostId(Value(*client))) {
    throw kelm::exceptions::BackendPermissionDeniedError("Access denied");
  }
}

const redis::RedisAccess& redis_of(rpc::BackendProtocol& backend) {
  const auto& redis = backend.group_services().redis;
  if (!redis) throw std::runtime_error("Redis is not available in this process");
  return *redis;
}

}  // namespace

// These texts are part of the Redis keys, the lock names and the RPC values. Changing one would
// leave live slots under the old key, where they are no longer counted, and parse_slot_type must
// accept the same texts.
std::string_view slot_type_value(TransferSlotType type) {
  switch (type) {
    case TransferSlotType::kelm_package_updater:
      return "kelm_package_updater";
    case TransferSlotType::kelmclientd_product_sync:
      break;
  }
  return "kelmclientd_product_sync";
}

TransferSlotType parse_slot_type(std::string_view text) {
  if (text == "kelmclientd_product_sync") return TransferSlotType::kelmclientd_product_sync;
  if (text == "kelm_package_updater") return TransferSlotType::kelm_package_updater;
  throw kelm::exceptions::ValueError(fmt::format("'{}' is not a valid TransferSlotType", text));
}

std::string_view transfer_slot_config(TransferSlotType type) {
  return type == TransferSlotType::kelm_package_updater ? "vozarerid.transfer.slots_kelm_package_updater"
                                                         : "vozarerid.transfer.slots_kelmclientd_product_sync";
}

// The ids are normalised here, so that acquiring, renewing and releasing build the same key from
// the same arguments. A null slot id means a new slot and gets a fresh UUID.
TransferSlot TransferSlot::granted(const Value& depot_id, const Value& host_id, const Value& slot_id,
                                   TransferSlotType slot_type) {
  TransferSlot slot;
  slot.slot_type = slot_type;
  slot.slot_id = slot_id.is_null() ? kelm::utils::new_uuid4() : kelm::types::forceUUIDString(slot_id);
  slot.depot_id = kelm::types::forceHostId(depot_id);
  slot.host_id = kelm::types::forceHostId(host_id);
  return slot;
}

TransferSlot TransferSlot::refusal() {
  // One generator per thread, so concurrent requests share no random state.
  thread_local std::mt19937 generator{std::random_device{}()};
  TransferSlot slot;
  // Any value from 60 to 120, both included; the spread keeps clients refused together from all
  // coming back at the same moment.
  slot.retry_after = std::uniform_int_distribution<std::int64_t>(60, 120)(generator);
  return slot;
}

// Layout: prefix, depot, type, host, slot id, joined by ':'. from_redis_key and the patterns used
// for counting and listing depend on this order.
std::string TransferSlot::redis_key(const redis::RedisAccess& redis) const {
  return fmt::format("{}:{}:{}:{}:{}", redis.key("slot"), depot_id.value_or(""), slot_type_value(slot_type),
                     host_id.value_or(""), slot_id.value_or(""));
}

std::optional<TransferSlot> TransferSlot::from_redis_key(std::string_view key) {
  const std::vector<std::string> parts = kelm::utils::split(key, ':');
  if (parts.size() < 4) {
    slot_log().error("Cloud not parse redis key {}", key);
    return std::nullopt;
  }
  const std::size_t n = parts.size();
  // Counts from the end because the prefix may itself contain ':'. For
  // "a:slot:d.test:kelm_package_updater:c.test:<uuid>" n is 6, so the depot is part 2, the type
  // part 3, the host part 4 and the slot id part 5.
  return granted(Value(parts[n - 4]), Value(parts[n - 2]), Value(parts[n - 1]), parse_slot_type(parts[n - 3]));
}

Map TransferSlot::to_map() const {
  // Absent values become null, so the map has the same keys for a grant and a refusal. A refusal
  // has null ids and a retry_after; a grant has the ids and a null retry_after.
  const auto text = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
  return Map{{"depot_id", text(depot_id)},
             {"host_id", text(host_id)},
             {"slot_id", text(slot_id)},
             {"slot_type", std::string(slot_type_value(slot_type))},
             {"retry_after", retry_after ? Value(*retry_after) : Value()},
             {"retention", retention}};
}

TransferSlot acquire_transfer_slot(const redis::RedisAccess& redis, const Value& depot_id, const Value& host_id,
                                   const Value& slot_id, TransferSlotType slot_type, const SlotMaximum& maximum) {
  // An optional, so that the constructor can run inside the try block while the lock lives on
  // through the count and the SET below. Without the lock two requests could both see the last
  // free place and both take it.
  std::optional<redis::RedisLock> lock;
  try {
    lock.emplace(redis, lock_name(slot_type), 10.0, 30.0);
  } catch (const kelm::exceptions::LockTimeoutError& error) {
    slot_log().info("{}", error.what());
    // Failing to get the lock in time is treated like a full depot: the client is told to retry,
    // and no error reaches it.
    return TransferSlot::refusal();
  }
  TransferSlot slot = TransferSlot::granted(depot_id, host_id, slot_id, slot_type);
  const std::string key = slot.redis_key(redis);
  const std::string holder = kelm::types::forceString(host_id);
  redis::RedisClient client = redis.client();
  // A renewal of a live slot needs no free slot: XX sets only an existing key.
  if (!slot_id.is_null() && !client.command("SET", key, holder, "EX", TRANSFER_SLOT_RETENTION_TIME, "XX").is_nil()) {
    return slot;
  }
  // Asked only when the renewal did not succeed, so renewals cost no configuration lookup.
  const std::int64_t max_slots = maximum(*slot.depot_id);
  const std::string pattern =
      fmt::format("{}:{}:{}:*", redis.key("slot"), *slot.depot_id, slot_type_value(slot_type));
  const std::string args[] = {pattern};
  const std::int64_t used = client.run_script(count_script(), {}, args).as_int();
  // With a maximum of 2, one live slot allows another and two do not. A maximum of 0 or less
  // refuses each new slot.
  if (used < max_slots) {
    client.command("SET", key, holder, "EX", TRANSFER_SLOT_RETENTION_TIME);
    return slot;
  }
  lock->release();
  return TransferSlot::refusal();
}

// Depot, host, slot id and type must be those of the grant, since together they form the key.
// UNLINK ignores a missing key, so releasing a slot that has already expired is no error.
void release_transfer_slot(const redis::RedisAccess& redis, const Value& depot_id, const Value& host_id,
                           const Value& slot_id, TransferSlotType slot_type) {
  const redis::RedisLock lock(redis, lock_name(slot_type), 30.0, 60.0);
  const TransferSlot slot = TransferSlot::granted(depot_id, host_id, slot_id, slot_type);
  redis.client().command("UNLINK", slot.redis_key(redis));
}

std::vector<TransferSlot> list_transfer_slots(const redis::RedisAccess& redis, const Value& depot_id) {
  // The pattern stops after the depot, so slots of both types are listed. No lock is taken: the
  // result is a snapshot, and slots may expire or appear while the keys are being scanned.
  const std::string match = fmt::format("{}:{}:*", redis.key("slot"), kelm::types::forceHostId(depot_id));
  std::vector<TransferSlot> slots;
  for (const auto& key : redis.client().scan_keys(match, 1000)) {
    if (auto slot = TransferSlot::from_redis_key(key)) slots.push_back(std::move(*slot));
  }
  return slots;
}

// Maps each depot id to its maximum. No list and an empty list mean the same: the depots and
// config servers known to the backend. The configuration is read in one call for all of them.
std::map<std::string, std::int64_t> get_max_transfer_slots(rpc::BackendProtocol& backend, TransferSlotType slot_type,
                                                           const std::optional<std::vector<std::string>>& depot_ids) {
  // Read with full access: a client agent asks for its depot's maximum too.
  const acl::CallContext internal = acl::CallContext::internal();
  List ids;
  // The given ids are normalised, and the result uses the normalised form as its key; callers must
  // look up that form.
  if (depot_ids && !depot_ids->empty()) {
    for (const auto& id : *depot_ids) ids.emplace_back(kelm::types::forceHostId(Value(id)));
  } else {
    const Value depots = kelm::objects::to_value(backend.registry().call(
        internal, "host_getIdents", List{Value("str")}, Map{{"type", List{"KelmDepotserver", "KelmConfigserver"}}}));
    for (const auto& id : depots.as_list()) ids.push_back(id);
  }
  const std::string config_id(transfer_slot_config(slot_type));
  std::map<std::string, std::int64_t> maxima;
  if (ids.empty()) return maxima;
  const Value values = kelm::objects::to_value(
      backend.registry().call(internal, "configState_getValues", List{Value(List{config_id}), Value(ids), Value(true)}));
  for (const auto& id : ids) {
    const std::string depot = id.as_string();
    // The default stands when the depot has no entry, the config is missing or its list is empty,
    // all without a message. Only a first value that is not a whole number is logged: ["5"] gives
    // 5, while ["x"] gives a warning and the default.
    std::int64_t max_slots = TRANSFER_SLOT_MAX;
    const Value* depot_values = values.is_map() ? values.as_map().find(depot) : nullptr;
    const Value* config_values = depot_values != nullptr && depot_values->is_map() ? depot_values->as_map().find(config_id)
                                                                                   : nullptr;
    if (config_values != nullptr && config_values->is_list() && !config_values->as_list().empty()) {
      const Value& first = config_values->as_list().front();
      if (const auto number = whole_number(first)) {
        max_slots = *number;
      } else {
        slot_log().warning("Invalid value '{}' for config '{}' and depot '{}', using default value",
                           first.is_string() ? first.as_string() : kelm::types::repr(first), config_id, depot);
      }
    }
    maxima[depot] = max_slots;
  }
  return maxima;
}

// The handlers keep a reference to `backend`, so it must outlive the registry entries. They read
// their arguments by position, in the order of .params; reordering the parameters means changing
// the indexes too.
void register_transfer_slot_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "depot_acquireTransferSlot",
                .params = {{"depot"}, {"host"}, {"slot_id", Value()}, {"slot_type", Value("kelmclientd_product_sync")}},
                .check_acl = false,
                .handler = [&backend](BoundArgs& args) {
                  // Runs before the type is parsed or Redis is touched. With check_acl off, this
                  // is the access check that the handler itself makes.
                  check_slot_holder(backend, args.context(), args[1]);
                  const TransferSlotType type = parse_slot_type(kelm::types::forceString(args[3]));
                  const TransferSlot slot = acquire_transfer_slot(
                      redis_of(backend), args[0], args[1], args[2], type, [&backend, type](const std::string& depot) {
                        // Called back while the lock of this slot type is held. The depot id
                        // passed in is already normalised, so it matches the key in the returned
                        // map.
                        const auto maxima = get_max_transfer_slots(backend, type, std::vector<std::string>{depot});
                        const auto it = maxima.find(depot);
                        return it == maxima.end() ? TRANSFER_SLOT_MAX : it->second;
                      });
                  // A refusal is returned as an ordinary result too; the client tells it from a
                  // grant by retry_after.
                  return ObjectValue(Value(slot.to_map()));
                }});
  registry.add({.name = "depot_releaseTransferSlot",
                .params = {{"depot"}, {"host"}, {"slot_id"}, {"slot_type", Value("kelmclientd_product_sync")}},
                .check_acl = false,
                .handler = [&backend](BoundArgs& args) {
                  check_slot_holder(backend, args.context(), args[1]);
                  const TransferSlotType type = parse_slot_type(kelm::types::forceString(args[3]));
                  release_transfer_slot(redis_of(backend), args[0], args[1], args[2], type);
                  return ObjectValue();
                }});
  // Unlike the two methods above, this one leaves check_acl at its default and does not call
  // check_slot_holder, as no single host is named.
  registry.add({.name = "depot_listTransferSlot", .params = {{"depot"}}, .handler = [&backend](BoundArgs& args) {
                  List slots;
                  for (const auto& slot : list_transfer_slots(redis_of(backend), args[0])) slots.emplace_back(slot.to_map());
                  return ObjectValue(Value(std::move(slots)));
                }});
}

}  // namespace vozarerid::backend::depot
