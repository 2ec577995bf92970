/*
 * Registers the RPC method families for software products, for findings of products on clients and
 * for licence pool assignments. The descriptors hand register_object_family the table and class of
 * a family; products and assignments need no more than that, while findings bring their own write
 * and delete functions. The reason is that callers name a product by five attributes, whereas a
 * SOFTWARE_CONFIG row refers to it by software_id, so writes resolve that id first and deletes
 * join the product table. Bulk removal by client is a separate method that filters by the caller's
 * permitted clients itself.
 */
#include "server/backend/objects/audit/audit_software.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/objects/audit/audit_writes.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::objects::ObjectPtr;

// The five values that name a product.
constexpr std::array<const char*, 5> kSoftwareIdent{"name", "version", "subVersion", "language", "architecture"};

// The keys equal the placeholder names that software_condition writes, so the map can be bound to
// any statement built with it; callers add clientId themselves.
Map software_ident_params(const BaseObject& finding) {
  Map params;
  for (const char* attribute : kSoftwareIdent) params.insert_or_assign(attribute, finding.get(attribute));
  return params;
}

// For "SOFTWARE" the text starts with `SOFTWARE`.`name` = :name AND `SOFTWARE`.`version` =
// :version. The table name goes into the SQL as it stands, so it has to be a fixed identifier from
// the code, while the values travel as bound parameters.
std::string software_condition(std::string_view table) {
  std::vector<std::string> parts;
  for (const char* attribute : kSoftwareIdent) parts.push_back(fmt::format("`{}`.`{}` = :{}", table, attribute, attribute));
  return fmt::format("{}", fmt::join(parts, " AND "));
}

// Looks the product up, then updates the client's finding row or adds one.
void write_audit_software_on_client(const WriteCall& call, const BaseObject& finding) {
  Map params = software_ident_params(finding);
  params.insert_or_assign("clientId", finding.get("clientId"));
  // The clientId test sits in the ON clause, not in WHERE, so that a stored product still yields a
  // row when the client has no finding of it. That gives three outcomes: no row means an unknown
  // product, a row with a null clientId means a product without a finding here, and a filled
  // clientId means the finding exists.
  const auto found = call.session.query_one(
      fmt::format("SELECT `SOFTWARE`.`software_id`, `SOFTWARE_CONFIG`.`clientId` FROM `SOFTWARE` "
                  "LEFT JOIN `SOFTWARE_CONFIG` ON `SOFTWARE_CONFIG`.`software_id` = `SOFTWARE`.`software_id` "
                  "AND `SOFTWARE_CONFIG`.`clientId` = :clientId WHERE {} LIMIT 1",
                  software_condition("SOFTWARE")),
      params);
  // An update of an unknown product ends quietly; only a create reports it.
  if (!found) {
    if (!call.create) return;
    throw kelm::exceptions::BackendReferentialIntegrityError("Software not found for " + finding.repr());
  }
  const Value* software_id = found->find("software_id");
  const Value* client = found->find("clientId");
  const bool has_row = client != nullptr && !client->is_null();
  if (!has_row && !call.create) return;
  // The finding itself carries no software_id, so the looked-up value is passed as an extra
  // column. The create flag below follows has_row and not call.create: creating a finding that
  // exists therefore updates its row.
  const Map extra{{"software_id", *software_id}};
  (void)mysql::query::insert_object(call.backend.mysql(), "SOFTWARE_CONFIG", finding, call.ace,
                                    /*create=*/!has_row, call.set_null, &extra, &call.session);
}

// createObjects and updateObjects of findings: one lookup of the products of all findings, then
// the finding rows as multi-row inserts that rewrite a row of the same product and client. A
// finding of a product that is not stored is refused, and the findings before it are written.
std::exception_ptr write_audit_software_on_clients(const WriteCall& call, const ObjectList& findings) {
  // call.create is not consulted in this function, so updateObjects also adds rows and also
  // refuses unknown products, unlike the single-object writer above.
  const mysql::query::BatchLimits limits = mysql::query::batch_limits(call.session);
  const std::vector<std::string> ident(kSoftwareIdent.begin(), kSoftwareIdent.end());
  KeyNumbers products;
  std::vector<std::size_t> product_of;
  product_of.reserve(findings.size());
  // product_of[i] is the position of finding i's product in products.keys(), and so in
  // software_ids, which is looked up in that same order.
  for (const ObjectPtr& finding : findings) product_of.push_back(products.number(attribute_values(*finding, ident)));
  const std::vector<std::optional<std::int64_t>> software_ids =
      mysql::query::find_row_ids(call.session, "SOFTWARE", "software_id", ident, products.keys(), limits);

  mysql::query::InsertBatch batch(call.session, call.backend.mysql().tables(), "SOFTWARE_CONFIG", call.ace, call.set_null,
                                  limits);
  // Rows are collected before any is added to the batch. The loop stops at the first failure
  // instead of skipping it, which keeps rows[i], findings[i] and product_of[i] aligned. With
  // findings one, two, three and no product two, the loop ends at i = 1 and rows holds just the
  // row of one.
  std::vector<mysql::query::InsertBatch::Row> rows;
  std::exception_ptr refused;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    try {
      if (!software_ids[product_of[i]]) {
        throw kelm::exceptions::BackendReferentialIntegrityError("Software not found for " + findings[i]->repr());
      }
      rows.push_back(batch.row(*findings[i]));
    } catch (const std::exception&) {
      // Kept and returned instead of thrown, so that the rows collected so far can still be
      // written below. Errors raised by batch.add or batch.flush lie outside this try and leave
      // the function as ordinary exceptions.
      refused = std::current_exception();
      break;
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The optional holds a value here, because a finding without a stored product never got into
    // rows.
    const Map extra{{"software_id", Value(*software_ids[product_of[i]])}};
    batch.add(std::move(rows[i]), &extra);
  }
  batch.flush();
  return refused;
}

// Deletes the findings' rows (the products stay); a caller limited to its own client may only
// name its own findings.
List delete_audit_software_on_client(const FamilyCall& call, const List& findings) {
  // An empty optional means the caller is not limited to certain clients.
  const auto allowed = mysql::query::get_allowed_client_ids(call.ace);
  const kelm::objects::ObjectClass& cls = kelm::objects::get_object_type("AuditSoftwareOnClient");
  std::vector<BaseObject> objects;
  // All findings are converted and checked before the first DELETE runs, so one forbidden client
  // in the list means that nothing is deleted.
  for (const Value& map : findings) {
    objects.push_back(cls.fromHash(map.as_map()));
    const std::string client = kelm::types::to_text(objects.back().get("clientId"));
    if (allowed && std::find(allowed->begin(), allowed->end(), client) == allowed->end()) {
      throw kelm::exceptions::BackendPermissionDeniedError("Delete permission denied");
    }
  }
  // The join is needed to reach the product's attributes; naming SOFTWARE_CONFIG between DELETE
  // and FROM limits the removal to that table. The text is the same for each finding and only the
  // parameters change.
  const std::string sql = fmt::format(
      "DELETE `SOFTWARE_CONFIG` FROM `SOFTWARE_CONFIG` JOIN `SOFTWARE` ON "
      "`SOFTWARE_CONFIG`.`software_id` = `SOFTWARE`.`software_id` WHERE `SOFTWARE_CONFIG`.`clientId` = :clientId AND {}",
      software_condition("SOFTWARE"));
  List idents;
  for (const BaseObject& finding : objects) {
    Map params = software_ident_params(finding);
    params.insert_or_assign("clientId", finding.get("clientId"));
    call.session.execute(sql, params);
    // The ident is returned whether or not a row matched, since the result of execute is not
    // looked at.
    idents.push_back(finding.getIdent("dict"));
  }
  return idents;
}

// Removes all findings of the given clients. Clients outside the caller's permission are dropped
// from the list without an error, whereas delete_audit_software_on_client refuses the whole call.
ObjectValue set_obsolete(const acl::CallContext& context, BackendProtocol& backend, const Value& client_ids) {
  // Access is judged by the rules for deleteObjects, so the right to delete findings also governs
  // this method.
  const acl::AceList ace = backend.get_ace(context, "auditSoftwareOnClient_deleteObjects");
  std::vector<std::string> ids = kelm::types::forceHostIdList(client_ids);
  if (const auto allowed = mysql::query::get_allowed_client_ids(ace)) {
    std::erase_if(ids, [&](const std::string& id) { return std::find(allowed->begin(), allowed->end(), id) == allowed->end(); });
  }
  // Without ids the statement would end in IN (), which MySQL rejects as a syntax error.
  if (ids.empty()) return {};
  Map params;
  std::vector<std::string> names;
  // Each id gets its own placeholder: two ids give IN (:client0, :client1), with the parameters
  // client0 and client1.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    names.push_back(fmt::format(":client{}", i));
    params.insert_or_assign(fmt::format("client{}", i), ids[i]);
  }
  const std::string sql =
      fmt::format("DELETE FROM `SOFTWARE_CONFIG` WHERE `clientId` IN ({})", fmt::join(names, ", "));
  backend.mysql().run_unit_of_work([&](mysql::Session& session) { session.execute(sql, params); });
  return {};
}

}  // namespace

ObjectTypeDescriptor audit_software_type() {
  return {.prefix = "auditSoftware",
          .object_param = "auditSoftware",
          .objects_param = "auditSoftwares",
          .base_class = "AuditSoftware",
          .table = "SOFTWARE",
          .delete_unset_matches_all = true,
          // The keyword create takes no operating-system flag: what it makes is never one.
          .creates = {{"auditSoftware_create", "AuditSoftware", {"isOperatingSystem"}}}};
}

// Reads use the join, so a finding can be filtered by product columns such as windowsSoftwareId,
// while write_table keeps writes to SOFTWARE_CONFIG.
ObjectTypeDescriptor audit_software_on_client_type() {
  return {.prefix = "auditSoftwareOnClient",
          .object_param = "auditSoftwareOnClient",
          .objects_param = "auditSoftwareOnClients",
          .base_class = "AuditSoftwareOnClient",
          .table = "SOFTWARE_CONFIG JOIN `SOFTWARE` ON `SOFTWARE_CONFIG`.`software_id` = `SOFTWARE`.`software_id`",
          .write_table = "SOFTWARE_CONFIG",
          .write_object = &write_audit_software_on_client,
          .write_list = &write_audit_software_on_clients,
          .common_session = false,
          .delete_rows = &delete_audit_software_on_client,
          .delete_unset_matches_all = true,
          .bulk_insert = false,
          .creates = {{"auditSoftwareOnClient_create", "AuditSoftwareOnClient"}},
          .acl_checks = {{"deleteObjects", true}}};
}

// No write hooks are needed: an assignment holds the product's attributes itself and not a
// software_id, so it can exist without a SOFTWARE row.
ObjectTypeDescriptor audit_software_to_license_pool_type() {
  return {.prefix = "auditSoftwareToLicensePool",
          .object_param = "auditSoftwareToLicensePool",
          .objects_param = "auditSoftwareToLicensePools",
          .base_class = "AuditSoftwareToLicensePool",
          .table = "AUDIT_SOFTWARE_TO_LICENSE_POOL",
          .delete_unset_matches_all = true,
          .creates = {{"auditSoftwareToLicensePool_create", "AuditSoftwareToLicensePool"}}};
}

void register_audit_software_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, audit_software_type());
}

void register_audit_software_on_client_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, audit_software_on_client_type());
  MethodSpec obsolete{.name = "auditSoftwareOnClient_setObsolete", .params = {{"clientId"}}};
  // The handler fetches its access entries through get_ace and filters the clients by them.
  obsolete.check_acl = false;
  // The backend is captured by reference, so it must outlive the registered handler.
  obsolete.handler = [&backend](BoundArgs& args) { return set_obsolete(args.context(), backend, args[0]); };
  registry.add(std::move(obsolete));
}

void register_audit_software_to_license_pool_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, audit_software_to_license_pool_type());
}

// The extern declarations in the header give these const objects external linkage, which const at
// namespace scope would otherwise take away. With constinit they are ready before any dynamic
// initialisation, so other translation units may refer to them from their own static objects.
constinit const MethodGroup kAuditSoftwareToLicensePoolGroup{.name = "RPCAuditSoftwareToLicensePoolMixin", .register_methods = &register_audit_software_to_license_pool_methods};
constinit const MethodGroup kAuditSoftwareGroup{.name = "RPCAuditSoftwareMixin", .register_methods = &register_audit_software_methods};
constinit const MethodGroup kAuditSoftwareOnClientGroup{.name = "RPCAuditSoftwareOnClientMixin", .register_methods = &register_audit_software_on_client_methods};

}  // namespace vozarerid::backend::rpc
