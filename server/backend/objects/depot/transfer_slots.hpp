#pragma once
// Transfer slots: before a client agent copies product files from a depot, or the package updater
// transfers packages, it asks the depot for a slot, so that a depot serves at most a configured
// number of transfers of one kind at a time. A slot is the Redis key
// "<prefix>:slot:<depot id>:<slot type>:<host id>:<slot id>" (value: the host id as the caller
// passed it) that expires TRANSFER_SLOT_RETENTION_TIME seconds after its grant or last renewal.
// Grants and releases of one type are serialised across the server's processes by the Redis lock
// "transfer-slot-<slot type>"; a caller that gets no slot is told to retry after 60 to 120 s.
//
// The methods depot_acquireTransferSlot, depot_releaseTransferSlot and depot_listTransferSlot
// belong to the depot group; they use `redis` of rpc::GroupServices.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::redis {
class RedisAccess;
}

namespace vozarerid::backend::depot {

enum class TransferSlotType { kelmclientd_product_sync, kelm_package_updater };

// "kelmclientd_product_sync", "kelm_package_updater".
std::string_view slot_type_value(TransferSlotType type);
// ValueError "'<text>' is not a valid TransferSlotType" for any other text.
TransferSlotType parse_slot_type(std::string_view text);
// The config holding each depot's maximum of the type (TRANSFER_SLOT_CONFIGS).
std::string_view transfer_slot_config(TransferSlotType type);

inline constexpr std::int64_t TRANSFER_SLOT_MAX = 1000;
inline constexpr std::int64_t TRANSFER_SLOT_RETENTION_TIME = 60;

struct TransferSlot {
  std::optional<std::string> depot_id;
  std::optional<std::string> host_id;
  // Canonical lower-case UUID text.
  std::optional<std::string> slot_id;
  TransferSlotType slot_type = TransferSlotType::kelmclientd_product_sync;
  std::optional<std::int64_t> retry_after;
  std::int64_t retention = TRANSFER_SLOT_RETENTION_TIME;

  // A slot: the slot id parsed (any usual UUID form; none: a new random one), depot and host forced
  // to host ids. The values' ValueErrors pass on.
  static TransferSlot granted(const kelm::types::Value& depot_id, const kelm::types::Value& host_id,
                              const kelm::types::Value& slot_id, TransferSlotType slot_type);
  // A refusal: a random retry-after of 60 to 120 s and nothing else.
  static TransferSlot refusal();

  // "<prefix>:slot:<depot id>:<slot type>:<host id>:<slot id>".
  std::string redis_key(const redis::RedisAccess& redis) const;
  // The record of a key, from its last four ":"-separated parts; none (logged) for a key with fewer.
  static std::optional<TransferSlot> from_redis_key(std::string_view key);

  // The wire form: the six fields in order, null for missing values.
  kelm::types::Map to_map() const;
};

// The maximum of slots of a type at a depot, given its forced id.
using SlotMaximum = std::function<std::int64_t(const std::string& depot_id)>;

// Grants or renews a slot, or gives a refusal (also when the lock is not free within 10 s).
TransferSlot acquire_transfer_slot(const redis::RedisAccess& redis, const kelm::types::Value& depot_id,
                                   const kelm::types::Value& host_id, const kelm::types::Value& slot_id,
                                   TransferSlotType slot_type, const SlotMaximum& maximum);
// Deletes the slot's key (a missing key is no error); LockTimeoutError when the lock is not free
// within 30 s.
void release_transfer_slot(const redis::RedisAccess& redis, const kelm::types::Value& depot_id,
                           const kelm::types::Value& host_id, const kelm::types::Value& slot_id,
                           TransferSlotType slot_type);
// The live slots of a depot, of both types, in SCAN order.
std::vector<TransferSlot> list_transfer_slots(const redis::RedisAccess& redis, const kelm::types::Value& depot_id);

// Each depot's maximum of the type: the first value of the type's config for the depot (its own
// config state, else the config's default), read with full access; 1000 without a value or for a
// value that is no whole number (logged). Without `depot_ids` (or with none) all depot servers.
std::map<std::string, std::int64_t> get_max_transfer_slots(rpc::BackendProtocol& backend, TransferSlotType slot_type,
                                                           const std::optional<std::vector<std::string>>& depot_ids);

void register_transfer_slot_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::depot
