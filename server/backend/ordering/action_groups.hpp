#pragma once
// The action-ordering engine: turns product-on-client records (requested actions on clients) into
// per-client lists of action groups in execution order, with the actions that the product
// dependencies demand added and every action numbered. Nothing is written to the database; the
// given records are left as they are, except that an RFC product's record may be marked
// "installed" when the base product it stands for is.
//
// Runs on the calling thread; all reads go through `reads` (the caller's access entries apply
// there) and are cached for the call.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/backend/ordering/ordering_reads.hpp"
#include "server/backend/ordering/product_action_group.hpp"

namespace vozarerid::backend::ordering {

struct ActionGroupOptions {
  // Products missing on a depot drop the request or dependency (logged); false: the error ends
  // the call.
  bool ignore_unavailable_products = true;
  // When set, each client's result is written to a debug file whose name starts with it.
  std::optional<std::string> debug_log = std::nullopt;
  // Where the debug files go; empty: the system's directory for them.
  std::filesystem::path debug_dir = {};
  // Products and products on depots that the caller read through the engine's read methods under
  // the same entries, with no entry restricting attributes or rows (so that the engine's own
  // reads would return the same records): the engine reads again only what they leave open.
  ObjectList known_products = {};
  ObjectList known_products_on_depots = {};
  // The given records belong to the call and are not used after it: the result takes them
  // over and sets their action request and sequence in place instead of copying each one.
  bool records_owned = false;
  // False: the groups come without their sort logs, for callers that only take the order.
  bool sort_logs = true;
  // False: the groups come without the dependencies that applied (no dependency object is
  // built), for callers that only take the order.
  bool dependency_records = true;
};

// Client id (in order of first occurrence) to its groups; a client whose records all drop out
// maps to an empty list. Errors: the value error "Invalid requiredInstallationStatus: '<value>'",
// the lookup errors of errors.hpp without `ignore_unavailable_products`, and those of the reads.
std::vector<std::pair<std::string, std::vector<ProductActionGroup>>> get_product_action_groups(
    OrderingReads& reads, const ObjectList& product_on_clients, const ActionGroupOptions& options = {});

// The same over record reads into the call's `store`. With `store_known`, the products and
// products on depots the store holds already were read by the caller through the engine's read
// methods under the same entries, with no entry restricting attributes or rows: the engine reads
// again only what they leave open (the `known_*` options are not used here).
std::vector<std::pair<std::string, std::vector<ProductActionGroup>>> get_product_action_groups(
    RecordReads& reads, RecordStore& store, bool store_known, const ObjectList& product_on_clients,
    const ActionGroupOptions& options = {});

// For callers that take only the order: the products of one client's requests, in the order in
// which `get_product_action_groups` would list the client's records of them (the groups one after
// the other), without building record objects or group details. The requests' texts are as the
// client's records would hold them. Errors as there.
std::vector<ProductIndex> get_product_order(RecordReads& reads, RecordStore& store, bool store_known,
                                            const std::string& client_id, const std::vector<ProductRequest>& requests,
                                            bool ignore_unavailable_products = true);

}  // namespace vozarerid::backend::ordering
