/*
 * Applies a caller's access entries to one method call in three steps that share state. The
 * constructor splits the method name and classifies it, check() tests the bound arguments and
 * records how the answer must be treated, and filter() reduces the answer. check() has to run
 * before keep_maps() and filter(), since it sets filters_result_ and ident_type_. Without a
 * restricting entry the arguments and the result pass through unchanged.
 */
#include "server/backend/core/forwarded_access.hpp"

#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"
#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend {
namespace {

using kelm::exceptions::KelmServicePermissionError;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The attribute that names the host an object belongs to, per object type: the attribute form of
// the storage layer's client-id columns. Hardware devices are shared by all hosts (empty).
struct ClientIdAttribute {
  std::string_view prefix;
  std::string_view attribute;
};
constexpr std::array<ClientIdAttribute, 8> kClientIdAttributes{{
    {"host", "id"},
    {"productOnClient", "clientId"},
    {"configState", "objectId"},
    {"productPropertyState", "objectId"},
    {"auditSoftwareOnClient", "clientId"},
    {"licenseOnClient", "clientId"},
    {"auditHardwareOnHost", "hostId"},
    {"auditHardware", ""},
}};

// A "self" entry counts even without attribute lists, because it limits the rows.
bool carries_restriction(const acl::RPCACE& entry) {
  return entry.type == acl::AceType::self || !entry.allowed_attributes.empty() || !entry.denied_attributes.empty();
}

// Host ids match regardless of case; a null or any other non-string value never matches.
bool same_host(const Value& value, const std::string& host_id) {
  return value.is_string() && kelm::utils::to_lower(value.as_string()) == kelm::utils::to_lower(host_id);
}

}  // namespace

// The spec is held by reference and must outlive this object. The loop reads entries_, as the
// parameter has already been moved from.
ForwardedAccess::ForwardedAccess(const rpc::MethodSpec& spec, acl::AceList entries)
    : spec_(spec), entries_(std::move(entries)) {
  for (const acl::RPCACE& entry : entries_) {
    if (carries_restriction(entry)) restricted_ = true;
    if (entry.type == acl::AceType::self && entry.id) self_id_ = *entry.id;
  }
  if (!restricted_) return;
  only_self_ = acl::only_self_entries(entries_);
  // The split is at the first underscore: "configState_getObjects" gives the prefix "configState"
  // and the member "getObjects". A name without an underscore, or with a member not in the table,
  // stays Member::other, which check() refuses.
  const auto underscore = spec.name.find('_');
  if (underscore == std::string::npos) return;
  prefix_ = spec.name.substr(0, underscore);
  const std::string_view member = std::string_view(spec.name).substr(underscore + 1);
  static constexpr std::array<std::pair<std::string_view, Member>, 9> kMembers{{
      {"getObjects", Member::get_objects},
      {"getHashes", Member::get_hashes},
      {"getIdents", Member::get_idents},
      {"insertObject", Member::write},
      {"updateObject", Member::write},
      {"createObjects", Member::write},
      {"updateObjects", Member::write},
      {"deleteObjects", Member::delete_objects},
      {"delete", Member::delete_},
  }};
  for (const auto& [name, kind] : kMembers) {
    if (member == name) member_ = kind;
  }
  // A type missing from the table leaves client_attribute_ unset, which is not the same as empty:
  // for an attribute admitted only by "self", shown() throws when it is unset but shows every row
  // when it is empty.
  for (const ClientIdAttribute& known : kClientIdAttributes) {
    if (known.prefix == prefix_) client_attribute_ = known.attribute;
  }
}

void ForwardedAccess::check(rpc::BoundArgs& args) {
  if (!restricted_) return;
  switch (member_) {
    case Member::other:
      throw KelmServicePermissionError(fmt::format("No permission for method '{}'", spec_.name));
    case Member::get_objects:
    case Member::get_hashes:
      check_filter(args.keywords);
      filters_result_ = true;
      return;
    case Member::get_idents: {
      check_filter(args.keywords);
      // An omitted or null type means "str". The caller's choice is saved here because the
      // argument is overwritten below.
      ident_type_ = args.params.empty() || args.params[0].is_null() ? "str" : kelm::types::to_text(args.params[0]);
      // An invalid type fails here as the configuration server would fail it, before sending.
      (void)mysql::query::get_ident(Map{}, {}, ident_type_);
      // Maps let filter() drop rows and null attributes by name before it builds the idents in the
      // caller's type.
      if (!args.params.empty()) args.params[0] = Value("dict");
      filters_result_ = true;
      return;
    }
    case Member::write:
    case Member::delete_objects:
      // One entry that is not "self" makes only_self_ false and lifts the host check.
      if (only_self_ && client_attribute_ && !client_attribute_->empty() && !args.params.empty()) {
        check_objects(args.params[0]);
      }
      return;
    case Member::delete_:
      if (!only_self_ || !client_attribute_ || client_attribute_->empty()) return;
      // The delete call takes its fields as separate parameters, so the host is found by parameter
      // name; spec_.params and args.params run in parallel.
      for (std::size_t i = 0; i < spec_.params.size() && i < args.params.size(); ++i) {
        if (spec_.params[i].name == *client_attribute_) check_named_host(args.params[i]);
      }
      return;
  }
}

// The lists of all entries are merged, and a denial in one entry outweighs an allowance in
// another. With "id" as the only allowed attribute, a filter on "notes" is refused, while no
// allowed list at all leaves only the denials.
void ForwardedAccess::check_filter(const Map& filter) const {
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
  for (const acl::RPCACE& entry : entries_) {
    allowed.insert(entry.allowed_attributes.begin(), entry.allowed_attributes.end());
    denied.insert(entry.denied_attributes.begin(), entry.denied_attributes.end());
  }
  for (const auto& [attribute, value] : filter) {
    // A null or an empty list sets no condition, so it is accepted even for a hidden attribute.
    if (value.is_null() || (value.is_list() && value.as_list().empty())) continue;
    if ((!allowed.empty() && !allowed.contains(attribute)) || denied.contains(attribute)) {
      throw KelmServicePermissionError(fmt::format("No permission for attribute {}", attribute));
    }
  }
}

void ForwardedAccess::check_named_host(const Value& value) const {
  const auto refuse = [&] {
    throw KelmServicePermissionError(
        fmt::format("No permission for {}/{}: {}", prefix_, *client_attribute_, kelm::types::to_text(value)));
  };
  // refuse() always throws, so self_id_ is set from here on.
  if (!self_id_) refuse();
  if (value.is_list()) {
    // The loop below would accept an empty list without comparing anything, so it is refused
    // first.
    if (value.as_list().empty()) refuse();
    for (const Value& item : value.as_list()) {
      if (!same_host(item, *self_id_)) refuse();
    }
    return;
  }
  if (!same_host(value, *self_id_)) refuse();
}

void ForwardedAccess::check_objects(const Value& objects) const {
  const auto check_one = [&](const Value& object) {
    // An object without the host attribute, or a value that is no map, is checked as null and
    // therefore refused.
    const Value* host = object.is_map() ? object.as_map().find(*client_attribute_) : nullptr;
    check_named_host(host == nullptr ? Value() : *host);
  };
  if (objects.is_list()) {
    for (const Value& object : objects.as_list()) check_one(object);
  } else {
    check_one(objects);
  }
}

bool ForwardedAccess::own_row(const Map& row) const {
  if (!self_id_ || !client_attribute_ || client_attribute_->empty()) return false;
  const Value* host = row.find(*client_attribute_);
  return host != nullptr && same_host(*host, *self_id_);
}

// An admitting entry other than "self" settles the answer at once; a "self" entry is only
// remembered, since a later entry may admit more. If only "self" admits "notes", it shows on the
// caller's own rows alone.
bool ForwardedAccess::shown(std::string_view attribute, bool own_row) const {
  const acl::RPCACE* self_entry = nullptr;
  for (const acl::RPCACE& entry : entries_) {
    if (!entry.admits_attribute(attribute)) continue;
    if (entry.type != acl::AceType::self) return true;
    self_entry = &entry;
  }
  if (self_entry == nullptr) return false;
  if (!client_attribute_) {
    throw std::runtime_error(
        fmt::format("No client id attribute defined for {} using ace {}", prefix_, self_entry->repr()));
  }
  return client_attribute_->empty() || own_row;
}

ObjectValue ForwardedAccess::filter(ObjectValue result) const {
  if (!filters_result_) return result;
  Value answer = kelm::objects::to_value(result);
  if (!answer.is_list()) return ObjectValue(std::move(answer));
  const bool restrict_rows = only_self_ && client_attribute_ && !client_attribute_->empty();
  List rows;
  for (Value& item : answer.as_list()) {
    if (!item.is_map()) continue;
    Map& row = item.as_map();
    // Ownership is worked out before the loop below moves the values, the host id among them, out
    // of the row.
    const bool own = own_row(row);
    if (restrict_rows && !own) continue;
    Map kept;
    kept.reserve(row.size());
    for (auto& [attribute, value] : row.entries()) {
      // The transport form's ident would restore hidden ident attributes when objects are made.
      if (attribute == "ident") continue;
      if (attribute == "type" || shown(attribute, own)) {
        kept.append_unique(attribute, std::move(value));
      } else {
        // A hidden attribute keeps its key with a null value, so the row keeps its shape.
        kept.append_unique(attribute, Value());
      }
    }
    rows.emplace_back(std::move(kept));
  }
  switch (member_) {
    case Member::get_idents: {
      List idents;
      idents.reserve(rows.size());
      // Idents are built from the reduced rows, so hidden parts enter as null, and in the type
      // saved by check() instead of the "dict" that was sent.
      for (const Value& row : rows) {
        std::vector<std::string> attributes;
        for (const auto& [attribute, value] : row.as_map()) attributes.push_back(attribute);
        idents.push_back(mysql::query::get_ident(row.as_map(), attributes, ident_type_));
      }
      return ObjectValue(Value(std::move(idents)));
    }
    case Member::get_objects:
      return kelm::objects::deserialize(Value(std::move(rows)));
    // Only getHashes gets here, as check() sets filters_result_ for the three reads alone; its
    // rows stay maps.
    default:
      return ObjectValue(Value(std::move(rows)));
  }
}

}  // namespace vozarerid::backend
