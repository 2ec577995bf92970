#pragma once
// The engine's reads in production: the object methods called by name through the method
// registry with the caller's context, so that each read takes the caller's access entries of its
// own name.

#include "server/backend/framework/registry.hpp"
#include "server/backend/ordering/ordering_reads.hpp"

namespace vozarerid::backend::ordering {

class RegistryReads : public OrderingReads {
 public:
  RegistryReads(const rpc::MethodRegistry& registry, const acl::CallContext& context)
      : registry_(registry), context_(context) {}

  std::vector<ClientDepot> client_depots(const StringList& client_ids) override;
  ObjectList products(const StringList& ids) override;
  ObjectList product(const std::string& id, const std::string& product_version,
                     const std::string& package_version) override;
  ObjectList products_on_depots(const StringList& product_ids, const StringList& depot_ids) override;
  ObjectList product_on_depot(const std::string& product_id, const std::string& depot_id) override;
  ObjectList dependencies(const StringList& product_ids) override;
  ObjectList dependencies(const std::string& product_id, const std::string& product_version,
                          const std::string& package_version) override;
  ObjectList product_on_client(const std::string& product_id, const std::string& client_id) override;

 private:
  ObjectList read(std::string_view method, kelm::types::Map filter) const;

  const rpc::MethodRegistry& registry_;
  const acl::CallContext& context_;
};

// The read methods of the engine, whose entries decide what a caller sees of the ordering.
inline constexpr std::string_view kOrderingReadMethods[] = {
    "product_getObjects", "productOnDepot_getObjects", "productDependency_getObjects", "productOnClient_getObjects",
    "configState_getClientToDepotserver"};

}  // namespace vozarerid::backend::ordering
