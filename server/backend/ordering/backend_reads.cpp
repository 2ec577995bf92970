#include "server/backend/ordering/backend_reads.hpp"

#include "common/objects/transport.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

Value text_list(const StringList& texts) { return Value(List(texts.begin(), texts.end())); }

}  // namespace

namespace {

// A family's descriptor, built at its first use.
template <rpc::ObjectTypeDescriptor (*make)()>
const rpc::ObjectTypeDescriptor& built_once() {
  static const rpc::ObjectTypeDescriptor type = make();
  return type;
}

}  // namespace

const rpc::ObjectTypeDescriptor& product_family() { return built_once<&rpc::product_type>(); }
const rpc::ObjectTypeDescriptor& product_on_depot_family() { return built_once<&rpc::product_on_depot_type>(); }
const rpc::ObjectTypeDescriptor& dependency_family() { return built_once<&rpc::product_dependency_type>(); }
const rpc::ObjectTypeDescriptor& product_on_client_family() { return built_once<&rpc::product_on_client_type>(); }

ObjectList read_objects(rpc::BackendProtocol& backend, const acl::CallContext& context,
                        const rpc::ObjectTypeDescriptor& type, Map filter) {
  return rpc::read_family_objects(backend, type, backend.get_ace(context, type.method("getObjects")), std::nullopt,
                                  filter);
}

ObjectList BackendReads::read(FamilyRead& family, Map filter) {
  if (!family.ace) family.ace = backend_.get_ace(context_, family.type.method("getObjects"));
  return rpc::read_family_objects(backend_, family.type, *family.ace, std::nullopt, filter);
}

std::vector<ClientDepot> BackendReads::client_depots(const StringList& client_ids) {
  const Value entries = kelm::objects::to_value(backend_.registry().call(
      context_, "configState_getClientToDepotserver", {}, Map{{"clientIds", text_list(client_ids)}}));
  std::vector<ClientDepot> depots;
  if (!entries.is_list()) return depots;
  for (const Value& entry : entries.as_list()) {
    if (!entry.is_map()) continue;
    const Value* client = entry.as_map().find("clientId");
    const Value* depot = entry.as_map().find("depotId");
    if (client == nullptr || depot == nullptr || !client->is_string() || !depot->is_string()) continue;
    depots.push_back({client->as_string(), depot->as_string()});
  }
  return depots;
}

ObjectList BackendReads::products(const StringList& ids) { return read(products_, Map{{"id", text_list(ids)}}); }

ObjectList BackendReads::product(const std::string& id, const std::string& product_version,
                                 const std::string& package_version) {
  return read(products_, Map{{"id", id}, {"productVersion", product_version}, {"packageVersion", package_version}});
}

ObjectList BackendReads::products_on_depots(const StringList& product_ids, const StringList& depot_ids) {
  return read(products_on_depots_, Map{{"productId", text_list(product_ids)}, {"depotId", text_list(depot_ids)}});
}

ObjectList BackendReads::product_on_depot(const std::string& product_id, const std::string& depot_id) {
  return read(products_on_depots_, Map{{"productId", product_id}, {"depotId", depot_id}});
}

ObjectList BackendReads::dependencies(const StringList& product_ids) {
  return read(dependencies_, Map{{"productId", text_list(product_ids)}});
}

ObjectList BackendReads::dependencies(const std::string& product_id, const std::string& product_version,
                                      const std::string& package_version) {
  return read(dependencies_,
              Map{{"productId", product_id}, {"productVersion", product_version}, {"packageVersion", package_version}});
}

ObjectList BackendReads::product_on_client(const std::string& product_id, const std::string& client_id) {
  return read(products_on_clients_, Map{{"productId", product_id}, {"clientId", client_id}});
}

}  // namespace vozarerid::backend::ordering
