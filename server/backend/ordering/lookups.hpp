#pragma once
// The call-wide caches of one engine call: products by version, products on depots, dependency
// lists by product version and client records. `load` fills them in bulk; a lookup that misses
// reads one record and remembers the answer, absence included, so each item is read at most once
// per call. What a bulk read covered (a product id, a product on a depot) and did not find is
// known to be absent without a further read.
//
// Product and host ids are numbered once per call (`product`, `host`); the caches and the sorters
// work on the numbers, and each product keeps its cached records beside it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/ordering/ordering_reads.hpp"

namespace vozarerid::backend::ordering {

using kelm::objects::BaseObject;
using kelm::objects::ObjectPtr;

using ProductIndex = std::uint32_t;
using HostIndex = std::uint32_t;

// The text of a field of `object`; empty when the field holds no text. A reference into the
// object (or to a shared empty text): the engine compares far more than it keeps.
inline const std::string& text_of(const BaseObject& object, std::string_view field) {
  static const std::string empty;
  const kelm::types::Value& value = object.get(field);
  return value.is_string() ? value.as_string() : empty;
}

class OrderingLookups {
 public:
  explicit OrderingLookups(OrderingReads& reads) : reads_(reads) {}

  // The number of a product id (exact text), given at its first mention; and back.
  ProductIndex product_index(const std::string& id);
  const std::string& product_id(ProductIndex product) const { return products_[product].id; }
  std::size_t product_count() const { return products_.size(); }
  // The number of a depot or client id.
  HostIndex host_index(const std::string& id);
  const std::string& host_id(HostIndex host) const { return *host_ids_[host]; }

  // Products and products on depots that the caller read already through the engine's read
  // methods under the same entries (so that a read of them here would return the same records).
  // Must come before `load`.
  void add_known(const ObjectList& products, const ObjectList& products_on_depots);

  // The bulk reads: dependencies of the products, then the products with their required
  // products, then those products on the depots (when there are depots). A product whose record
  // on every depot and whose product of that version are known already is left out of the last
  // two reads: the lookups below never miss for it.
  void load(const StringList& product_ids, const StringList& depot_ids);

  // KelmProductNotAvailableError when no product of that version exists.
  const BaseObject& product(ProductIndex product, const std::string& product_version,
                            const std::string& package_version);
  // KelmProductNotAvailableOnDepotError when the depot lacks the product or holds another of the
  // versions asked for.
  const BaseObject& product_on_depot(HostIndex depot, ProductIndex product,
                                     const std::optional<std::string>& product_version = std::nullopt,
                                     const std::optional<std::string>& package_version = std::nullopt);
  // Stays where it is while further lookups fill the caches.
  const ObjectList& dependencies(ProductIndex product, const std::string& product_version,
                                 const std::string& package_version);
  // The stored record of the client, or null.
  ObjectPtr stored_product_on_client(ProductIndex product, HostIndex client);

 private:
  template <typename T>
  struct Versioned {
    std::string product_version;
    std::string package_version;
    T value;
  };
  struct OnDepot {
    HostIndex depot;
    // Looked up (`record` then holds the answer, null for none) and covered by the bulk read.
    bool cached = false;
    bool loaded = false;
    ObjectPtr record = nullptr;
  };
  struct ProductEntry {
    std::string id;
    std::vector<Versioned<ObjectPtr>> versions = {};
    bool versions_loaded = false;
    std::vector<OnDepot> on_depots = {};
    // Positions in `dependency_lists_`.
    std::vector<Versioned<std::size_t>> dependencies = {};
    bool dependencies_loaded = false;
  };

  // The cached entry of a version; null when none is cached.
  template <typename T>
  static Versioned<T>* find_version(std::vector<Versioned<T>>& entries, const std::string& product_version,
                                    const std::string& package_version);
  static OnDepot& on_depot_entry(ProductEntry& entry, HostIndex depot);
  // Keeps the first record of a version or depot, as the bulk reads do.
  void remember_product(const ObjectPtr& product);
  void remember_on_depot(const ObjectPtr& record);
  // True when the product's record on each of the depots and its product of that version are
  // known (never for no depots).
  bool known_on_depots(ProductIndex product, const std::vector<HostIndex>& depots);

  OrderingReads& reads_;
  std::unordered_map<std::string, ProductIndex> product_numbers_;
  std::vector<ProductEntry> products_;
  std::unordered_map<std::string, HostIndex> host_numbers_;
  std::vector<const std::string*> host_ids_;
  // Dependency lists by position: a deque, so a list handed out stays where it is.
  std::deque<ObjectList> dependency_lists_;
  // Client records by (client, product).
  std::unordered_map<std::uint64_t, ObjectPtr> products_on_clients_;
};

}  // namespace vozarerid::backend::ordering
