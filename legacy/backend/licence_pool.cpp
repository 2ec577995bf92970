// Licence-pool assignment and the inventory conveniences of the extended config-data backend:
// giving a client a software licence out of a pool, creating and deleting inventory objects from
// named attributes, and marking a host's inventory obsolete.

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/extended_config_data_rules.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace licence_pool {

// The rows hand over a plain Backend; the reference cast throws std::bad_cast when it is not an
// extended config-data backend.
ExtendedConfigDataBackend& licence_backend_of(Backend& backend) {
  return dynamic_cast<ExtendedConfigDataBackend&>(backend);
}

// Null and "" count as not given; other values, 0 and false included, count as given.
bool given(const Value& value) { return !value.is_null() && !(value.is_string() && value.as_string().empty()); }

// An absent id is written as the system writes no value.
std::string id_text(const Value& value) { return value.is_null() ? "None" : types::to_text(value); }

// Settles on one pool id by the first argument given, in the order pool, product, Windows software
// id; later ones are then ignored. A search must end in exactly one candidate, and the pool found
// must exist.
std::string find_pool(ExtendedConfigDataBackend& b, const Value& pool_id, const Value& product_id,
                      const Value& windows_software_id) {
  std::string pool;
  if (given(pool_id)) {
    pool = types::forceLicensePoolId(pool_id);
  } else if (given(product_id) || given(windows_software_id)) {
    List candidates;
    if (given(product_id)) {
      for (const std::string& id : b.own_idents("licensePool", Map{{"productIds", types::forceProductId(product_id)}})) {
        candidates.emplace_back(id);
      }
    } else {
      // Goes from the Windows software id to the audited software, and from the five attributes
      // that identify it to its pool mapping. A software entry adds at most one candidate, the
      // pool of its first mapping; an unmapped one adds none.
      for (const ObjectPtr& software : b.own_get("auditSoftware", Map{{"windowsSoftwareId", windows_software_id}})) {
        Map filter;
        for (const char* key : {"name", "version", "subVersion", "language", "architecture"}) {
          filter.insert_or_assign(key, software->get(key));
        }
        const ObjectList mappings = b.own_get("auditSoftwareToLicensePool", filter);
        if (!mappings.empty()) candidates.push_back(mappings[0]->get("licensePoolId"));
      }
    }
    if (candidates.empty()) {
      throw exceptions::LicenseConfigurationError(fmt::format("No license pool for product id '{}', windowsSoftwareId '{}' found",
                                                              id_text(product_id), id_text(windows_software_id)));
    }
    // Several candidates are an error instead of a silent choice, because the pool decides which
    // licence is used up.
    if (candidates.size() > 1) {
      throw exceptions::LicenseConfigurationError(
          fmt::format("Multiple license pools for product id '{}', windowsSoftwareId '{}' found: {}",
                      id_text(product_id), id_text(windows_software_id), types::repr(Value(candidates))));
    }
    pool = types::to_text(candidates[0]);
  } else {
    throw exceptions::ValueError("You have to specify one of: licensePoolId, productId, windowsSoftwareId");
  }
  // This covers the id passed in by the caller as well as one taken from a software mapping, which
  // may name a pool that is gone.
  if (b.own_idents("licensePool", Map{{"id", pool}}).empty()) {
    throw exceptions::LicenseConfigurationError(fmt::format("License pool '{}' not found", pool));
  }
  return pool;
}

// Returns the licence id and its key. The order of preference is a licence the client already uses
// in this pool, one bound to the client, then the first unbound one with a free seat. The key may
// be empty; when no licence fits, LicenseMissingError is thrown, so the caller need not test the
// id.
std::pair<std::string, std::string> usable_licence(ExtendedConfigDataBackend& b, const std::string& client,
                                                   const std::string& pool) {
  auto& log = util::general_logger();
  const ObjectList assigned = b.wrapped_get("licenseOnClient", Map{{"licensePoolId", pool}, {"clientId", client}});
  if (!assigned.empty()) {
    return {types::to_text(assigned[0]->get("softwareLicenseId")), types::to_text(assigned[0]->get("licenseKey"))};
  }
  const ObjectList in_pool = b.wrapped_get("softwareLicenseToLicensePool", Map{{"licensePoolId", pool}});
  // This throw also keeps candidates from being empty: an empty list in a filter sets no
  // condition, and the queries below would then consider licences of other pools.
  if (in_pool.empty()) throw exceptions::LicenseMissingError(fmt::format("No licenses in pool '{}'", pool));
  List candidates;
  for (const ObjectPtr& entry : in_pool) candidates.push_back(entry->get("softwareLicenseId"));

  std::string chosen;
  const ObjectList bound = b.wrapped_get("softwareLicense", Map{{"id", candidates}, {"boundToHost", client}});
  // A licence bound to this client wins over free ones, and its maxInstallations is not consulted.
  if (!bound.empty()) {
    chosen = types::to_text(bound[0]->get("id"));
    log.info("Using license bound to host: {}", bound[0]->repr());
  } else {
    for (const ObjectPtr& licence : b.wrapped_get("softwareLicense", Map{{"id", candidates}})) {
      // Licences bound to this client were dealt with above, so a bound one met here belongs to
      // another host.
      if (given(licence->get("boundToHost"))) continue;
      const Value& max = licence->get("maxInstallations");
      if (max.is_null()) continue;
      const std::int64_t seats = types::forceInt(max);
      const std::string id = types::to_text(licence->get("id"));
      // Zero seats means no limit. The uses are counted over all clients and pools: with
      // maxInstallations 5, four uses leave the licence eligible and five rule it out.
      if (seats != 0 &&
          static_cast<std::int64_t>(b.wrapped_get("licenseOnClient", Map{{"softwareLicenseId", id}}).size()) >= seats) {
        continue;
      }
      chosen = id;
      log.info("Found available license for pool '{}' and client '{}': {}", pool, client, chosen);
      break;
    }
  }
  if (chosen.empty()) {
    throw exceptions::LicenseMissingError(fmt::format(
        "No license available for pool '{}' and client '{}', or all remaining licenses are bound to a different host.",
        pool, client));
  }
  std::string key;
  std::vector<std::string> other_keys;
  // A key stored with the chosen licence wins. Otherwise one of the pool's other keys is drawn:
  // with A without a key, B with k1 and C with k2, choosing A yields k1 or k2. If the loop breaks
  // early, other_keys is incomplete, but then it is not used.
  for (const ObjectPtr& entry : in_pool) {
    const std::string entry_key = given(entry->get("licenseKey")) ? types::to_text(entry->get("licenseKey")) : "";
    if (entry_key.empty()) continue;
    if (types::to_text(entry->get("softwareLicenseId")) == chosen) {
      key = entry_key;
      break;
    }
    other_keys.push_back(entry_key);
  }
  if (key.empty() && !other_keys.empty()) {
    log.info("Randomly choosing license key");
    std::random_device seed;
    // The bounds are inclusive, and size() - 1 would wrap round for an empty list, hence the test
    // before it.
    std::uniform_int_distribution<std::size_t> pick(0, other_keys.size() - 1);
    key = other_keys[pick(seed)];
  }
  return {chosen, key};
}

// Resolves the pool, returns an existing assignment unchanged, and otherwise picks a licence and
// stores a new LicenseOnClient. Nothing is written until the pool, licence and key are settled, so
// a failure before that leaves no trace in the data.
ObjectValue get_or_create(ExtendedConfigDataBackend& b, const types::BoundValues& a) {
  auto& log = util::general_logger();
  const std::string client = types::forceHostId(a[0]);
  const std::string pool = find_pool(b, a[1], a[2], a[3]);
  const ObjectList assigned = b.wrapped_get("licenseOnClient", Map{{"licensePoolId", pool}, {"clientId", client}});
  if (!assigned.empty()) {
    log.info("Using already assigned license '{}' for client '{}', license pool '{}'",
             types::to_text(assigned[0]->get("softwareLicenseId")), client, pool);
    return ObjectValue(assigned[0]);
  }
  const auto [licence, key] = usable_licence(b, client, pool);
  if (key.empty()) {
    log.info("License available but no license key found");
  } else {
    // The key must be registered before the next log call, which writes it into the message.
    logging::SecretFilter::instance().add_secrets({key});
  }
  log.info("Using software license id '{}', license key '{}' for host '{}' and license pool '{}'", licence, key, client,
           pool);
  Map arguments{{"softwareLicenseId", licence}, {"licensePoolId", pool}, {"clientId", client}};
  // Without a key the attribute is left out altogether instead of being stored as an empty text.
  if (!key.empty()) arguments.insert_or_assign("licenseKey", key);
  const auto created =
      std::make_shared<BaseObject>(objects::get_object_type("LicenseOnClient").fromHash(arguments));
  // Creation goes through this backend's own operation, not straight to the wrapped one. The
  // caller gets the object built here; it is not read back.
  b.call("licenseOnClient_createObjects", {objects::serialize(*created)});
  return ObjectValue(ObjectPtr(created));
}

// The filter of a delete by attributes: every absent argument is no condition.
Map delete_filter(const std::vector<std::string_view>& names, const types::BoundValues& a) {
  Map filter;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Values are taken by position, so names must list the parameters in the order the operation
    // declares them. A host "h1" with a null state gives hostId "h1" and state [], which matches
    // any state.
    filter.insert_or_assign(std::string(names[i]), a[i].is_null() ? Value(List{}) : a[i]);
  }
  for (const auto& [name, value] : a.keywords) filter.insert_or_assign(name, value.is_null() ? Value(List{}) : value);
  return filter;
}

// Reads the matching objects first and then hands them to the wrapped backend's delete operation,
// for example "auditHardware_deleteObjects". A filter whose entries are all empty lists selects
// every object of the type.
ObjectValue delete_matching(ExtendedConfigDataBackend& b, std::string_view prefix, const Map& filter) {
  const ObjectList found = b.wrapped_get(prefix, filter);
  return b.wrapped().call(std::string(prefix) + "_deleteObjects", {objects::serialize(found)});
}

// Counterpart of delete_filter for creation: a null positional argument is left out, so the object
// type sees it as absent. Extra keywords are passed on even when null.
Map hardware_arguments(const std::vector<std::string_view>& names, const types::BoundValues& a) {
  Map arguments;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!a[i].is_null()) arguments.insert_or_assign(std::string(names[i]), a[i]);
  }
  for (const auto& [name, value] : a.keywords) arguments.insert_or_assign(name, value);
  return arguments;
}

}  // namespace licence_pool

void add_licence_rules(std::vector<Operation>& rows) {
  using licence_pool::licence_backend_of;
  rows.push_back({{"licenseOnClient_getOrCreateObject",
                   {{"clientId"}, {"licensePoolId", Value()}, {"productId", Value()}, {"windowsSoftwareId", Value()}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return licence_pool::get_or_create(licence_backend_of(b), a);
                  },
                  "The client's licence use in the pool, assigned from the pool when it has none."});
  // Static storage lets the handlers use the list without a capture. Its order has to follow the
  // parameters of both auditHardwareOnHost rows, as values are matched to names by index.
  static const std::vector<std::string_view> kHostFinding{"hostId", "hardwareClass", "firstseen", "lastseen", "state"};
  // Hardware attributes differ from class to class, so anything beyond hardwareClass arrives as a
  // keyword and becomes an attribute of the object.
  rows.push_back({{"auditHardware_create", {{"hardwareClass"}}, std::nullopt, "kwargs"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    const BaseObject device = objects::get_object_type("AuditHardware")
                                                  .fromHash(licence_pool::hardware_arguments({"hardwareClass"}, a));
                    return b.call("auditHardware_createObjects", {objects::serialize(device)});
                  }});
  rows.push_back({{"auditHardwareOnHost_create",
                   {{"hostId"}, {"hardwareClass"}, {"firstseen", Value()}, {"lastseen", Value()}, {"state", Value()}},
                   std::nullopt,
                   "kwargs"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    const BaseObject finding = objects::get_object_type("AuditHardwareOnHost")
                                                   .fromHash(licence_pool::hardware_arguments(kHostFinding, a));
                    return b.call("auditHardwareOnHost_createObjects", {objects::serialize(finding)});
                  }});
  // The extra keywords narrow the deletion; with hardwareClass alone, all devices of that class
  // go.
  rows.push_back({{"auditHardware_delete", {{"hardwareClass"}}, std::nullopt, "kwargs"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return licence_pool::delete_matching(licence_backend_of(b), "auditHardware",
                                                         licence_pool::delete_filter({"hardwareClass"}, a));
                  }});
  rows.push_back({{"auditHardwareOnHost_delete",
                   {{"hostId"}, {"hardwareClass"}, {"firstseen", Value()}, {"lastseen", Value()}, {"state", Value()}},
                   std::nullopt,
                   "kwargs"},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    return licence_pool::delete_matching(licence_backend_of(b), "auditHardwareOnHost",
                                                         licence_pool::delete_filter(kHostFinding, a));
                  }});
  rows.push_back({{"auditSoftwareOnClient_setObsolete", {{"clientId", Value()}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    ExtendedConfigDataBackend& backend = licence_backend_of(b);
                    // A wrapped backend that offers the operation does the work itself; the code
                    // below is the substitute for one that does not.
                    if (backend.wrapped().find_operation("auditSoftwareOnClient_setObsolete") != nullptr) {
                      return backend.wrapped().call("auditSoftwareOnClient_setObsolete", {a[0]});
                    }
                    // A null clientId becomes an empty list, which sets no condition, so the
                    // software entries of all clients are deleted.
                    const types::StringList ids = a[0].is_null() ? types::StringList{} : types::forceHostIdList(a[0]);
                    licence_pool::delete_matching(backend, "auditSoftwareOnClient",
                                                  Map{{"clientId", Value(List(ids.begin(), ids.end()))}});
                    return Value();
                  }});
  rows.push_back({{"auditHardwareOnHost_setObsolete", {{"hostId", Value()}}},
                  [](Backend& b, types::BoundValues& a) -> ObjectValue {
                    ExtendedConfigDataBackend& backend = licence_backend_of(b);
                    if (backend.wrapped().find_operation("auditHardwareOnHost_setObsolete") != nullptr) {
                      return backend.wrapped().call("auditHardwareOnHost_setObsolete", {a[0]});
                    }
                    const types::StringList ids = a[0].is_null() ? types::StringList{} : types::forceHostIdList(a[0]);
                    // Hardware findings are kept, not deleted: their state goes from 1 to 0. The
                    // filter on state 1 spares those already obsolete a needless write, and an
                    // empty host list again means all hosts.
                    for (const ObjectPtr& finding : backend.own_get(
                             "auditHardwareOnHost", Map{{"hostId", Value(List(ids.begin(), ids.end()))}, {"state", 1}})) {
                      finding->set("state", Value(0));
                      // Findings are written one by one, so an error part way leaves the earlier
                      // ones already marked.
                      backend.wrapped_write("auditHardwareOnHost", "_updateObject", *finding);
                    }
                    return Value();
                  }});
}

}  // namespace kelm::legacy::backend
