#pragma once
// The records one engine call works on: products, products on depots and dependencies as small
// structs, their texts interned once per call and product and host ids numbered once, so that the
// engine compares and indexes integers. The reads fill the store (from database rows or from
// objects); full dependency objects are built only for the dependencies a result names.
//
// A store belongs to one call on one thread.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/base_object.hpp"

namespace vozarerid::backend::ordering {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::objects::ObjectPtr;

using TextId = std::uint32_t;
using ProductIndex = std::uint32_t;
using HostIndex = std::uint32_t;
// The empty text, which also stands for a missing one where the engine makes no difference.
inline constexpr TextId kEmptyText = 0;
// A missing value where it differs from the empty text.
inline constexpr TextId kNullText = UINT32_MAX;

// Index of a requirement type in an action's link lists: the empty type, "before", "after".
enum RequirementType : std::uint8_t { kUnordered = 0, kBefore = 1, kAfter = 2 };

// The actions with a script field, in rank order: bit `rank - 1` of a product's `scripts`.
inline constexpr std::string_view kScriptActions[] = {"setup", "update", "always", "once", "custom", "uninstall"};

struct ProductRecord {
  ProductIndex id = 0;
  TextId product_version = kEmptyText;
  TextId package_version = kEmptyText;
  std::int64_t priority = 0;
  // The class name.
  TextId type = kEmptyText;
  // Which of kScriptActions have a script.
  std::uint8_t scripts = 0;
};

struct OnDepotRecord {
  ProductIndex product = 0;
  HostIndex depot = 0;
  TextId product_version = kEmptyText;
  TextId package_version = kEmptyText;
  // kNullText when unset.
  TextId product_type = kNullText;
};

struct DependencyRecord {
  ProductIndex product = 0;
  TextId product_version = kEmptyText;
  TextId package_version = kEmptyText;
  TextId product_action = kEmptyText;
  ProductIndex required = 0;
  // kEmptyText when unset or empty.
  TextId required_product_version = kEmptyText;
  TextId required_package_version = kEmptyText;
  TextId required_action = kEmptyText;
  // kNullText when unset.
  TextId required_status = kNullText;
  RequirementType type = kUnordered;
};

// A client's request of an action for a product, from a caller that takes only the order (no
// record object): the product's type, the action and the installation status as texts.
struct ProductRequest {
  ProductIndex product = 0;
  TextId product_type = kNullText;
  TextId action_request = kEmptyText;
  TextId installation_status = kEmptyText;
};

class RecordStore {
 public:
  RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  TextId intern(std::string_view text);
  // The empty text for kNullText.
  const std::string& text(TextId id) const;

  // The number of a product id (exact text), given at its first mention; and back.
  ProductIndex product_index(TextId id);
  ProductIndex product_index(std::string_view id) { return product_index(intern(id)); }
  const std::string& product_id(ProductIndex product) const { return text(product_texts_[product]); }
  std::size_t product_count() const { return product_texts_.size(); }
  // The number of a depot or client id.
  HostIndex host_index(TextId id);
  HostIndex host_index(std::string_view id) { return host_index(intern(id)); }
  const std::string& host_id(HostIndex host) const { return text(host_texts_[host]); }

  // The records in the order read; a record stays where it is while more are added.
  std::deque<ProductRecord> products;
  std::deque<OnDepotRecord> on_depots;
  std::deque<DependencyRecord> dependencies;

  // Records of objects, with what the engine takes of them.
  void add_product(const BaseObject& product);
  void add_on_depot(const BaseObject& record);
  void add_dependency(const ObjectPtr& dependency);
  // A dependency read from a row: `raw` holds the row's values (kNullText for NULL) in the order
  // of the columns set before by `set_dependency_columns`, for the object built on demand.
  void add_dependency(const DependencyRecord& record, const std::vector<TextId>& raw);
  void set_dependency_columns(std::vector<std::string> columns) { dependency_columns_ = std::move(columns); }

  // The object of a dependency, built at the first request.
  const ObjectPtr& dependency_object(std::size_t index);
  // Same ident: product, versions, action and required product.
  static bool same_ident(const DependencyRecord& a, const DependencyRecord& b) {
    return a.product == b.product && a.product_version == b.product_version &&
           a.package_version == b.package_version && a.product_action == b.product_action && a.required == b.required;
  }

 private:
  struct TextSlot {
    std::size_t hash = 0;
    TextId id = kNullText;  // kNullText: free
  };
  void grow_text_slots();

  std::deque<std::string> texts_;
  // Open addressing over the texts' hashes (a power of two of slots, at most half used): the
  // reads intern a text for nearly every value they take.
  std::vector<TextSlot> text_slots_;
  // By text id: the product or host number plus one (0: none yet).
  std::vector<ProductIndex> product_numbers_;
  std::vector<TextId> product_texts_;
  std::vector<HostIndex> host_numbers_;
  std::vector<TextId> host_texts_;
  std::vector<ObjectPtr> dependency_objects_;
  std::vector<std::string> dependency_columns_;
  // By dependency: its row's values from `raw_start_[index]` on; none for those of objects.
  std::vector<TextId> raw_values_;
  std::vector<std::uint32_t> raw_start_;
};

}  // namespace vozarerid::backend::ordering
