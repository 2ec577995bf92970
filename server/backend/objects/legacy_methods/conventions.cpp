/*
 * Turns rows of the older API's method table into registry entries and supplies the helpers their
 * handlers share. A handler reaches the data through call or call_maps, which pass on the caller's
 * context, and then shapes the field maps into the older forms: compact timestamps, empty texts in
 * place of null, and older names for fields and states. Apart from registration, the functions
 * keep nothing between calls.
 */
#include "server/backend/objects/legacy_methods/conventions.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "server/backend/framework/method_effect.hpp"

namespace vozarerid::backend::legacy_methods {

void register_legacy_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry,
                             std::span<const LegacyMethod> methods) {
  for (const LegacyMethod& method : methods) {
    rpc::MethodSpec spec{.name = method.name, .params = method.params};
    spec.check_acl = false;
    spec.deprecated = method.deprecated;
    spec.alternative_method = method.alternative;
    // A row that stands for a newer method does what that method does, whatever its own name
    // says ("exit", "authenticated" read nothing); the read-only check then judges it alike.
    if (method.alternative) {
      // The lookup finds methods registered so far, so the newer methods have to be registered
      // before the rows that name them. Otherwise the row keeps the setting its spec starts with.
      if (const rpc::MethodSpec* target = registry.find(*method.alternative)) spec.changes_state = rpc::changes_state(*target);
    }
    // The handler pointer is copied, so the rows may be gone after registration, but the backend
    // is held by reference and must outlive the registry entry.
    spec.handler = [&backend, handler = method.handler](rpc::BoundArgs& args) {
      return ObjectValue(handler(backend, args));
    };
    registry.add(std::move(spec));
  }
}

ObjectValue call(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params,
                 Map keywords) {
  return backend.registry().call(args.context(), method, std::move(params), std::move(keywords));
}

std::vector<Map> call_maps(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method,
                           List params, Map keywords) {
  const ObjectList objects = call(backend, args, method, std::move(params), std::move(keywords)).objects();
  std::vector<Map> maps;
  maps.reserve(objects.size());
  for (const auto& object : objects) maps.push_back(object->to_hash());
  return maps;
}

bool given(const Value& value) { return !value.is_null() && !(value.is_string() && value.as_string().empty()); }

std::string text_or_empty(const Map& fields, std::string_view name) {
  const Value* value = fields.find(name);
  if (value == nullptr || value->is_null()) return {};
  return kelm::types::to_text(*value);
}

namespace {

// "YYYY-MM-DD HH:MM:SS" exactly.
bool standard_timestamp(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // A 'd' in the form asks for a digit, and every other character must match exactly. The ranges
    // are not checked: "2024-99-99 10:20:30" has the form too.
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

// Drops everything but digits: "2024-01-05 10:20:30" becomes "20240105102030". The callers test
// the form first, which is what makes the result 14 digits long.
std::string digits_of(std::string_view timestamp) {
  std::string digits;
  digits.reserve(14);
  for (char c : timestamp) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) digits.push_back(c);
  }
  return digits;
}

}  // namespace

Value compact_timestamp(const Value& timestamp) {
  if (timestamp.is_null()) return Value("");
  if (!timestamp.is_string() || !standard_timestamp(timestamp.as_string())) return timestamp;
  return Value(digits_of(timestamp.as_string()));
}

std::string compact_timestamp_or_empty(const Value& timestamp) {
  if (!timestamp.is_string() || !standard_timestamp(timestamp.as_string())) return {};
  return digits_of(timestamp.as_string());
}

void hash_values_none_to_empty_string(Map& map) {
  for (auto& [key, value] : map) {
    if (value.is_null()) value = Value("");
  }
}

Map product_to_hash(const kelm::objects::BaseObject& product) {
  Map map = product.to_hash();
  const std::string type = text_or_empty(map, "type");
  if (Value* id = map.find("id"); id != nullptr) {
    // The value is moved out before the erase destroys its entry, and inserted under the new name
    // afterwards.
    Value moved = std::move(*id);
    map.erase("id");
    map.insert_or_assign("productId", std::move(moved));
  }
  if (type == "LocalbootProduct") {
    map.insert_or_assign("productType", "localboot");
  } else if (type == "NetbootProduct") {
    map.insert_or_assign("productType", "netboot");
  } else {
    throw kelm::exceptions::BackendBadValueError(fmt::format("Unknown product type {}", type));
  }
  map.erase("type");
  hash_values_none_to_empty_string(map);
  return map;
}

std::string value_text(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  if (value.is_null()) return {};
  // Elements are written by the same rules, so [true, "a", 3] gives "True,a,3". A null element
  // leaves its place empty, and an empty list gives the empty text.
  if (value.is_list()) {
    std::string out;
    bool first = true;
    for (const Value& element : value.as_list()) {
      if (!first) out += ',';
      first = false;
      out += value_text(element);
    }
    return out;
  }
  return kelm::types::to_text(value);
}

// The failed action is looked at first and hides the stored status: a product that is "installed"
// with the result "failed" is reported as "failed". A map without the status field gives null.
Value legacy_installation_status(const Map& product_on_client) {
  const Value* result = product_on_client.find("actionResult");
  if (result != nullptr && result->is_string() && result->as_string() == "failed") return Value("failed");
  const Value* status = product_on_client.find("installationStatus");
  if (status == nullptr) return Value();
  if (status->is_string() && status->as_string() == "unknown") return Value("not_installed");
  return *status;
}

Map product_states_hash(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& client_ids,
                        const Value& product_type) {
  Map filter;
  if (!client_ids.is_null()) filter.append_unique("clientId", client_ids);
  if (given(product_type)) filter.append_unique("productType", product_type);
  Map states;
  for (const Map& record : call_maps(backend, args, "productOnClient_getObjects", {}, std::move(filter))) {
    const Value* progress = record.find("actionProgress");
    Map state{{"lastStateChange", compact_timestamp(record.at("modificationTime"))},
              {"productVersion", text_or_empty(record, "productVersion")},
              {"packageVersion", text_or_empty(record, "packageVersion")},
              {"installationStatus", legacy_installation_status(record)},
              {"actionRequest", record.at("actionRequest")},
              {"productActionProgress", progress == nullptr || progress->is_null() ? Value("") : *progress},
              {"productId", record.at("productId")}};
    // The first record of a client creates a null entry under its id, which is then made a list;
    // later records of that client are appended. Clients without records therefore have no key in
    // the result.
    Value& list = states[text_or_empty(record, "clientId")];
    if (list.is_null()) list = Value(List{});
    list.as_list().emplace_back(std::move(state));
  }
  return states;
}

}  // namespace vozarerid::backend::legacy_methods
