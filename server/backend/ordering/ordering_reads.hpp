#pragma once
// What the action-ordering engine reads: client-to-depot assignments, products, products on
// depots, product dependencies and client records. The engine takes products, products on depots
// and dependencies as compact records (`RecordReads`): production reads turn the rows of the
// object families under the caller's access entries straight into them (backend_reads.hpp); reads
// that give objects (`OrderingReads`, the tests' fake among them) go through `ObjectRecordReads`.
//
// An implementation is used by one engine call on one thread; its errors (permission errors of
// the caller's entries among them) end that call.

#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/ordering/call_records.hpp"

namespace vozarerid::backend::ordering {

using kelm::objects::ObjectList;
using StringList = std::vector<std::string>;

struct ClientDepot {
  std::string client_id;
  std::string depot_id;
};

class OrderingReads {
 public:
  virtual ~OrderingReads() = default;

  // The depot assignment of those of the clients that have one.
  virtual std::vector<ClientDepot> client_depots(const StringList& client_ids) = 0;
  // Products with these ids, every version.
  virtual ObjectList products(const StringList& ids) = 0;
  // One product version: empty or one product.
  virtual ObjectList product(const std::string& id, const std::string& product_version,
                             const std::string& package_version) = 0;
  // Product-on-depot records of these products on these depots.
  virtual ObjectList products_on_depots(const StringList& product_ids, const StringList& depot_ids) = 0;
  virtual ObjectList product_on_depot(const std::string& product_id, const std::string& depot_id) = 0;
  // Dependencies of these products, every version, in stored order.
  virtual ObjectList dependencies(const StringList& product_ids) = 0;
  virtual ObjectList dependencies(const std::string& product_id, const std::string& product_version,
                                  const std::string& package_version) = 0;
  // The client's record of a product: empty or one record.
  virtual ObjectList product_on_client(const std::string& product_id, const std::string& client_id) = 0;
};

// The same reads adding compact records to the call's store (in the order read) instead of
// returning objects.
class RecordReads {
 public:
  virtual ~RecordReads() = default;

  virtual std::vector<ClientDepot> client_depots(const StringList& client_ids) = 0;
  virtual void products(RecordStore& store, const StringList& ids) = 0;
  virtual void product(RecordStore& store, const std::string& id, const std::string& product_version,
                       const std::string& package_version) = 0;
  virtual void products_on_depots(RecordStore& store, const StringList& product_ids, const StringList& depot_ids) = 0;
  virtual void product_on_depot(RecordStore& store, const std::string& product_id, const std::string& depot_id) = 0;
  virtual void dependencies(RecordStore& store, const StringList& product_ids) = 0;
  virtual void dependencies(RecordStore& store, const std::string& product_id, const std::string& product_version,
                            const std::string& package_version) = 0;
  virtual ObjectList product_on_client(const std::string& product_id, const std::string& client_id) = 0;
};

// Object reads as record reads: each object read becomes a record, the dependencies keep their
// objects.
class ObjectRecordReads : public RecordReads {
 public:
  explicit ObjectRecordReads(OrderingReads& reads) : reads_(reads) {}

  std::vector<ClientDepot> client_depots(const StringList& client_ids) override {
    return reads_.client_depots(client_ids);
  }
  void products(RecordStore& store, const StringList& ids) override {
    for (const auto& product : reads_.products(ids)) store.add_product(*product);
  }
  void product(RecordStore& store, const std::string& id, const std::string& product_version,
               const std::string& package_version) override {
    for (const auto& product : reads_.product(id, product_version, package_version)) store.add_product(*product);
  }
  void products_on_depots(RecordStore& store, const StringList& product_ids, const StringList& depot_ids) override {
    for (const auto& record : reads_.products_on_depots(product_ids, depot_ids)) store.add_on_depot(*record);
  }
  void product_on_depot(RecordStore& store, const std::string& product_id, const std::string& depot_id) override {
    for (const auto& record : reads_.product_on_depot(product_id, depot_id)) store.add_on_depot(*record);
  }
  void dependencies(RecordStore& store, const StringList& product_ids) override {
    for (const auto& dependency : reads_.dependencies(product_ids)) store.add_dependency(dependency);
  }
  void dependencies(RecordStore& store, const std::string& product_id, const std::string& product_version,
                    const std::string& package_version) override {
    for (const auto& dependency : reads_.dependencies(product_id, product_version, package_version)) {
      store.add_dependency(dependency);
    }
  }
  ObjectList product_on_client(const std::string& product_id, const std::string& client_id) override {
    return reads_.product_on_client(product_id, client_id);
  }

 private:
  OrderingReads& reads_;
};

}  // namespace vozarerid::backend::ordering
