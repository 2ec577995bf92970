#pragma once
// The engine's reads in production. The client-to-depot assignment is one method call through the
// registry; the object reads go straight to the object families' reads under the caller's entries
// of the methods they stand for (`product_getObjects` and so on), taken once per engine call, so
// that each read sees what the method would answer without a registry round per read.

#include <optional>
#include <string_view>

#include "server/backend/acl/ace.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/object_family.hpp"
#include "server/backend/ordering/ordering_reads.hpp"

namespace vozarerid::backend::ordering {

// The descriptors of the families the engine reads, built once.
const rpc::ObjectTypeDescriptor& product_family();
const rpc::ObjectTypeDescriptor& product_on_depot_family();
const rpc::ObjectTypeDescriptor& dependency_family();
const rpc::ObjectTypeDescriptor& product_on_client_family();

// The objects `<prefix>_getObjects(None, **filter)` answers for the caller.
ObjectList read_objects(rpc::BackendProtocol& backend, const acl::CallContext& context,
                        const rpc::ObjectTypeDescriptor& type, kelm::types::Map filter);

class BackendReads : public OrderingReads {
 public:
  BackendReads(rpc::BackendProtocol& backend, const acl::CallContext& context) : backend_(backend), context_(context) {}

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
  // A family's read with its entries, fetched at the first read (their permission error ends the
  // engine call there, as the method's would).
  struct FamilyRead {
    const rpc::ObjectTypeDescriptor& type;
    std::optional<acl::AceList> ace = std::nullopt;
  };
  ObjectList read(FamilyRead& family, kelm::types::Map filter);

  rpc::BackendProtocol& backend_;
  const acl::CallContext& context_;
  FamilyRead products_{product_family()};
  FamilyRead products_on_depots_{product_on_depot_family()};
  FamilyRead dependencies_{dependency_family()};
  FamilyRead products_on_clients_{product_on_client_family()};
};

// The read methods of the engine, whose entries decide what a caller sees of the ordering.
inline constexpr std::string_view kOrderingReadMethods[] = {
    "product_getObjects", "productOnDepot_getObjects", "productDependency_getObjects", "productOnClient_getObjects",
    "configState_getClientToDepotserver"};

}  // namespace vozarerid::backend::ordering
