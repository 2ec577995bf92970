#pragma once
// The call-wide caches of one engine call: products by version, products on depots, dependency
// lists by product version and client records. `load` fills them in bulk; a lookup that misses
// reads one record and remembers the answer, absence included, so each item is read at most once
// per call. What a bulk read covered (a product id, a product on a depot) and did not find is
// known to be absent without a further read.
//
// The records live in the call's store (call_records.hpp) and are found by their positions there;
// the caches and the sorters work on product and host numbers and interned texts.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/ordering/call_records.hpp"
#include "server/backend/ordering/ordering_reads.hpp"

namespace vozarerid::backend::ordering {

// The text of a field of `object`; empty when the field holds no text. A reference into the
// object (or to a shared empty text): the engine compares far more than it keeps.
inline const std::string& text_of(const BaseObject& object, std::string_view field) {
  static const std::string empty;
  const kelm::types::Value& value = object.get(field);
  return value.is_string() ? value.as_string() : empty;
}

// The fields of client records the engine reads, by position for records of the client record
// class itself (the engine reads them for every record and dependency), by name for others.
enum class RecordField : std::uint8_t {
  kProductId,
  kProductType,
  kClientId,
  kActionRequest,
  kInstallationStatus,
  kProductVersion,
  kPackageVersion,
  kCount
};
const std::string& record_text(const BaseObject& record, RecordField field);

// A version asked for, or any (none).
using AskedVersion = std::optional<TextId>;

class OrderingLookups {
 public:
  // With `known`, the products and products on depots already in the store were read by the
  // caller through the engine's read methods under the same entries, so that a read of them here
  // would return the same records.
  OrderingLookups(RecordReads& reads, RecordStore& store, bool known);

  RecordStore& store() { return store_; }
  ProductIndex product_index(std::string_view id) { return store_.product_index(id); }
  const std::string& product_id(ProductIndex product) const { return store_.product_id(product); }
  std::size_t product_count() const { return store_.product_count(); }
  HostIndex host_index(std::string_view id) { return store_.host_index(id); }
  const std::string& host_id(HostIndex host) const { return store_.host_id(host); }

  // The bulk reads: dependencies of the products, then the products with their required
  // products, then those products on the depots (when there are depots). A product whose record
  // on every depot and whose product of that version are known already is left out of the last
  // two reads: the lookups below never miss for it.
  void load(const StringList& product_ids, const StringList& depot_ids);

  // KelmProductNotAvailableError when no product of that version exists.
  const ProductRecord& product(ProductIndex product, TextId product_version, TextId package_version);
  // KelmProductNotAvailableOnDepotError when the depot lacks the product or holds another of the
  // versions asked for.
  const OnDepotRecord& product_on_depot(HostIndex depot, ProductIndex product, AskedVersion product_version = {},
                                        AskedVersion package_version = {});
  // Positions of the dependencies in the store; stays where it is while further lookups fill the
  // caches.
  const std::vector<std::uint32_t>& dependencies(ProductIndex product, TextId product_version, TextId package_version);
  // The stored record of the client, or null.
  ObjectPtr stored_product_on_client(ProductIndex product, HostIndex client);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Versioned {
    TextId product_version;
    TextId package_version;
    // Position in the store (kNone: absent) or among the dependency lists.
    std::uint32_t value;
  };
  struct OnDepot {
    HostIndex depot;
    // Looked up (`record` then holds the answer, kNone for none) and covered by the bulk read.
    bool cached = false;
    bool loaded = false;
    std::uint32_t record = kNone;
  };
  struct ProductEntry {
    std::vector<Versioned> versions = {};
    bool versions_loaded = false;
    std::vector<OnDepot> on_depots = {};
    std::vector<Versioned> dependencies = {};
    bool dependencies_loaded = false;
  };

  ProductEntry& entry(ProductIndex product) {
    if (products_.size() <= product) products_.resize(store_.product_count());
    return products_[product];
  }
  static Versioned* find_version(std::vector<Versioned>& entries, TextId product_version, TextId package_version);
  static OnDepot& on_depot_entry(ProductEntry& entry, HostIndex depot);
  // Keep the first record of a version or depot, as the bulk reads do; from `first` on.
  void remember_products(std::size_t first);
  void remember_on_depots(std::size_t first);
  // True when the product's record on each of the depots and its product of that version are
  // known (never for no depots).
  bool known_on_depots(ProductIndex product, const std::vector<HostIndex>& depots);

  RecordReads& reads_;
  RecordStore& store_;
  std::vector<ProductEntry> products_;
  // Dependency lists by position: a deque, so a list handed out stays where it is.
  std::deque<std::vector<std::uint32_t>> dependency_lists_;
  // Client records by (client, product).
  std::unordered_map<std::uint64_t, ObjectPtr> products_on_clients_;
};

}  // namespace vozarerid::backend::ordering
