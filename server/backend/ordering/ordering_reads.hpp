#pragma once
// What the action-ordering engine reads: client-to-depot assignments, products, products on
// depots, product dependencies and client records. Production reads go straight to the
// object families under the caller's access entries (backend_reads.hpp); tests hand in a fake.
//
// An implementation is used by one engine call on one thread; its errors (permission errors of
// the caller's entries among them) end that call.

#include <string>
#include <vector>

#include "common/objects/base_object.hpp"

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

}  // namespace vozarerid::backend::ordering
