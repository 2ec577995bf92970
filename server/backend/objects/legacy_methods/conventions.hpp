#pragma once
// What every method of the older API shares: its registration, the calls of object methods for
// the caller, and the conversions of objects into the plain maps and texts that API returned.
//
// The older API's methods hold no data and check no right under their own names: each one calls
// object methods through the registry with the caller's context, so every inner call is checked
// for the calling session. Results are plain values, never objects.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::legacy_methods {

using kelm::objects::ObjectList;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

using LegacyHandler = Value (*)(rpc::BackendProtocol& backend, rpc::BoundArgs& args);

// One row of the older API's method table.
struct LegacyMethod {
  std::string name;
  std::vector<rpc::Param> params;
  bool deprecated = true;
  // The method to use instead, shown by the method interface; none for a few.
  std::optional<std::string> alternative;
  LegacyHandler handler;
};

// Registers the rows with the rules of the older API: no access check of their own, deprecated
// with their alternative unless the row says otherwise, no result cache.
void register_legacy_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry,
                             std::span<const LegacyMethod> methods);

// A method called by name for the caller of `args`.
ObjectValue call(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
                 Map keywords = {});
// The field maps (`type` included) of the objects a getter returns.
std::vector<Map> call_maps(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method,
                           List params = {}, Map keywords = {});

// False for null and for the empty text: "empty = none" of the older API's optional arguments.
bool given(const Value& value);
// The text of a text field; "" for null.
std::string text_or_empty(const Map& fields, std::string_view name);

// "YYYY-MM-DD HH:MM:SS" as the 14 digits "YYYYMMDDhhmmss"; any other text unchanged, null as "".
Value compact_timestamp(const Value& timestamp);
// The same, but "" for a text of another form.
std::string compact_timestamp_or_empty(const Value& timestamp);
// Every top-level null value of the map becomes "".
void hash_values_none_to_empty_string(Map& map);
// The legacy product map of a product object: its fields, `id` as `productId`, `type` as
// `productType` ("localboot" or "netboot"), nulls as "". BackendBadValueError "Unknown product
// type <class name>" for a product of another class.
Map product_to_hash(const kelm::objects::BaseObject& product);
// One value as the older API writes it: booleans "True" and "False", lists joined with ","
// without blanks, numbers in decimal.
std::string value_text(const Value& value);

// The installation status the older API reports for a product-on-client field map: "failed" for a
// failed action, "not_installed" for "unknown", else the stored status.
Value legacy_installation_status(const Map& product_on_client);

// Client id to the list of product-state maps of its product-on-client records, in the order
// read; null or empty client ids: all clients, null product type: all types.
Map product_states_hash(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& client_ids,
                        const Value& product_type);

}  // namespace vozarerid::backend::legacy_methods
