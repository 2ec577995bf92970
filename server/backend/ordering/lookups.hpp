#pragma once
// The call-wide caches of one engine call: products by version, products on depots, dependency
// lists by product version and client records. `load` fills them in bulk; a lookup that misses
// reads one record and remembers the answer, absence included, so each item is read at most once
// per call. What a bulk read covered (a product id, a product on a depot) and did not find is
// known to be absent without a further read.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/objects/base_object.hpp"
#include "server/backend/ordering/ordering_reads.hpp"

namespace vozarerid::backend::ordering {

using kelm::objects::BaseObject;
using kelm::objects::ObjectPtr;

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
  const BaseObject& product(const std::string& id, const std::string& product_version,
                            const std::string& package_version);
  // KelmProductNotAvailableOnDepotError when the depot lacks the product or holds another of the
  // versions asked for.
  const BaseObject& product_on_depot(const std::string& depot_id, const std::string& product_id,
                                     const std::optional<std::string>& product_version = std::nullopt,
                                     const std::optional<std::string>& package_version = std::nullopt);
  const ObjectList& dependencies(const std::string& product_id, const std::string& product_version,
                                 const std::string& package_version);
  // The stored record of the client, or null.
  ObjectPtr stored_product_on_client(const std::string& product_id, const std::string& client_id);

 private:
  // True when the product's record on each of the depots and its product of that version are
  // known (never for no depots).
  bool known_on_depots(const std::string& product_id, const StringList& depot_ids);
  // The key of a lookup in a buffer kept for the purpose: a lookup that finds allocates nothing.
  // Valid until the next call.
  const std::string& scratch_key(const std::string& a, const std::string& b, const std::string& c = {});

  OrderingReads& reads_;
  std::unordered_map<std::string, ObjectPtr> products_;
  std::unordered_set<std::string> products_loaded_for_;
  std::unordered_map<std::string, ObjectPtr> products_on_depots_;
  std::unordered_set<std::string> depots_loaded_for_;
  std::unordered_map<std::string, ObjectList> dependencies_;
  std::unordered_set<std::string> dependencies_loaded_for_;
  std::unordered_map<std::string, ObjectPtr> products_on_clients_;
  std::string scratch_;
};

// The key of a cache entry: the parts joined by a separator that no id holds.
std::string cache_key(const std::string& a, const std::string& b, const std::string& c = {});
// The same written into `key`.
void fill_cache_key(std::string& key, const std::string& a, const std::string& b, const std::string& c = {});

}  // namespace vozarerid::backend::ordering
