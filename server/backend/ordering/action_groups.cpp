/*
 * Groups product records by client, finds the depot each client is ordered against and lets an
 * ActionSorter work out the order. Everything needed is read in bulk first: the client depots in
 * one call, then the lookups for all products and depots together. Only after that load do the
 * sorters run, one per client, sharing the same lookups. A second entry point orders plain product
 * requests for a single client and returns product indexes instead of action groups.
 */
#include "server/backend/ordering/action_groups.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>

#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "server/backend/ordering/action_sorter.hpp"
#include "server/backend/ordering/lookups.hpp"
#include "server/config/constants.hpp"
#include "server/utils/private_files.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::types::List;
using kelm::types::Value;

kelm::logging::KELMLogger& engine_log() { return kelm::logging::get_logger("vozarerid.backend.ordering"); }

// What one sorter needs for one client. Records keep the order in which they were given.
struct ClientRecords {
  std::string client_id;
  ObjectList records;
  // Base product id to the RFC products "<base>--<suffix>" among the records.
  std::unordered_map<std::string, StringList> rfc_products;
};

// "<debug_log>-<client>-<microseconds>-", whitespace, "." and "/" replaced by "_".
std::string debug_file_start(const std::string& debug_log, const std::string& client_id) {
  // The time in microseconds keeps files from repeated runs for the same client apart.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string start = fmt::format("{}-{}-{}-", debug_log, client_id, micros);
  for (char& c : start) {
    // The range from tab to carriage return covers the other ASCII whitespace characters. Dashes
    // stay: "run.1" and "pc1.test.local" give "run_1-pc1_test_local-" followed by the time and a
    // dash.
    if (c == '.' || c == '/' || c == ' ' || (c >= '\t' && c <= '\r')) c = '_';
  }
  return start;
}

void write_debug_log(const ActionGroupOptions& options, const std::string& client_id,
                     const std::vector<ProductActionGroup>& groups) {
  List content;
  for (const auto& group : groups) content.emplace_back(group.serialize());
  const std::filesystem::path dir =
      options.debug_dir.empty() ? std::filesystem::path(config::PROD_DEP_DEBUG_DIR) : options.debug_dir;
  try {
    (void)utils::write_private_file(
        dir, debug_file_start(*options.debug_log, client_id), ".log", kelm::types::json_encode(Value(std::move(content))),
        [](const std::filesystem::path& path) {
          engine_log().notice("Writing product action group debug log to: {}", path.string());
        });
  } catch (const std::exception& error) {
    // A debug aid: the ordering itself goes on.
    engine_log().error("Failed to write product action group debug log: {}", error.what());
  }
}

}  // namespace

// Adapts object-based reads to the record-based overload. The store lives for this call only and
// is filled with the products and depot entries the caller already has before the ordering starts.
std::vector<std::pair<std::string, std::vector<ProductActionGroup>>> get_product_action_groups(
    OrderingReads& reads, const ObjectList& product_on_clients, const ActionGroupOptions& options) {
  ObjectRecordReads records(reads);
  RecordStore store;
  for (const auto& product : options.known_products) store.add_product(*product);
  for (const auto& record : options.known_products_on_depots) store.add_on_depot(*record);
  return get_product_action_groups(records, store, true, product_on_clients, options);
}

// Returns one entry per client, in the order in which clients first appear in the records.
std::vector<std::pair<std::string, std::vector<ProductActionGroup>>> get_product_action_groups(
    RecordReads& reads, RecordStore& store, bool store_known, const ObjectList& product_on_clients,
    const ActionGroupOptions& options) {
  std::vector<ClientRecords> clients;
  // Keys view the given records' texts.
  std::unordered_map<std::string_view, std::size_t> client_position;
  StringList product_ids;
  std::vector<bool> product_seen;
  for (const auto& record : product_on_clients) {
    const std::string& client_id = record_text(*record, RecordField::kClientId);
    // The value offered is the index the next push_back will fill. For a known client try_emplace
    // changes nothing and returns the earlier index.
    auto [position, fresh] = client_position.try_emplace(client_id, clients.size());
    if (fresh) clients.push_back({client_id, {}, {}});
    // This reference holds for the current record only, as a later push_back may move the vector's
    // elements.
    ClientRecords& client = clients[position->second];
    if (client.records.empty()) client.records.reserve(product_on_clients.size());
    client.records.push_back(record);
    const std::string& product_id = record_text(*record, RecordField::kProductId);
    const ProductIndex product = store.product_index(product_id);
    // Product indexes come from the store, which can grow during the loop, so the flags are
    // enlarged to its current count when an index lies beyond them.
    if (product_seen.size() <= product) product_seen.resize(store.product_count());
    if (!product_seen[product]) {
      product_seen[product] = true;
      product_ids.push_back(product_id);
    }
    // The first "--" splits the id: "base--a" and "base--b" are both listed under "base". Repeated
    // records add repeated entries here, unlike in product_ids.
    if (const auto cut = product_id.find("--"); cut != std::string::npos) {
      client.rfc_products[product_id.substr(0, cut)].push_back(product_id);
    }
  }

  // Without records there are no clients, so no read is made.
  if (clients.empty()) return {};
  StringList client_ids;
  for (const auto& client : clients) client_ids.push_back(client.client_id);
  std::unordered_map<std::string, std::string> depot_of;
  for (auto& assignment : reads.client_depots(client_ids)) {
    // The first depot reported for a client stays; a further assignment for the same client is
    // ignored.
    depot_of.try_emplace(std::move(assignment.client_id), std::move(assignment.depot_id));
  }
  // A client without a depot is ordered against the depot of its own id (a depot passed in a
  // client's place); its records are read in the same bulk read as the assigned depots'.
  StringList depot_ids;
  for (auto& client : clients) {
    // Inserts only where no assignment was read. With a assigned to d1 and b to nothing, depot_ids
    // becomes d1 and b. Afterwards depot_of has an entry for each client, which the at() call
    // below relies on.
    const auto depot = depot_of.try_emplace(client.client_id, client.client_id).first->second;
    if (std::find(depot_ids.begin(), depot_ids.end(), depot) == depot_ids.end()) depot_ids.push_back(depot);
  }

  OrderingLookups lookups(reads, store, store_known);
  // Has to come before the first sorter, as the sorters share these lookups.
  lookups.load(product_ids, depot_ids);

  std::vector<std::pair<std::string, std::vector<ProductActionGroup>>> result;
  for (const ClientRecords& client : clients) {
    ActionSorter sorter(lookups, client.client_id, depot_of.at(client.client_id), client.records, client.rfc_products,
                        options.ignore_unavailable_products, options.records_owned, options.sort_logs,
                        options.dependency_records);
    std::vector<ProductActionGroup> groups = sorter.run();
    if (options.debug_log) write_debug_log(options, client.client_id, groups);
    result.emplace_back(client.client_id, std::move(groups));
  }
  return result;
}

// Orders the requests of one client without building action groups. The requests name products by
// their index in the store, so they must have been made with this same store.
std::vector<ProductIndex> get_product_order(RecordReads& reads, RecordStore& store, bool store_known,
                                            const std::string& client_id, const std::vector<ProductRequest>& requests,
                                            bool ignore_unavailable_products) {
  if (requests.empty()) return {};
  StringList product_ids;
  std::vector<bool> product_seen;
  std::unordered_map<std::string, StringList> rfc_products;
  for (const ProductRequest& request : requests) {
    if (product_seen.size() <= request.product) product_seen.resize(store.product_count());
    // Skips repeats for the id lists only; the sorter still receives all requests as given.
    if (product_seen[request.product]) continue;
    product_seen[request.product] = true;
    const std::string& product_id = store.product_id(request.product);
    product_ids.push_back(product_id);
    if (const auto cut = product_id.find("--"); cut != std::string::npos) {
      rfc_products[product_id.substr(0, cut)].push_back(product_id);
    }
  }
  // The client's own id stands in as the depot until an assignment is found, the same rule as for
  // action groups.
  std::string depot_id = client_id;
  for (auto& assignment : reads.client_depots({client_id})) {
    // Assignments for other ids are passed over, and the first one for this client decides.
    if (assignment.client_id != client_id) continue;
    depot_id = std::move(assignment.depot_id);
    break;
  }
  OrderingLookups lookups(reads, store, store_known);
  lookups.load(product_ids, {depot_id});
  ActionSorter sorter(lookups, client_id, depot_id, requests, rfc_products, ignore_unavailable_products);
  return sorter.run_order();
}

}  // namespace vozarerid::backend::ordering
