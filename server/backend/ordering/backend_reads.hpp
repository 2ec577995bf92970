#pragma once
// The engine's reads in production. The client-to-depot assignment is one method call through the
// registry; the object reads go straight to the object families' tables under the caller's entries
// of the methods they stand for (`product_getObjects` and so on), taken once per engine call, so
// that each read sees what the method would answer without a registry round per read. The rows
// of products, products on depots and dependencies become compact records as they arrive (no
// object, no row map kept); each distinct value is forced once per call as the object's field
// would force it.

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

// True when an entry restricts rows ("self") or attributes.
bool entries_restrict(const acl::AceList& entries);

class BackendReads : public RecordReads {
 public:
  BackendReads(rpc::BackendProtocol& backend, const acl::CallContext& context);
  ~BackendReads() override;

  std::vector<ClientDepot> client_depots(const StringList& client_ids) override;
  void products(RecordStore& store, const StringList& ids) override;
  void product(RecordStore& store, const std::string& id, const std::string& product_version,
               const std::string& package_version) override;
  void products_on_depots(RecordStore& store, const StringList& product_ids, const StringList& depot_ids) override;
  void product_on_depot(RecordStore& store, const std::string& product_id, const std::string& depot_id) override;
  void dependencies(RecordStore& store, const StringList& product_ids) override;
  void dependencies(RecordStore& store, const std::string& product_id, const std::string& product_version,
                    const std::string& package_version) override;
  ObjectList product_on_client(const std::string& product_id, const std::string& client_id) override;

  // The records `<prefix>_getObjects(None, **filter)` answers for the caller; of the
  // dependencies, with `products` given, only those of these products (by number).
  void read_products(RecordStore& store, const kelm::types::Map& filter);
  void read_products_on_depots(RecordStore& store, const kelm::types::Map& filter);
  void read_dependencies(RecordStore& store, const kelm::types::Map& filter,
                         const std::vector<bool>* products = nullptr);

  // For callers that ask for the dependencies of nearly every product: the bulk read of
  // dependencies reads them all and keeps those of the products asked for, which spares the
  // server a condition on a long list of ids. Not under entries that restrict rows or attributes.
  void read_all_dependencies(bool all) { all_dependencies_ = all; }

 private:
  // A family's read with its entries, fetched at the first read (their permission error ends the
  // engine call there, as the method's would).
  struct FamilyRead {
    const rpc::ObjectTypeDescriptor& type;
    std::optional<acl::AceList> ace = std::nullopt;
  };
  struct Converters;
  const acl::AceList& ace(FamilyRead& family);
  // Hands each row of the family's read to `on_row`; false (and nothing read) where the family's
  // read is not a plain select of its table, which the caller then reads as objects.
  bool read_rows(FamilyRead& family, const std::vector<std::string>* attributes, const kelm::types::Map& filter,
                 const std::function<void(const kelm::types::Map&)>& on_row);
  ObjectList read_objects(FamilyRead& family, const kelm::types::Map& filter);

  rpc::BackendProtocol& backend_;
  const acl::CallContext& context_;
  FamilyRead products_{product_family()};
  FamilyRead products_on_depots_{product_on_depot_family()};
  FamilyRead dependencies_{dependency_family()};
  FamilyRead products_on_clients_{product_on_client_family()};
  std::unique_ptr<Converters> converters_;
  bool all_dependencies_ = false;
};

// The read methods of the engine, whose entries decide what a caller sees of the ordering.
inline constexpr std::string_view kOrderingReadMethods[] = {
    "product_getObjects", "productOnDepot_getObjects", "productDependency_getObjects", "productOnClient_getObjects",
    "configState_getClientToDepotserver"};

}  // namespace vozarerid::backend::ordering
