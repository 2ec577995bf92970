/*
 * Defines the licence object families (contracts, licences, pools and the links between them) and
 * the methods that assign a licence to a client or release it. A register function passes a
 * descriptor to the shared object family code and, for pools and usages, adds special methods.
 * Assignment resolves the pool, takes a lock named after it, reuses an existing usage or chooses a
 * licence, and commits before the lock is released. Reads made through the registry carry the
 * caller's context, while the choice itself reads the tables unrestricted, so that licences and
 * usages hidden from the caller still count.
 */
#include "server/backend/objects/licenses/licenses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/utils/random.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::objects::ObjectPtr;

kelm::logging::KELMLogger& license_log() { return kelm::logging::get_logger("vozarerid.backend.license"); }

// How long a choice waits for another worker's choice in the same pool.
constexpr int kLicensePoolLockSeconds = 10;

// The join in license_pool_type yields one row per product id of a pool; this aggregate folds them
// into one text. It names its own separator instead of relying on the comma that GROUP_CONCAT uses
// by default.
const std::string kProductIdsAggregate =
    fmt::format("GROUP_CONCAT(`PRODUCT_ID_TO_LICENSE_POOL`.`productId` SEPARATOR '{}')",
                mysql::MySQLConnection::record_separator);

// Lets null and "" be treated alike, so later code needs just one empty() test.
std::string text_or_empty(const Value& value) { return value.is_null() ? std::string() : kelm::types::to_text(value); }

// Rewrites the pool row and, for a replacing write or a write that carries product ids, the
// pool's product-id rows. Runs under the table lock of both tables, whose failure path rolls
// back before unlocking: a failed write leaves the previous product ids.
void write_license_pool(const WriteCall& call, const BaseObject& pool) {
  const Value id = pool.get("id");
  const Value& product_ids = pool.get("productIds");
  // A replacing write states the complete object, so product ids left out mean that the pool has
  // none. In other writes null means "not mentioned" and keeps the stored rows.
  const bool replace =
      call.operation == WriteOperation::insert_object || call.operation == WriteOperation::create_objects;
  // An update with null keeps the product ids, one with [] removes them all, and one with ["a"]
  // leaves just "a".
  const bool rewrite = replace || !product_ids.is_null();
  // The old rows go first, so the inserts below start from nothing and ids dropped from the list
  // disappear. The pool row is then written in the same session, under the same locks.
  if (rewrite) call.session.execute("DELETE FROM `PRODUCT_ID_TO_LICENSE_POOL` WHERE `licensePoolId` = :id", {{"id", id}});
  (void)mysql::query::insert_object(call.backend.mysql(), "LICENSE_POOL", pool, call.ace, call.create, call.set_null,
                                    nullptr, &call.session);
  // Covers two cases: the product ids were to be left alone, or a replacing write carried none and
  // the deletion above was all there was to do.
  if (!rewrite || !product_ids.is_list()) return;
  // An update of a missing pool wrote no row to hang product ids on.
  if (call.session.query_value("SELECT 1 FROM `LICENSE_POOL` WHERE `licensePoolId` = :id", {{"id", id}}).is_null()) {
    return;
  }
  // Remembers the texts already inserted, so ["a", "b", "a"] writes two rows. Comparing after
  // to_text also catches values that differ only in how they were given.
  std::vector<std::string> written;
  for (const Value& product_id : product_ids.as_list()) {
    std::string text = kelm::types::to_text(product_id);
    if (std::find(written.begin(), written.end(), text) != written.end()) continue;
    call.session.execute("INSERT INTO `PRODUCT_ID_TO_LICENSE_POOL` (`licensePoolId`, `productId`) VALUES (:id, :product)",
                         {{"id", id}, {"product", text}});
    written.push_back(std::move(text));
  }
}

// ---- pool search ----

List registry_list(const acl::CallContext& context, BackendProtocol& backend, std::string_view method, Map kwargs) {
  // Runs a method as the caller and flattens its result; a result that isn't a list becomes an
  // empty one, so callers can loop over it without a check.
  const Value result = kelm::objects::to_value(backend.registry().call(context, method, {}, std::move(kwargs)));
  return result.is_list() ? result.as_list() : List{};
}

// Searches linearly, which suits the short lists here and keeps the order of first insertion,
// unlike a set.
void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The pools of a product id (which wins) or of the inventoried software of a Windows software id,
// each once, in the order first met; read under the caller's entries.
std::vector<std::string> candidate_pools(const acl::CallContext& context, BackendProtocol& backend, const std::string& product_id,
                                         const std::string& windows_software_id) {
  std::vector<std::string> pools;
  // A product id settles the matter even when it finds no pool: the Windows software id is not
  // tried as a fallback.
  if (!product_id.empty()) {
    for (const Value& ident : registry_list(context, backend, "licensePool_getIdents",
                                            Map{{"returnType", "unicode"}, {"productIds", product_id}})) {
      add_unique(pools, kelm::types::to_text(ident));
    }
    return pools;
  }
  // The same Windows software id can belong to several inventory entries, for example different
  // versions, and each is looked up on its own.
  const ObjectList software =
      backend.registry().call(context, "auditSoftware_getObjects", {}, Map{{"windowsSoftwareId", windows_software_id}}).objects();
  for (const ObjectPtr& entry : software) {
    // Mappings refer to software by these five attributes, not by the Windows software id, so all
    // five are needed to hit the exact entry.
    Map filter;
    for (const char* attribute : {"name", "version", "subVersion", "language", "architecture"}) {
      filter.insert_or_assign(attribute, entry->get(attribute));
    }
    const ObjectList mappings =
        backend.registry().call(context, "auditSoftwareToLicensePool_getObjects", {}, std::move(filter)).objects();
    // One inventory entry contributes at most one pool, the first mapping's. Entries without a
    // mapping are skipped, and two entries that lead to the same pool count once.
    if (!mappings.empty()) add_unique(pools, kelm::types::to_text(mappings.front()->get("licensePoolId")));
  }
  return pools;
}

// The one pool of the candidates. `list_pools`: the multiple-pool message names them.
std::string single_pool(const std::vector<std::string>& pools, const std::string& product_id,
                        const std::string& windows_software_id, bool list_pools) {
  // Returns only if there is exactly one candidate. Choosing among several would make the assigned
  // licence depend on chance, so both none and many are configuration errors.
  if (pools.empty()) {
    throw kelm::exceptions::LicenseConfigurationError(fmt::format(
        "No license pool for product id '{}', windowsSoftwareId '{}' found", product_id, windows_software_id));
  }
  if (pools.size() > 1) {
    std::string message =
        fmt::format("Multiple license pools for product id '{}', windowsSoftwareId '{}' found", product_id,
                    windows_software_id);
    // With pools p1 and p2 the message then ends in ": ['p1', 'p2']".
    if (list_pools) {
      std::vector<std::string> quoted;
      for (const std::string& pool : pools) quoted.push_back(fmt::format("'{}'", pool));
      message += fmt::format(": [{}]", fmt::join(quoted, ", "));
    }
    throw kelm::exceptions::LicenseConfigurationError(message);
  }
  return pools.front();
}

ObjectValue get_license_pool_id(BackendProtocol& backend, BoundArgs& args) {
  const std::string product_id = text_or_empty(args[0]);
  const std::string windows_software_id = text_or_empty(args[1]);
  // Null and "" both count as not given. Without this check the search would run with an empty
  // software id.
  if (product_id.empty() && windows_software_id.empty()) {
    throw kelm::exceptions::BackendBadValueError("Neither product id nor windows software id given.");
  }
  // An empty id is passed on as it is rather than forced, because emptiness is what sends
  // candidate_pools to the Windows software id.
  const std::string checked = product_id.empty() ? product_id : kelm::types::forceProductId(product_id);
  // Searches with the caller's context, so the pool has to be found under the caller's own access
  // entries.
  return Value(single_pool(candidate_pools(args.context(), backend, checked, windows_software_id), checked, windows_software_id,
                           /*list_pools=*/false));
}

// ---- licence choice ----

// Reads without access entries: the choice looks at licences and usages the caller may not see.
ObjectList read_unchecked(BackendProtocol& backend, std::string_view table, std::string_view class_name, Map filter) {
  // The options point to `filter`, which is this function's own copy and so outlives the query.
  // Callers must not hand the result on unfiltered; here it feeds the choice or returns a usage of
  // the client concerned.
  mysql::query::SelectOptions options;
  options.ace = {acl::rpcace_allow_all()};
  options.filter = &filter;
  return mysql::query::get_objects(backend.mysql(), table, kelm::objects::get_object_type(class_name), options);
}

// Counts the usages of a licence over all clients and pools, since its limit applies to the
// licence as a whole. COUNT yields a row even without matches, so the result is 0 and not null.
std::int64_t installations(mysql::Session& session, const Value& license_id) {
  return session
      .query_value("SELECT COUNT(*) FROM `LICENSE_ON_CLIENT` WHERE `softwareLicenseId` = :id", {{"id", license_id}})
      .as_int();
}

// False for null, for "" and for values that aren't strings, so optional arguments need no
// separate null check.
bool has_text(const Value& value) { return value.is_string() && !value.as_string().empty(); }

// A uniformly drawn index below `count`, from the cryptographic source.
std::size_t random_index(std::size_t count) {
  // `limit` is a multiple of `count`, and draws at or above it are thrown away; a plain remainder
  // would favour the low indices. With count 10 the largest number ends in 5, so the limit is 5
  // below it and each last digit is equally frequent. `count` must not be 0, as it is a divisor.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % count;
  // At most `count` of the 2^64 possible numbers are rejected, so for small counts a second round
  // is very rare.
  for (;;) {
    const std::string bytes = kelm::utils::random_bytes(sizeof(std::uint64_t));
    std::uint64_t number = 0;
    // Copies the bytes instead of casting the pointer, which would break the alignment and
    // aliasing rules.
    std::memcpy(&number, bytes.data(), sizeof number);
    if (number < limit) return static_cast<std::size_t>(number % count);
  }
}

// Chooses a licence of the pool for the client and records its use; in the session that holds
// the pool's lock.
ObjectPtr assign_license(const acl::CallContext& context, BackendProtocol& backend, mysql::Session& session, const std::string& pool_id,
                         const std::string& client_id) {
  const ObjectList memberships =
      backend.registry().call(context, "softwareLicenseToLicensePool_getObjects", {}, Map{{"licensePoolId", pool_id}}).objects();
  // A pool without licences gets its own message, distinct from a pool whose licences are used up.
  if (memberships.empty()) {
    throw kelm::exceptions::LicenseMissingError(fmt::format("No licenses in pool '{}'", pool_id));
  }
  List license_ids;
  for (const ObjectPtr& membership : memberships) license_ids.push_back(membership->get("softwareLicenseId"));

  // Ascending licence id: a stable order of trial.
  auto by_id = [](const ObjectPtr& a, const ObjectPtr& b) {
    return kelm::types::to_text(a->get("id")) < kelm::types::to_text(b->get("id"));
  };
  // A licence bound to this client comes first and is taken without checking its number of
  // installations.
  ObjectList bound =
      read_unchecked(backend, "SOFTWARE_LICENSE", "SoftwareLicense", Map{{"id", license_ids}, {"boundToHost", client_id}});
  std::sort(bound.begin(), bound.end(), by_id);
  ObjectPtr chosen = bound.empty() ? nullptr : bound.front();
  if (!chosen) {
    // Only unbound licences remain as candidates, and both null and "" mean unbound. Licences
    // bound to another host match neither query.
    ObjectList free_licenses = read_unchecked(backend, "SOFTWARE_LICENSE", "SoftwareLicense",
                                              Map{{"id", license_ids}, {"boundToHost", List{Value(), Value("")}}});
    std::sort(free_licenses.begin(), free_licenses.end(), by_id);
    for (const ObjectPtr& license : free_licenses) {
      const Value& max = license->get("maxInstallations");
      // No stored maximum counts as 1, and 0 means unlimited.
      const std::int64_t limit = max.is_int() ? max.as_int() : 1;
      // Testing for 0 first saves the count. With a maximum of 2, one existing usage passes (1 <
      // 2) and two do not. The count is reliable only while the pool's lock is held, as another
      // worker could otherwise take the last place between count and write.
      if (limit == 0 || installations(session, license->get("id")) < limit) {
        chosen = license;
        break;
      }
    }
  }
  if (!chosen) {
    throw kelm::exceptions::LicenseMissingError(fmt::format(
        "No license available for pool '{}' and client '{}', or all remaining licenses are bound to a different host.",
        pool_id, client_id));
  }
  const std::string license_id = kelm::types::to_text(chosen->get("id"));

  // The chosen licence's own key in this pool has priority. Keys of the pool's other licences are
  // collected as a substitute in case it has none.
  Value key;
  std::vector<Value> other_keys;
  for (const ObjectPtr& membership : memberships) {
    const Value& membership_key = membership->get("licenseKey");
    if (kelm::types::to_text(membership->get("softwareLicenseId")) == license_id) {
      if (has_text(membership_key)) key = membership_key;
    } else if (has_text(membership_key)) {
      other_keys.push_back(membership_key);
    }
  }
  // If L1 is chosen without a key and L2 and L3 have K2 and K3, one of those two is drawn. The
  // emptiness test also protects random_index from a count of 0.
  if (key.is_null() && !other_keys.empty()) key = other_keys[random_index(other_keys.size())];
  // A missing key is not an error: the usage is recorded without one.
  if (key.is_null()) license_log().info("License available but no license key found");

  license_log().info("Using software license id '{}', client '{}', pool '{}'", license_id, client_id, pool_id);
  Map fields{{"softwareLicenseId", license_id}, {"licensePoolId", pool_id}, {"clientId", client_id}};
  if (!key.is_null()) fields.insert_or_assign("licenseKey", key);
  // The usage is stored through the registry under the caller's context, so the write is subject
  // to the caller's rights although the choice was not.
  auto usage = std::make_shared<BaseObject>(kelm::objects::get_object_type("LicenseOnClient").construct(fields));
  (void)backend.registry().call(context, "licenseOnClient_createObjects", List{Value(List{Value(usage->to_hash())})});
  // Called after the write, so the defaults fill the returned object and not the map that was
  // sent.
  usage->setDefaults();
  return usage;
}

std::string pool_of_request(const acl::CallContext& context, BackendProtocol& backend, const Value& pool_id, const Value& product_id,
                            const Value& windows_software_id) {
  std::string pool;
  // The arguments have a fixed precedence: a pool id, then a product id, then a Windows software
  // id. Later ones are ignored once an earlier one has text.
  if (has_text(pool_id)) {
    pool = kelm::types::forceLicensePoolId(pool_id);
  } else if (has_text(product_id) || has_text(windows_software_id)) {
    const std::string product = has_text(product_id) ? kelm::types::forceProductId(product_id) : std::string();
    const std::string windows = text_or_empty(windows_software_id);
    // Returns directly, since this pool was found by a search. The existence check below is for an
    // id that the caller typed in.
    return single_pool(candidate_pools(context, backend, product, windows), product, windows, /*list_pools=*/true);
  } else {
    throw kelm::exceptions::ValueError("You have to specify one of: licensePoolId, productId, windowsSoftwareId");
  }
  // Looks the id up as the caller, so a pool that the caller may not see is reported as not found
  // as well.
  if (registry_list(context, backend, "licensePool_getIdents", Map{{"returnType", "unicode"}, {"id", pool}}).empty()) {
    throw kelm::exceptions::LicenseConfigurationError(fmt::format("License pool '{}' not found", pool));
  }
  return pool;
}

ObjectValue get_or_create_license_on_client(BackendProtocol& backend, BoundArgs& args) {
  // The argument must be a valid host id even if it is replaced just below.
  std::string client_id = kelm::types::forceHostId(args[0]);
  // A client only ever reads and receives its own usages.
  if (auto own = backend.get_client_id(args.context())) client_id = *own;
  // Resolved before locking, because the lock's name contains the pool id.
  const std::string pool_id = pool_of_request(args.context(), backend, args[1], args[2], args[3]);

  mysql::MySQLConnection& mysql = backend.mysql();
  // Must be read before a session is opened here, as afterwards there would be an open one in any
  // case. In a nested call both commits are left out, since they would end the outer caller's
  // transaction.
  const bool outermost = !mysql.has_open_session();
  auto scope = mysql.session();
  mysql::Session& session = scope.session();
  // One lock per pool: requests for the same pool wait for each other, others run side by side. It
  // is declared after the scope, so if an exception is thrown it is destroyed first, while the
  // session still exists.
  mysql::NamedLock lock(session, "licpool:" + pool_id, kLicensePoolLockSeconds);
  // Reads from here on see every usage committed before the lock was granted.
  if (outermost) session.commit();
  // Looked up after the lock is granted: of two simultaneous requests for one client, the second
  // finds the first one's usage and doesn't take another licence.
  const ObjectList existing =
      read_unchecked(backend, "LICENSE_ON_CLIENT", "LicenseOnClient", Map{{"clientId", client_id}, {"licensePoolId", pool_id}});
  ObjectPtr usage;
  if (!existing.empty()) {
    // Repeated calls return the stored usage and write nothing.
    usage = existing.front();
    license_log().info("Using already assigned license '{}' for client '{}', pool '{}'",
                       kelm::types::to_text(usage->get("softwareLicenseId")), client_id, pool_id);
  } else {
    usage = assign_license(args.context(), backend, session, pool_id, client_id);
  }
  // The next holder of the lock must see the new usage.
  if (outermost) session.commit();
  // The order is commit, release, close. Releasing before the commit would let another worker
  // count installations without this one.
  lock.release();
  scope.close();
  return ObjectValue(usage);
}

ObjectValue delete_software_license_usage(BackendProtocol& backend, BoundArgs& args) {
  const std::string host_id = kelm::types::forceHostId(args[0]);
  std::string pool_id;
  // Without a pool id the pool is derived by calling the registered method with the product id and
  // Windows software id. If these are empty too, that method's error ends the call.
  if (has_text(args[2])) {
    pool_id = kelm::types::forceLicensePoolId(args[2]);
  } else {
    pool_id = kelm::types::to_text(kelm::objects::to_value(backend.registry().call(args.context(), "getLicensePoolId", List{args[3], args[4]})));
  }
  Map filter{{"returnType", "dict"}, {"licensePoolId", pool_id}, {"clientId", host_id}};
  // An empty licence id: every licence.
  if (has_text(args[1])) filter.insert_or_assign("softwareLicenseId", kelm::types::forceSoftwareLicenseId(args[1]));
  const List idents = registry_list(args.context(), backend, "licenseOnClient_getIdents", std::move(filter));
  // Nothing to release is not an error; the delete method isn't called with an empty list.
  if (idents.empty()) return {};
  return backend.registry().call(args.context(), "licenseOnClient_deleteObjects", List{Value(idents)});
}

}  // namespace

ObjectTypeDescriptor license_contract_type() {
  return {.prefix = "licenseContract",
          .object_param = "licenseContract",
          .objects_param = "licenseContracts",
          .base_class = "LicenseContract",
          .table = "LICENSE_CONTRACT",
          .creates = {{"licenseContract_create", "LicenseContract"}}};
}

// Four classes share one table, and each has its own create method. The delete method takes just
// the id, without the contract.
ObjectTypeDescriptor software_license_type() {
  return {.prefix = "softwareLicense",
          .object_param = "softwareLicense",
          .objects_param = "softwareLicenses",
          .base_class = "SoftwareLicense",
          .table = "SOFTWARE_LICENSE",
          // Licence ids are unique whatever the contract.
          .delete_params = {"id"},
          .creates = {{"softwareLicense_createRetail", "RetailSoftwareLicense"},
                      {"softwareLicense_createOEM", "OEMSoftwareLicense"},
                      {"softwareLicense_createVolume", "VolumeSoftwareLicense"},
                      {"softwareLicense_createConcurrent", "ConcurrentSoftwareLicense"}}};
}

// Reads and writes use different tables. Reading goes through a left join, which keeps pools
// without product ids; writing goes to the plain pool table, with write_license_pool looking after
// the product-id rows. Both tables are therefore locked for a write.
ObjectTypeDescriptor license_pool_type() {
  return {.prefix = "licensePool",
          .object_param = "licensePool",
          .objects_param = "licensePools",
          .base_class = "LicensePool",
          .table = "LICENSE_POOL LEFT JOIN `PRODUCT_ID_TO_LICENSE_POOL` ON "
                   "`LICENSE_POOL`.`licensePoolId` = `PRODUCT_ID_TO_LICENSE_POOL`.`licensePoolId`",
          .write_table = "LICENSE_POOL",
          .aggregates = {{"productIds", kProductIdsAggregate}},
          .filter_attributes = {{"productIds", "productId"}},
          .table_locks = {{"LICENSE_POOL", "WRITE"}, {"PRODUCT_ID_TO_LICENSE_POOL", "WRITE"}},
          .write_object = &write_license_pool,
          .creates = {{"licensePool_create", "LicensePool"}}};
}

ObjectTypeDescriptor software_license_to_license_pool_type() {
  return {.prefix = "softwareLicenseToLicensePool",
          .object_param = "softwareLicenseToLicensePool",
          .objects_param = "softwareLicenseToLicensePools",
          .base_class = "SoftwareLicenseToLicensePool",
          .table = "SOFTWARE_LICENSE_TO_LICENSE_POOL",
          .creates = {{"softwareLicenseToLicensePool_create", "SoftwareLicenseToLicensePool"}}};
}

// The create method of this family stores a usage as given; choosing a licence happens only in
// licenseOnClient_getOrCreateObject.
ObjectTypeDescriptor license_on_client_type() {
  return {.prefix = "licenseOnClient",
          .object_param = "licenseOnClient",
          .objects_param = "licenseOnClients",
          .base_class = "LicenseOnClient",
          .table = "LICENSE_ON_CLIENT",
          .creates = {{"licenseOnClient_create", "LicenseOnClient"}}};
}

void register_license_contract_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, license_contract_type());
}

void register_software_license_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, software_license_type());
}

// Adds getLicensePoolId to the family. delete_software_license_usage calls it by name through the
// registry, so it has to stay registered although it is deprecated.
void register_license_pool_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, license_pool_type());
  MethodSpec pool_id{.name = "getLicensePoolId", .params = {{"productId", Value("")}, {"windowsSoftwareId", Value("")}}};
  // The method itself is open to callers; the searches it runs use the caller's context.
  pool_id.check_acl = false;
  pool_id.deprecated = true;
  pool_id.alternative_method = "licensePool_getIdents";
  // The handler keeps a reference, so the backend must outlive the registry. The same holds for
  // the handlers below.
  pool_id.handler = [&backend](BoundArgs& args) { return get_license_pool_id(backend, args); };
  registry.add(std::move(pool_id));
}

void register_software_license_to_license_pool_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, software_license_to_license_pool_type());
}

// Adds the two methods that work on a client's usage as a whole: one finds or assigns a licence,
// the other gives it back.
void register_license_on_client_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, license_on_client_type());

  // Only the client is required here; that one of the other three is given is checked in
  // pool_of_request, not by the parameter list.
  MethodSpec get_or_create{.name = "licenseOnClient_getOrCreateObject",
                           .params = {{"clientId"}, {"licensePoolId", Value()}, {"productId", Value()},
                                      {"windowsSoftwareId", Value()}}};
  get_or_create.check_acl = false;
  // Assigns a licence when the client has none yet.
  get_or_create.changes_state = true;
  get_or_create.handler = [&backend](BoundArgs& args) { return get_or_create_license_on_client(backend, args); };
  registry.add(std::move(get_or_create));

  // The last two defaults are "" like those of getLicensePoolId, to which they are passed on
  // unchanged.
  MethodSpec release{.name = "deleteSoftwareLicenseUsage",
                     .params = {{"hostId"}, {"softwareLicenseId", Value()}, {"licensePoolId", Value()},
                                {"productId", Value("")}, {"windowsSoftwareId", Value("")}}};
  release.check_acl = false;
  release.handler = [&backend](BoundArgs& args) { return delete_software_license_usage(backend, args); };
  registry.add(std::move(release));
}

// constinit makes the compiler reject any of these groups that would need initialisation at run
// time, so they can be used from other static initialisers without depending on their order.
constinit const MethodGroup kLicenseContractGroup{.name = "RPCLicenseContractMixin", .register_methods = &register_license_contract_methods};
constinit const MethodGroup kLicenseOnClientGroup{.name = "RPCLicenseOnClientMixin", .register_methods = &register_license_on_client_methods};
constinit const MethodGroup kLicensePoolGroup{.name = "RPCLicensePoolMixin", .register_methods = &register_license_pool_methods};
constinit const MethodGroup kSoftwareLicenseToLicensePoolGroup{.name = "RPCSoftwareLicenseToLicensePoolMixin", .register_methods = &register_software_license_to_license_pool_methods};
constinit const MethodGroup kSoftwareLicenseGroup{.name = "RPCSoftwareLicenseMixin", .register_methods = &register_software_license_methods};

}  // namespace vozarerid::backend::rpc
