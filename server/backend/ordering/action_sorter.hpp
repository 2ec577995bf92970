#pragma once
// The per-client worker of the ordering engine. It turns the client's records into actions, adds
// the actions that the dependencies demand, keeps one action per product, gathers the actions
// that must be ordered relative to each other into groups, orders each group and the groups, and
// numbers the actions.
//
// Actions live in one arena per sorter and refer to each other by index, so the links between
// them (cycles included) own nothing. A sorter runs once, on one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/ordering/lookups.hpp"
#include "server/backend/ordering/product_action_group.hpp"

namespace vozarerid::backend::ordering {

using ActionIndex = std::size_t;
// Position of a client record among the sorter's; kNoRecord for none.
using RecordIndex = std::uint32_t;
inline constexpr RecordIndex kNoRecord = UINT32_MAX;
using ActionLinks = std::array<std::vector<ActionIndex>, 3>;
// An action name or product type name, numbered by the sorter.
using NameIndex = std::uint32_t;

struct Action {
  ProductIndex product_id = 0;
  NameIndex product_type = 0;
  NameIndex action = 0;
  // The product's priority, negated for "uninstall".
  std::int64_t priority = 0;
  bool required = true;
  // The actions this one requires, and those that require it, by requirement type.
  ActionLinks dependent_actions = {};
  ActionLinks from_actions = {};
  // The client record the action comes with.
  RecordIndex record = kNoRecord;
  // The position of the action's product among the sorter's products: groups and sorting work
  // on positions rather than on the ids.
  std::size_t product = 0;
};

struct ActionGroup {
  std::int64_t priority = 0;
  std::vector<ActionIndex> actions;
  // Product number to the positions of its dependencies in the store.
  std::vector<std::pair<ProductIndex, std::vector<std::uint32_t>>> dependencies;
  std::vector<std::string> sort_log;
};

// The rank of an action name among actions of equal standing: setup 1 ... none 7.
int action_rank(std::string_view action);

class ActionSorter {
 public:
  // `rfc_products`: base product id to the ids "<base>--<suffix>" of the client's records.
  // `records_owned`: the result may take over the client's records and change them in place.
  // `sort_logs` false: the groups come without sort logs; `dependency_records` false: without the
  // dependencies that applied.
  ActionSorter(OrderingLookups& lookups, std::string client_id, std::string depot_id, const ObjectList& records,
               const std::unordered_map<std::string, StringList>& rfc_products, bool ignore_unavailable_products,
               bool records_owned = false, bool sort_logs = true, bool dependency_records = true);
  // For a caller that takes only the order: requests without record objects, no sort logs, no
  // dependency records; `run_order` instead of `run`.
  ActionSorter(OrderingLookups& lookups, std::string client_id, std::string depot_id,
               const std::vector<ProductRequest>& requests,
               const std::unordered_map<std::string, StringList>& rfc_products, bool ignore_unavailable_products);

  std::vector<ProductActionGroup> run();
  // The products of the actions `run` would answer, in their order.
  std::vector<ProductIndex> run_order();

 private:
  struct ProductActions {
    ProductIndex product_id;
    // Action name to action, in insertion order.
    std::vector<std::pair<NameIndex, ActionIndex>> actions;
    // Where the product's dependencies are in `dependencies_`, if any were met.
    std::optional<std::size_t> dependencies;
  };
  // An action name with what the sorter derives from it.
  struct ActionName {
    std::string name;
    TextId text = kEmptyText;
    // "<name>Script"
    std::string script;
    int rank = 0;
    bool uninstall = false;
  };
  // A product's depot version, looked up without versions: once found it is kept (an unavailable
  // one is looked up again, so that each time is logged).
  struct Available {
    bool known = false;
    const ProductRecord* product = nullptr;
  };

  // A client record: its object, or for requests without object the texts of its request.
  struct ClientRecord {
    ObjectPtr object;
    ProductIndex product = 0;
    TextId product_type = kEmptyText;
    TextId action_request = kEmptyText;
    TextId installation_status = kEmptyText;
  };
  void sort_actions();
  const std::string& record_field(RecordIndex record, RecordField field) const;
  void reserve(std::size_t records);
  // A given record; the first of a product is the product's.
  void add_given(ClientRecord record);
  RecordIndex add_record(ClientRecord record);
  void add_product_on_client(RecordIndex record);
  void expand_dependencies();
  void process_dependencies(ActionIndex walked, std::vector<ProductIndex>& path);
  void keep_one_action_per_product();
  void build_groups();
  void add_action(ActionGroup& group, ActionIndex index) const;
  void sort(ActionGroup& group);
  std::vector<ProductActionGroup> result_groups();

  // The product record of the depot's version of a product (with the versions asked for); null
  // when unavailable and unavailable products are ignored (logged), else the error.
  const ProductRecord* available_product(ProductIndex product_id, AskedVersion product_version,
                                         AskedVersion package_version);
  RecordIndex client_record(ProductIndex product_id, std::string_view product_type);
  std::optional<ActionIndex> find_action(ProductIndex product_id, NameIndex action) const;
  ActionIndex store_action(Action action);
  void record_dependency(std::size_t product, std::uint32_t dependency);
  NameIndex action_name(std::string_view name);
  NameIndex type_name(std::string_view name);
  std::int64_t action_priority(const ProductRecord& product, NameIndex action) const;
  bool has_script(const ProductRecord& product, NameIndex action) const;
  const std::string& id_of(const Action& action) const { return lookups_.product_id(action.product_id); }
  const std::string& name_of(const Action& action) const { return action_names_[action.action].name; }
  std::string describe(ActionIndex index) const;
  std::string order_text(const std::vector<ActionIndex>& actions) const;
  // Slot of a product id in the vectors indexed by product number, grown as numbers are given.
  template <typename T>
  T& by_product(std::vector<T>& slots, ProductIndex product) {
    if (slots.size() <= product) slots.resize(lookups_.product_count());
    return slots[product];
  }

  OrderingLookups& lookups_;
  std::string client_id_;
  HostIndex client_;
  std::string depot_id_;
  HostIndex depot_;
  // The given records first, in the order given, then those met while expanding.
  std::vector<ClientRecord> records_;
  std::size_t given_records_ = 0;
  const std::unordered_map<std::string, StringList>& rfc_products_;
  bool ignore_unavailable_products_;
  bool records_owned_;
  bool sort_logs_;
  bool dependency_records_;

  std::vector<Action> arena_;
  std::vector<ActionName> action_names_;
  std::vector<std::string> type_names_;
  std::vector<ProductActions> unsorted_actions_;
  // By product number: the position among `unsorted_actions_` plus one (0: none).
  std::vector<std::size_t> product_position_;
  // By product number: the given and the stored record met so far, by position plus one (0:
  // none). A stored record keeps the changes made to it.
  std::vector<RecordIndex> client_records_;
  std::vector<RecordIndex> stored_records_;
  // By product number: the depot's product.
  std::vector<Available> available_;
  // Product number to the dependencies met while expanding its actions (positions in the store),
  // each once.
  std::vector<std::pair<ProductIndex, std::vector<std::uint32_t>>> dependencies_;
  // Product position to its action's place in the group being sorted; reset after each group.
  std::vector<std::optional<std::size_t>> sort_positions_;
  std::vector<ActionGroup> groups_;
};

}  // namespace vozarerid::backend::ordering
