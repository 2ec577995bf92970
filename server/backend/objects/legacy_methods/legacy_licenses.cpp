/*
 * Answers the older API's calls for licence contracts, software licences, licence pools and usages
 * by calling the backend's object methods and reshaping their answers. Handlers read their
 * arguments by position, in the order set by the parameter lists in the table at the end, and pass
 * the caller's arguments on with each inner call. No data is kept here between calls. Creations
 * without an id take a generated one under a Redis lock, and deletions mostly look up the matching
 * objects first and then delete them. Some handlers call other legacy methods by name, so the
 * order of those parameters matters as well.
 */
#include "server/backend/objects/legacy_methods/legacy_licenses.hpp"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {
namespace licence_rows {

using kelm::exceptions::BackendBadValueError;
using kelm::exceptions::BackendMissingDataError;

kelm::logging::KELMLogger& licence_log() { return kelm::logging::get_logger("vozarerid.backend.legacy"); }

// Calls one backend method with positional and keyword parameters and turns the answer into a
// plain Value, so handlers can read it without knowing the object classes.
Value run(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
          Map keywords = {}) {
  return kelm::objects::to_value(call(backend, args, method, std::move(params), std::move(keywords)));
}

// The list a method answers, for the caller to own.
List run_list(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
              Map keywords = {}) {
  Value value = run(backend, args, method, std::move(params), std::move(keywords));
  return std::move(value.as_list());
}

// Object methods get null for an optional value that the older API passes as empty text, so that
// "" is not taken for a host id, a pool id or a date.
Value none_if_empty(const Value& value) { return given(value) ? value : Value(); }

// Deletes the objects of a family that match the filter (empty: none at all); an empty filter
// value is no condition, as in the family's getters.
void delete_matching(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view family, Map filter) {
  // Identifiers are requested as maps because they are handed straight to the deletion, which then
  // has each key field under its name.
  filter.insert_or_assign("returnType", "dict");
  Value idents = run(backend, args, fmt::format("{}_getIdents", family), {}, std::move(filter));
  // Finding nothing is not an error: the deletion is not called at all, so deleting an object that
  // is already gone succeeds quietly.
  if (idents.as_list().empty()) return;
  run(backend, args, fmt::format("{}_deleteObjects", family), {std::move(idents)});
}

// "YYYY-MM-DD" of a stored timestamp; "" for null or empty.
std::string date_part(const Map& fields, std::string_view name) {
  const std::string text = text_or_empty(fields, name);
  // Text without a space is returned whole, because find then gives npos: "2024-03-01 00:00:00"
  // and "2024-03-01" both give "2024-03-01".
  return text.substr(0, text.find(' '));
}

// ---- generated ids ----

std::string local_time_text() {
  // Uses the server's local time zone. localtime_r fills a local struct, so concurrent calls do
  // not share a buffer as they would with localtime. The formatted text has 19 characters, such as
  // 2024-03-01_09:05:07, and fits the buffer with its terminator.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d_%H:%M:%S", &local);
  return text;
}

// Creates an object under an id of `prefix`: the first "<prefix><local time>_<n>" that no object of
// the family has. The choice and the creation run under a Redis lock of the prefix, so two
// concurrent creations never take the same id.
std::string create_with_generated_id(rpc::BackendProtocol& backend, const rpc::BoundArgs& args,
                                     std::string_view prefix, std::string_view family,
                                     const std::function<void(const std::string& id)>& create) {
  const auto& redis = backend.group_services().redis;
  // Without Redis there is no lock to make the choice of an id unique, so the creation is refused
  // and nothing is stored.
  if (!redis) throw std::runtime_error("The Redis access is not available in this process");
  // The lock must be taken before the existing ids are read and held until create has returned. It
  // is a local object, so it lasts to the end of the function and is also destroyed when create
  // throws. The name contains the prefix, so creating a pool does not wait for a contract being
  // created.
  redis::RedisLock lock(*redis, fmt::format("legacy-id-{}", prefix), 10.0, 60.0);
  std::unordered_set<std::string> existing;
  for (const Value& ident : run_list(backend, args, fmt::format("{}_getIdents", family), {}, Map{{"returnType", "dict"}})) {
    existing.insert(text_or_empty(ident.as_map(), "id"));
  }
  const std::string time = local_time_text();
  std::string id;
  // Counts up until an id is free. If c_2024-03-01_09:05:07_0 exists, a second creation in the
  // same second gets the ending _1. The loop ends because the set of existing ids is finite.
  for (int counter = 0;; ++counter) {
    id = fmt::format("{}{}_{}", prefix, time, counter);
    if (!existing.contains(id)) break;
  }
  create(id);
  return id;
}

// ---- licence contracts ----

Map contract_hash(const Map& fields) {
  // The contract must carry all of these fields, so it has to be read without an attribute
  // selection. Dates lose their time of day, and a missing date becomes empty text.
  return Map{{"licenseContractId", fields.at("id")},
             {"description", fields.at("description")},
             {"notes", fields.at("notes")},
             {"partner", fields.at("partner")},
             {"conclusionDate", date_part(fields, "conclusionDate")},
             {"notificationDate", date_part(fields, "notificationDate")},
             {"expirationDate", date_part(fields, "expirationDate")}};
}

// Creates a contract and answers its id, either generated or the caller's own.
Value create_contract(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The lambda holds args by reference, which works because it is called before this handler
  // returns. Notes come last in the older parameter order, hence index 5.
  const auto create = [&](const std::string& id) {
    run(backend, args, "licenseContract_create", {},
        Map{{"id", id},
            {"notes", args[5]},
            {"partner", args[1]},
            {"conclusionDate", args[2]},
            {"notificationDate", args[3]},
            {"expirationDate", args[4]}});
  };
  if (!given(args[0])) return Value(create_with_generated_id(backend, args, "c_", "licenseContract", create));
  // The converted id is used for both the creation and the answer, so the caller receives the id
  // in the form that was passed on.
  const std::string id = kelm::types::forceLicenseContractId(args[0]);
  create(id);
  return Value(id);
}

Value contract_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run(backend, args, "licenseContract_getIdents");
}

Value contract_hash_of(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The getter answers an unknown id with an empty list, which is turned into an error here
  // because the older call promises one contract.
  const std::vector<Map> contracts = call_maps(backend, args, "licenseContract_getObjects", {}, Map{{"id", args[0]}});
  if (contracts.empty()) {
    throw BackendMissingDataError(fmt::format("License contract '{}' does not exist", kelm::types::to_text(args[0])));
  }
  return Value(contract_hash(contracts.front()));
}

Value contract_hashes(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  List list;
  for (const Map& contract : call_maps(backend, args, "licenseContract_getObjects")) list.emplace_back(contract_hash(contract));
  return Value(std::move(list));
}

Value delete_contract(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Goes directly to the delete method without looking the contract up, so how an unknown id is
  // treated is left to that method.
  run(backend, args, "licenseContract_delete", {args[0]});
  return Value();
}

// ---- software licences ----

std::string licence_type_word(const Map& fields) {
  const std::string type = text_or_empty(fields, "type");
  if (type == "OEMSoftwareLicense") return "OEM";
  if (type == "RetailSoftwareLicense") return "RETAIL";
  if (type == "ConcurrentSoftwareLicense") return "CONCURRENT";
  return "VOLUME";
}

// Builds the older hash of one licence. The memberships may belong to many licences; those of
// others are passed over, so one list can serve a whole series of calls.
Map licence_hash(const Map& fields, const std::vector<Map>& memberships) {
  const std::string id = text_or_empty(fields, "id");
  List pools;
  Map keys;
  for (const Map& membership : memberships) {
    if (text_or_empty(membership, "softwareLicenseId") != id) continue;
    pools.push_back(membership.at("licensePoolId"));
    const std::string key = text_or_empty(membership, "licenseKey");
    // A pool is listed even when it has no key, but only a non-empty key gets an entry.
    // Memberships of p1 with key K and p2 without one give the pools p1 and p2 and the keys {p1:
    // K}.
    if (!key.empty()) keys.insert_or_assign(text_or_empty(membership, "licensePoolId"), key);
  }
  const Value& bound = fields.at("boundToHost");
  return Map{{"softwareLicenseId", id},
             {"licenseContractId", fields.at("licenseContractId")},
             {"maxInstallations", fields.at("maxInstallations")},
             {"boundToHost", bound.is_null() ? Value("") : bound},
             {"expirationDate", date_part(fields, "expirationDate")},
             {"licenseType", licence_type_word(fields)},
             {"licensePoolIds", Value(std::move(pools))},
             {"licenseKeys", Value(std::move(keys))}};
}

Value create_licence(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The type is compared in lower case, so "OEM" and "oem" are the same, and an empty type means a
  // volume licence.
  std::string type = kelm::types::forceStringLower(args[2]);
  if (type.empty()) type = "volume";
  const char* method = type == "oem"        ? "softwareLicense_createOEM"
                       : type == "retail"   ? "softwareLicense_createRetail"
                       : type == "volume"   ? "softwareLicense_createVolume"
                       : type == "concurrent" ? "softwareLicense_createConcurrent"
                                              : nullptr;
  // An unknown type is refused before an id is generated or the lock is taken. The message quotes
  // the type as the caller wrote it.
  if (method == nullptr) {
    throw BackendBadValueError(fmt::format("Unknown license type '{}'", kelm::types::to_text(args[2])));
  }
  // The same creation serves both paths below; only the source of the id differs, and the method
  // was fixed by the licence type.
  const auto create = [&](const std::string& id) {
    run(backend, args, method, {},
        Map{{"id", id},
            {"licenseContractId", args[1]},
            {"maxInstallations", args[3]},
            {"boundToHost", none_if_empty(args[4])},
            {"expirationDate", none_if_empty(args[5])}});
  };
  if (!given(args[0])) return Value(create_with_generated_id(backend, args, "l_", "softwareLicense", create));
  const std::string id = kelm::types::forceSoftwareLicenseId(args[0]);
  create(id);
  return Value(id);
}

Value licence_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  List ids;
  // Identifiers are read as maps and cut down to the id, so other key fields do not reach the
  // caller.
  for (const Value& ident : run_list(backend, args, "softwareLicense_getIdents", {}, Map{{"returnType", "dict"}})) {
    ids.push_back(ident.as_map().at("id"));
  }
  return Value(std::move(ids));
}

Value licence_hash_of(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::vector<Map> licences = call_maps(backend, args, "softwareLicense_getObjects", {}, Map{{"id", args[0]}});
  if (licences.empty()) {
    throw BackendMissingDataError(fmt::format("Software license '{}' does not exist", kelm::types::to_text(args[0])));
  }
  // Filters by the id of the licence that was found, not by the raw argument, so that it matches
  // the stored form.
  const std::vector<Map> memberships = call_maps(backend, args, "softwareLicenseToLicensePool_getObjects", {},
                                                 Map{{"softwareLicenseId", licences.front().at("id")}});
  return Value(licence_hash(licences.front(), memberships));
}

Value licence_hashes(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Memberships are read once for all licences, which saves a query per licence; licence_hash then
  // picks out the matching ones in memory.
  const std::vector<Map> memberships = call_maps(backend, args, "softwareLicenseToLicensePool_getObjects");
  List list;
  for (const Map& licence : call_maps(backend, args, "softwareLicense_getObjects")) {
    list.emplace_back(licence_hash(licence, memberships));
  }
  return Value(std::move(list));
}

Value delete_licence(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Memberships refer to the licence, so they go first when the caller asks for it. Without the
  // flag, which is false by default, only the licence deletion is requested.
  if (kelm::types::forceBool(args[1])) {
    delete_matching(backend, args, "softwareLicenseToLicensePool", Map{{"softwareLicenseId", args[0]}});
  }
  delete_matching(backend, args, "softwareLicense", Map{{"id", args[0]}});
  return Value();
}

// ---- licence pools ----

std::vector<std::string> texts_of(const Value& value) {
  std::vector<std::string> texts;
  if (value.is_null()) return texts;
  for (const Value& element : kelm::types::forceList(value)) texts.push_back(kelm::types::to_text(element));
  return texts;
}

Value text_values(const std::vector<std::string>& texts) {
  List list;
  for (const std::string& text : texts) list.emplace_back(text);
  return Value(std::move(list));
}

// Assigns every inventoried software record with one of the Windows software ids to the pool.
void assign_software(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const std::string& pool_id,
                     const std::vector<std::string>& software_ids) {
  // This return is essential: an empty list as a filter value is no condition, so the query below
  // would match the whole software inventory and assign all of it to the pool.
  if (software_ids.empty()) return;
  List assignments;
  for (const Map& software :
       call_maps(backend, args, "auditSoftware_getObjects", {}, Map{{"windowsSoftwareId", text_values(software_ids)}})) {
    // One Windows id can belong to several records, and each gets its own assignment: an id found
    // in versions 1.0 and 1.1 gives two. An id that no inventoried software has gives none and is
    // ignored without an error. The type field tells the receiving method which class to build.
    assignments.emplace_back(Map{{"type", "AuditSoftwareToLicensePool"},
                                 {"name", software.at("name")},
                                 {"version", software.at("version")},
                                 {"subVersion", software.at("subVersion")},
                                 {"language", software.at("language")},
                                 {"architecture", software.at("architecture")},
                                 {"licensePoolId", pool_id}});
  }
  // All assignments go in one call, and no call is made when nothing matched.
  if (!assignments.empty()) run(backend, args, "auditSoftwareToLicensePool_createObjects", {Value(std::move(assignments))});
}

// The returned vector is never empty, because an unknown pool raises an error. Callers may
// therefore take its front without a check.
std::vector<Map> pool_of(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& pool_id) {
  std::vector<Map> pools = call_maps(backend, args, "licensePool_getObjects", {}, Map{{"id", pool_id}});
  if (pools.empty()) {
    throw BackendMissingDataError(fmt::format("License pool '{}' does not exist", kelm::types::to_text(pool_id)));
  }
  return pools;
}

// The Windows software ids of the assignments, in their order: of each assignment the id of the
// first inventoried software record with its five attributes, when not empty.
List windows_software_ids(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const std::vector<Map>& assignments) {
  List ids;
  for (const Map& assignment : assignments) {
    // Runs one query per assignment, asking for the Windows id alone. The five attributes together
    // identify the software.
    const Value records = run(backend, args, "auditSoftware_getObjects", {Value(List{"windowsSoftwareId"})},
                              Map{{"name", assignment.at("name")},
                                  {"version", assignment.at("version")},
                                  {"subVersion", assignment.at("subVersion")},
                                  {"language", assignment.at("language")},
                                  {"architecture", assignment.at("architecture")}});
    // Software that is assigned but no longer inventoried is left out. Repeated ids are kept, so
    // two versions with the same Windows id list it twice.
    if (records.as_list().empty()) continue;
    const std::string id = text_or_empty(records.as_list().front().as_map(), "windowsSoftwareId");
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

Map pool_hash(const Map& pool, List software_ids) {
  return Map{{"licensePoolId", pool.at("id")},
             {"description", pool.at("description")},
             {"productIds", pool.at("productIds")},
             {"windowsSoftwareIds", Value(std::move(software_ids))}};
}

// Creates a pool, assigns software to it and answers its identifier as the backend reports it.
Value create_pool(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const auto create = [&](const std::string& id) {
    run(backend, args, "licensePool_create", {},
        Map{{"id", id},
            {"description", args[1]},
            {"productIds", args[2].is_null() ? Value(List{}) : args[2]}});
  };
  std::string id;
  if (given(args[0])) {
    id = kelm::types::forceLicensePoolId(args[0]);
    create(id);
  } else {
    id = create_with_generated_id(backend, args, "p_", "licensePool", create);
  }
  // The assignments name the pool, so it has to exist before they are created.
  assign_software(backend, args, id, texts_of(args[3]));
  // Reading the identifier back confirms that the pool was stored, and the answer is the stored
  // form rather than the caller's text.
  const Value idents = run(backend, args, "licensePool_getIdents", {}, Map{{"id", id}});
  if (idents.as_list().empty()) throw std::runtime_error("Failed to create license pool");
  return idents.as_list().front();
}

Value pool_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  List ids;
  for (const Value& ident : run_list(backend, args, "licensePool_getIdents")) {
    ids.emplace_back(kelm::types::to_text(ident));
  }
  return Value(std::move(ids));
}

Value pool_hash_of(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The pool is copied out of the vector on purpose: the vector is a temporary, and a reference to
  // its front would dangle after this statement.
  const Map pool = pool_of(backend, args, args[0]).front();
  const std::vector<Map> assignments =
      call_maps(backend, args, "auditSoftwareToLicensePool_getObjects", {}, Map{{"licensePoolId", pool.at("id")}});
  return Value(pool_hash(pool, windows_software_ids(backend, args, assignments)));
}

Value pool_hashes(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Assignments of all pools are read in one query and grouped by pool id, which saves one
  // assignment query per pool. Finding the Windows ids still takes a query for each assignment.
  std::unordered_map<std::string, std::vector<Map>> by_pool;
  for (Map& assignment : call_maps(backend, args, "auditSoftwareToLicensePool_getObjects")) {
    // The pool id is read before push_back takes over the contents of the map, so the key is still
    // complete at that point.
    by_pool[text_or_empty(assignment, "licensePoolId")].push_back(std::move(assignment));
  }
  List list;
  for (const Map& pool : call_maps(backend, args, "licensePool_getObjects")) {
    const auto assignments = by_pool.find(text_or_empty(pool, "id"));
    // A pool without assignments has no entry in the grouping and gets an empty list without a
    // query.
    list.emplace_back(pool_hash(pool, assignments == by_pool.end() ? List{}
                                                                   : windows_software_ids(backend, args, assignments->second)));
  }
  return Value(std::move(list));
}

// Deletes a pool and, if asked, also the licences in it. Without the flag the pool deletion is the
// sole call made here.
Value delete_pool(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  if (kelm::types::forceBool(args[1])) {
    // The memberships are a list of their own, read before the loop starts, so deleting them
    // inside it does not disturb the iteration.
    for (const Value& membership : run_list(backend, args, "softwareLicenseToLicensePool_getIdents", {},
                                       Map{{"returnType", "dict"}, {"licensePoolId", args[0]}})) {
      const Map& ident = membership.as_map();
      // The order runs from the dependent objects to what they refer to: first the usages of this
      // licence in this pool, then the membership, then the licence itself. The pool comes last,
      // after the loop.
      delete_matching(backend, args, "licenseOnClient",
                      Map{{"softwareLicenseId", ident.at("softwareLicenseId")}, {"licensePoolId", ident.at("licensePoolId")}});
      run(backend, args, "softwareLicenseToLicensePool_deleteObjects", {Value(List{membership})});
      delete_matching(backend, args, "softwareLicense", Map{{"id", ident.at("softwareLicenseId")}});
    }
  }
  run(backend, args, "licensePool_delete", {args[0]});
  return Value();
}

Value add_licence_to_pool(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The parameters are passed on by position, so the order of licence, pool and key in the table
  // must stay in step with this call.
  run(backend, args, "softwareLicenseToLicensePool_create", {args[0], args[1], args[2]});
  return Value();
}

Value remove_licence_from_pool(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  run(backend, args, "softwareLicenseToLicensePool_delete", {args[0], args[1]});
  return Value();
}

// Shared by the adding and removing methods: it reads the pool, changes its product ids in memory
// and writes the pool back. The products are the first argument and the pool the second.
Value change_pool_products(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, bool add) {
  const std::vector<std::string> given_ids = texts_of(args[0]);
  Map pool = pool_of(backend, args, args[1]).front();
  const Value* current_value = pool.find("productIds");
  // A missing or null product list is treated as empty.
  List current = current_value != nullptr && current_value->is_list() ? current_value->as_list() : List{};
  List ids;
  if (add) {
    ids = current;
    for (const std::string& id : given_ids) {
      bool present = false;
      // The search covers ids added earlier in this loop too, so repeats in the argument are added
      // once. Adding b, c, c to a, b gives a, b, c, with the existing order kept.
      for (const Value& existing : ids) present = present || kelm::types::to_text(existing) == id;
      if (!present) ids.emplace_back(id);
    }
  } else {
    const std::unordered_set<std::string> removed(given_ids.begin(), given_ids.end());
    for (const Value& existing : current) {
      // Ids that the pool does not have are ignored: removing b and x from a, b leaves a. The
      // comparison is by exact text.
      if (!removed.contains(kelm::types::to_text(existing))) ids.push_back(existing);
    }
  }
  pool.insert_or_assign("productIds", Value(std::move(ids)));
  // The whole pool is sent back, so its other fields are written with the values read a moment
  // ago.
  run(backend, args, "licensePool_updateObject", {Value(std::move(pool))});
  return Value();
}

Value add_pool_products(rpc::BackendProtocol& backend, rpc::BoundArgs& args) { return change_pool_products(backend, args, true); }
Value remove_pool_products(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return change_pool_products(backend, args, false);
}

Value set_pool_software(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string pool_id = kelm::types::to_text(args[1]);
  // Checked before anything is deleted, so an unknown pool id fails without changing any
  // assignment.
  if (run(backend, args, "licensePool_getIdents", {}, Map{{"id", pool_id}}).as_list().empty()) {
    throw BackendMissingDataError(fmt::format("License pool '{}' does not exist", pool_id));
  }
  // The new ids replace the old ones, so present assignments are cleared first. An empty or null
  // list therefore simply empties the pool, because assign_software then does nothing.
  delete_matching(backend, args, "auditSoftwareToLicensePool", Map{{"licensePoolId", pool_id}});
  assign_software(backend, args, kelm::types::forceLicensePoolId(args[1]), texts_of(args[0]));
  return Value();
}

// ---- usages and statistics ----

Value usage_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const kelm::objects::ObjectValue usage =
      call(backend, args, "licenseOnClient_getOrCreateObject", {},
           Map{{"clientId", args[0]},
               {"licensePoolId", none_if_empty(args[1])},
               {"productId", none_if_empty(args[2])},
               {"windowsSoftwareId", none_if_empty(args[3])}});
  return kelm::objects::to_value(usage);
}

// Finds a licence key for a host through licence management and falls back to the product's own
// property when that fails. The fallback needs an exception: a usage that is found without a key
// answers empty text straight away.
Value assign_licence_key(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Declared outside the try block so that the warning can name the pool. It is still empty there
  // when the pool lookup itself failed.
  std::string pool;
  try {
    pool = given(args[1]) ? kelm::types::to_text(args[1])
                          : kelm::types::to_text(run(backend, args, "getLicensePoolId", {args[2], args[3]}));
    const Value usage = run(backend, args, "getOrCreateSoftwareLicenseUsage_hash", {args[0], Value(pool), args[2], args[3]});
    return Value(text_or_empty(usage.as_map(), "licenseKey"));
  } catch (const std::exception& error) {
    licence_log().warning(
        "Failed to get license key from license management for host '{}', pool '{}', product '{}', softwareid '{}': {}",
        kelm::types::to_text(args[0]), pool, given(args[2]) ? kelm::types::to_text(args[2]) : "",
        given(args[3]) ? kelm::types::to_text(args[3]) : "", kelm::exceptions::error_text(error));
    // Without a product there is no property to fall back on, so the caller gets the licence
    // management error itself.
    if (!given(args[2])) throw;
    // Kept so that the first failure is the one reported when the property has no key either. An
    // error raised while reading the properties goes to the caller in its place.
    const std::exception_ptr failure = std::current_exception();
    const Value properties = run(backend, args, "getProductProperties_hash", {args[2], args[0]});
    const Value* key = properties.is_map() ? properties.as_map().find("productkey") : nullptr;
    // A null or empty property counts as no key.
    if (key != nullptr && !key->is_null() && !kelm::types::to_text(*key).empty()) return Value(kelm::types::to_text(*key));
    std::rethrow_exception(failure);
  }
}

Value licence_key(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // Reorders the arguments: this method takes product then client, the called one takes host,
  // pool, product. The empty pool makes the called method find the pool from the product.
  return run(backend, args, "getAndAssignSoftwareLicenseKey", {args[1], Value(""), args[0]});
}

// Lists usages, optionally limited to hosts and pools, under the older field names.
Value usage_hashes(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  Map filter;
  // An empty list or empty text sets no condition, so here it means every pool, and likewise every
  // host in the next line. Deletion treats an empty host list the opposite way and touches
  // nothing.
  if (given(args[1]) && !(args[1].is_list() && args[1].as_list().empty())) filter.insert_or_assign("licensePoolId", args[1]);
  if (given(args[0]) && !(args[0].is_list() && args[0].as_list().empty())) filter.insert_or_assign("clientId", args[0]);
  List list;
  for (Map& usage : call_maps(backend, args, "licenseOnClient_getObjects", {}, std::move(filter))) {
    Map entry;
    for (auto& [key, value] : usage.entries()) {
      // The client id is renamed to hostId, and a null key or note becomes empty text; other
      // fields pass through unchanged. Values can be moved because the maps belong to this loop
      // alone.
      if (key == "clientId") {
        entry.insert_or_assign("hostId", std::move(value));
      } else if ((key == "licenseKey" || key == "notes") && value.is_null()) {
        entry.insert_or_assign(key, "");
      } else {
        entry.insert_or_assign(key, std::move(value));
      }
    }
    list.emplace_back(std::move(entry));
  }
  return Value(std::move(list));
}

Value set_usage(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  run(backend, args, "licenseOnClient_create", {},
      Map{{"softwareLicenseId", args[2]},
          {"licensePoolId", args[1]},
          {"clientId", args[0]},
          {"licenseKey", args[3]},
          {"notes", args[4]}});
  // The answer repeats the ids as the caller gave them and is not read back from the stored usage.
  return Value(Map{{"hostId", args[0]}, {"softwareLicenseId", args[2]}, {"licensePoolId", args[1]}});
}

// An empty host list names no host and deletes nothing.
Value delete_all_usages(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const kelm::types::StringList hosts = args[0].is_null() ? kelm::types::StringList{} : kelm::types::forceHostIdList(args[0]);
  // This return keeps the promise above: delete_matching would read an empty list as no condition
  // and remove the usages of every client.
  if (hosts.empty()) return Value();
  delete_matching(backend, args, "licenseOnClient", Map{{"clientId", text_values(hosts)}});
  return Value();
}

// Reads the pools, memberships, licence maxima and usages once each and counts in memory.
Value licence_statistics(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::vector<Map> memberships = call_maps(backend, args, "softwareLicenseToLicensePool_getObjects");
  std::unordered_map<std::string, Value> maxima;
  for (const Map& licence : call_maps(backend, args, "softwareLicense_getObjects", {Value(List{"id", "maxInstallations"})})) {
    // The maximum is kept as a Value and not as a number, because null and 0 mean different things
    // below.
    maxima.insert_or_assign(text_or_empty(licence, "id"), licence.at("maxInstallations"));
  }
  std::unordered_map<std::string, List> users;
  for (const Map& usage : call_maps(backend, args, "licenseOnClient_getObjects", {Value(List{"clientId", "licensePoolId"})})) {
    // A client with two usages in a pool is listed twice, so the size of the list is the number of
    // usages and not of clients.
    users[text_or_empty(usage, "licensePoolId")].push_back(usage.at("clientId"));
  }
  Map statistics;
  for (const Map& pool : call_maps(backend, args, "licensePool_getObjects", {Value(List{"id"})})) {
    const std::string pool_id = text_or_empty(pool, "id");
    std::int64_t licences = 0;
    std::int64_t maximum = 0;
    bool infinite = false;
    // Pools that share at least one licence with this one. It is a set, so a pool sharing several
    // licences is subtracted once.
    std::unordered_set<std::string> other_pools;
    for (const Map& membership : memberships) {
      if (text_or_empty(membership, "licensePoolId") != pool_id) continue;
      ++licences;
      const std::string licence = text_or_empty(membership, "softwareLicenseId");
      // Scans all memberships again to find where else this licence is used, so the work grows
      // with the square of their number.
      for (const Map& other : memberships) {
        const std::string other_pool = text_or_empty(other, "licensePoolId");
        if (other_pool != pool_id && text_or_empty(other, "softwareLicenseId") == licence) other_pools.insert(other_pool);
      }
      const auto max = maxima.find(licence);
      // A licence with no known maximum still counts as a licence but adds nothing to the total.
      if (max == maxima.end() || max->second.is_null()) continue;
      const std::int64_t installations = kelm::types::forceInt(max->second);
      // A maximum of 0 means unlimited, and one such licence makes the whole pool infinite.
      if (installations == 0) infinite = true;
      maximum += installations;
    }
    const auto used = users.find(pool_id);
    List used_by = used == users.end() ? List{} : used->second;
    // Taken before the list is moved into the result further down.
    const auto count = static_cast<std::int64_t>(used_by.size());
    Value remaining("infinite");
    if (!infinite) {
      // Usages in pools sharing a licence draw on the same installations, so they are subtracted
      // as well. With maxima of 5 and 3, 2 usages here and 4 in a sharing pool, 8 - 2 - 4 leaves
      // 2. All usages of the other pool count, whichever licence they use.
      std::int64_t left = maximum - count;
      for (const std::string& other : other_pools) {
        const auto other_users = users.find(other);
        if (other_users != users.end()) left -= static_cast<std::int64_t>(other_users->second.size());
      }
      // More usages than installations are reported as 0 remaining, not as a negative number.
      remaining = Value(left < 1 ? 0 : left);
    }
    statistics.insert_or_assign(pool_id, Map{{"licenses", licences},
                                             {"used_by", Value(std::move(used_by))},
                                             {"usageCount", count},
                                             {"maxInstallations", infinite ? Value("infinite") : Value(maximum)},
                                             {"remainingInstallations", std::move(remaining)}});
  }
  return Value(std::move(statistics));
}

}  // namespace licence_rows
}  // namespace

// Lists each older method with its parameters, the newer method that replaces it and its handler.
// The position of a parameter here is the index its handler uses in args, so reordering or
// inserting one means changing the handler too. A parameter listed without a value has no default.
std::vector<LegacyMethod> legacy_license_methods() {
  using namespace licence_rows;
  // Default for parameters where null is a meaningful answer, such as an unset maximum or a
  // missing list.
  const Value none;
  // Default for text parameters; as an id it makes the create handlers generate one.
  const Value empty("");
  return {
      {.name = "createLicenseContract",
       .params = {{"licenseContractId", empty}, {"partner", empty}, {"conclusionDate", empty},
                  {"notificationDate", empty}, {"expirationDate", empty}, {"notes", empty}},
       .alternative = "licenseContract_create",
       .handler = &create_contract},
      {.name = "getLicenseContractIds_list", .params = {}, .alternative = "licenseContract_getIdents", .handler = &contract_ids},
      {.name = "getLicenseContract_hash",
       .params = {{"licenseContractId"}},
       .alternative = "licenseContract_getObjects",
       .handler = &contract_hash_of},
      {.name = "getLicenseContracts_listOfHashes",
       .params = {},
       .alternative = "licenseContract_getObjects",
       .handler = &contract_hashes},
      {.name = "deleteLicenseContract",
       .params = {{"licenseContractId"}},
       .alternative = "licenseContract_delete",
       .handler = &delete_contract},
      {.name = "createSoftwareLicense",
       .params = {{"softwareLicenseId", empty}, {"licenseContractId", empty}, {"licenseType", empty},
                  {"maxInstallations", none}, {"boundToHost", none}, {"expirationDate", none}},
       .alternative = "softwareLicense_create",
       .handler = &create_licence},
      {.name = "getSoftwareLicenseIds_list", .params = {}, .alternative = "softwareLicense_getIdents", .handler = &licence_ids},
      {.name = "getSoftwareLicense_hash",
       .params = {{"softwareLicenseId"}},
       .alternative = "softwareLicense_getObjects",
       .handler = &licence_hash_of},
      {.name = "getSoftwareLicenses_listOfHashes",
       .params = {},
       .alternative = "softwareLicense_getObjects",
       .handler = &licence_hashes},
      {.name = "deleteSoftwareLicense",
       .params = {{"softwareLicenseId"}, {"removeFromPools", Value(false)}},
       .alternative = "softwareLicense_delete",
       .handler = &delete_licence},
      {.name = "createLicensePool",
       .params = {{"licensePoolId", empty}, {"description", empty}, {"productIds", none}, {"windowsSoftwareIds", none}},
       .alternative = "licensePool_create",
       .handler = &create_pool},
      {.name = "getLicensePoolIds_list", .params = {}, .alternative = "licensePool_getIdents", .handler = &pool_ids},
      {.name = "getLicensePool_hash",
       .params = {{"licensePoolId"}},
       .alternative = "licensePool_getObjects",
       .handler = &pool_hash_of},
      {.name = "getLicensePools_listOfHashes", .params = {}, .alternative = "licensePool_getObjects", .handler = &pool_hashes},
      {.name = "deleteLicensePool",
       .params = {{"licensePoolId"}, {"deleteLicenses", Value(false)}},
       .alternative = "licensePool_delete",
       .handler = &delete_pool},
      {.name = "addSoftwareLicenseToLicensePool",
       .params = {{"softwareLicenseId"}, {"licensePoolId"}, {"licenseKey", empty}},
       .alternative = "softwareLicenseToLicensePool_create",
       .handler = &add_licence_to_pool},
      {.name = "removeSoftwareLicenseFromLicensePool",
       .params = {{"softwareLicenseId"}, {"licensePoolId"}},
       .alternative = "softwareLicenseToLicensePool_delete",
       .handler = &remove_licence_from_pool},
      {.name = "addProductIdsToLicensePool",
       .params = {{"productIds"}, {"licensePoolId"}},
       .alternative = "licensePool_updateObject",
       .handler = &add_pool_products},
      {.name = "removeProductIdsFromLicensePool",
       .params = {{"productIds"}, {"licensePoolId"}},
       .alternative = "licensePool_updateObject",
       .handler = &remove_pool_products},
      {.name = "setWindowsSoftwareIdsToLicensePool",
       .params = {{"windowsSoftwareIds"}, {"licensePoolId"}},
       .alternative = "auditSoftwareToLicensePool_createObjects",
       .handler = &set_pool_software},
      {.name = "getOrCreateSoftwareLicenseUsage_hash",
       .params = {{"hostId"}, {"licensePoolId", empty}, {"productId", empty}, {"windowsSoftwareId", empty}},
       .alternative = "licenseOnClient_getOrCreateObject",
       .handler = &usage_hash},
      {.name = "getAndAssignSoftwareLicenseKey",
       .params = {{"hostId"}, {"licensePoolId", empty}, {"productId", empty}, {"windowsSoftwareId", empty}},
       .alternative = "licenseOnClient_getOrCreateObject",
       .handler = &assign_licence_key},
      {.name = "getLicenseKey",
       .params = {{"productId"}, {"clientId"}},
       .alternative = "licenseOnClient_getOrCreateObject",
       .handler = &licence_key},
      {.name = "getSoftwareLicenseUsages_listOfHashes",
       .params = {{"hostIds", none}, {"licensePoolIds", none}},
       .alternative = "licenseOnClient_getObjects",
       .handler = &usage_hashes},
      {.name = "setSoftwareLicenseUsage",
       .params = {{"hostId"}, {"licensePoolId"}, {"softwareLicenseId"}, {"licenseKey", empty}, {"notes", empty}},
       .alternative = "licenseOnClient_create",
       .handler = &set_usage},
      {.name = "deleteAllSoftwareLicenseUsages",
       .params = {{"hostIds"}},
       .alternative = "licenseOnClient_delete",
       .handler = &delete_all_usages},
      {.name = "getLicenseStatistics_hash",
       .params = {},
       .alternative = "softwareLicenseToLicensePool_getObjects",
       .handler = &licence_statistics},
  };
}

}  // namespace vozarerid::backend::legacy_methods
