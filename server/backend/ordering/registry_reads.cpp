/*
 * Answers the engine's reads by calling registered methods by name under the caller's context. The
 * object reads each build a filter and pass it to the shared read(), which hands back the objects.
 * The depot lookup calls the registry itself, because its answer is a list of maps that has to be
 * picked apart.
 */
#include "server/backend/ordering/registry_reads.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

Value text_list(const StringList& texts) { return Value(List(texts.begin(), texts.end())); }

}  // namespace

// The filter travels as keyword arguments, behind a single null positional argument.
ObjectList RegistryReads::read(std::string_view method, Map filter) const {
  return registry_.call(context_, method, List{Value()}, std::move(filter)).objects();
}

std::vector<ClientDepot> RegistryReads::client_depots(const StringList& client_ids) {
  const Value entries = kelm::objects::to_value(
      registry_.call(context_, "configState_getClientToDepotserver", {}, Map{{"clientIds", text_list(client_ids)}}));
  std::vector<ClientDepot> depots;
  // An answer that is not a list counts as no assignments, not as an error.
  if (!entries.is_list()) return depots;
  for (const Value& entry : entries.as_list()) {
    if (!entry.is_map()) continue;
    const Value* client = entry.as_map().find("clientId");
    const Value* depot = entry.as_map().find("depotId");
    // Entries missing either id, or holding one that is not text, are dropped, so the result can
    // be shorter than the list of clients asked for.
    if (client == nullptr || depot == nullptr || !client->is_string() || !depot->is_string()) continue;
    depots.push_back({client->as_string(), depot->as_string()});
  }
  return depots;
}

// No version is in the filter, so one id can bring several products.
ObjectList RegistryReads::products(const StringList& ids) {
  return read("product_getObjects", Map{{"id", text_list(ids)}});
}

ObjectList RegistryReads::product(const std::string& id, const std::string& product_version,
                                  const std::string& package_version) {
  return read("product_getObjects",
              Map{{"id", id}, {"productVersion", product_version}, {"packageVersion", package_version}});
}

// The lists are separate filters, not pairs: products a, b with depots x, y ask for all four
// combinations.
ObjectList RegistryReads::products_on_depots(const StringList& product_ids, const StringList& depot_ids) {
  return read("productOnDepot_getObjects", Map{{"productId", text_list(product_ids)}, {"depotId", text_list(depot_ids)}});
}

ObjectList RegistryReads::product_on_depot(const std::string& product_id, const std::string& depot_id) {
  return read("productOnDepot_getObjects", Map{{"productId", product_id}, {"depotId", depot_id}});
}

ObjectList RegistryReads::dependencies(const StringList& product_ids) {
  return read("productDependency_getObjects", Map{{"productId", text_list(product_ids)}});
}

ObjectList RegistryReads::dependencies(const std::string& product_id, const std::string& product_version,
                                       const std::string& package_version) {
  return read("productDependency_getObjects",
              Map{{"productId", product_id}, {"productVersion", product_version}, {"packageVersion", package_version}});
}

ObjectList RegistryReads::product_on_client(const std::string& product_id, const std::string& client_id) {
  return read("productOnClient_getObjects", Map{{"productId", product_id}, {"clientId", client_id}});
}

}  // namespace vozarerid::backend::ordering
