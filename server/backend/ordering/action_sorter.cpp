/*
 * Turns a client's product records or requests into groups of product actions in the order they
 * are to run. Given products first become actions in a shared arena, where indexes link each
 * action to those it depends on. Walking the dependencies then adds or marks further actions, one
 * action is chosen for products that have several, and linked products are joined into groups.
 * Each group is sorted by priority and then adjusted until its before and after requirements hold.
 * The steps build on each other's state, so their order is fixed; the result is either full client
 * records or just product numbers.
 */
#include "server/backend/ordering/action_sorter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "server/backend/ordering/errors.hpp"
#include "server/backend/ordering/lookups.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::types::Value;

// Looked up once: the sorter asks for its logger's levels on every dependency. Loggers live as
// long as the process.
kelm::logging::KELMLogger& sorter_log() {
  static kelm::logging::KELMLogger& log = kelm::logging::get_logger("vozarerid.backend.ordering");
  return log;
}

// The order is the ranking: a position plus one is the rank, so "setup" is 1, "uninstall" 6 and
// "none" 7. Lower ranks win ties, and the leading ranks also select script bits, so entries cannot
// be reordered freely.
constexpr std::array<std::string_view, 7> kActionRanks{"setup", "update", "always", "once", "custom", "uninstall", "none"};
// Only links of these two types join products into a group and move actions within it. Links of
// another type are stored on the actions but have no effect on the order.
constexpr std::array<RequirementType, 2> kOrderedTypes{kBefore, kAfter};

// A version a dependency names: none when unset or empty.
AskedVersion asked_version(TextId version) {
  if (version == kEmptyText) return std::nullopt;
  return version;
}

// A client's request: empty, "none" or unset means none.
bool requests_nothing(const std::string& request) { return request.empty() || request == "none"; }

// True when a version named by a dependency does not rule out the record's version.
bool version_fits(const RecordStore& store, TextId wanted, const std::string& held) {
  // A missing version on either side counts as a fit. Wanted "2.0" against an empty held version
  // is true, against "1.0" false.
  return wanted == kEmptyText || held.empty() || store.text(wanted) == held;
}

bool contains_index(const std::vector<ActionIndex>& list, ActionIndex index) {
  return std::find(list.begin(), list.end(), index) != list.end();
}

}  // namespace

// An action outside the table gets the end position plus one, which is 8, so it ranks behind
// "none".
int action_rank(std::string_view action) {
  const auto it = std::find(kActionRanks.begin(), kActionRanks.end(), action);
  return static_cast<int>(it - kActionRanks.begin()) + 1;
}

// The parameters are moved into client_id_ and depot_id_, so the host indexes are read from the
// members. Members are initialised in the order the class declares them, which means each id has
// to be declared before its index.
ActionSorter::ActionSorter(OrderingLookups& lookups, std::string client_id, std::string depot_id,
                           const ObjectList& records, const std::unordered_map<std::string, StringList>& rfc_products,
                           bool ignore_unavailable_products, bool records_owned, bool sort_logs,
                           bool dependency_records)
    : lookups_(lookups),
      client_id_(std::move(client_id)),
      client_(lookups.host_index(client_id_)),
      depot_id_(std::move(depot_id)),
      depot_(lookups.host_index(depot_id_)),
      rfc_products_(rfc_products),
      ignore_unavailable_products_(ignore_unavailable_products),
      records_owned_(records_owned),
      sort_logs_(sort_logs),
      dependency_records_(dependency_records) {
  reserve(records.size());
  for (const auto& record : records) {
    add_given({.object = record, .product = lookups_.product_index(record_text(*record, RecordField::kProductId))});
  }
}

// Delegates with an empty record list and then adds the requests as records without an object. For
// these, record_field() answers from the interned request fields, and result_groups() builds the
// client record from scratch.
ActionSorter::ActionSorter(OrderingLookups& lookups, std::string client_id, std::string depot_id,
                           const std::vector<ProductRequest>& requests,
                           const std::unordered_map<std::string, StringList>& rfc_products,
                           bool ignore_unavailable_products)
    : ActionSorter(lookups, std::move(client_id), std::move(depot_id), ObjectList{}, rfc_products,
                   ignore_unavailable_products, false, false, false) {
  reserve(requests.size());
  for (const ProductRequest& request : requests) {
    add_given({.object = nullptr,
               .product = request.product,
               .product_type = request.product_type,
               .action_request = request.action_request,
               .installation_status = request.installation_status});
  }
}

void ActionSorter::reserve(std::size_t records) {
  // Leaves room for as many dependent actions as given ones. This is capacity only: growth beyond
  // it moves the actions in memory, which is why they refer to each other by index.
  arena_.reserve(records * 2);
  unsorted_actions_.reserve(records);
  records_.reserve(records);
}

// The per-product table stores the record index plus one, so that 0 can mean no record. With
// several records for one product, the first stays the one that client_record() returns.
// given_records_ marks where the given records end, as later lookups append to the same vector.
void ActionSorter::add_given(ClientRecord record) {
  const ProductIndex product = record.product;
  const RecordIndex index = add_record(std::move(record));
  RecordIndex& given = by_product(client_records_, product);
  if (given == 0) given = index + 1;
  given_records_ = records_.size();
}

// The expansion needs the given actions as starting points, the choice of one action needs all
// links and required flags, and the groups need the final choice. Groups are appended to groups_,
// so a second call on the same sorter would add them again.
void ActionSorter::sort_actions() {
  for (RecordIndex record = 0; record < given_records_; ++record) add_product_on_client(record);
  expand_dependencies();
  keep_one_action_per_product();
  build_groups();
  // Equal priorities keep the order in which the groups were formed.
  std::stable_sort(groups_.begin(), groups_.end(),
                   [](const ActionGroup& a, const ActionGroup& b) { return a.priority > b.priority; });
}

std::vector<ProductActionGroup> ActionSorter::run() {
  sort_actions();
  return result_groups();
}

// Gives the order alone, without building client records. The filter is the one result_groups()
// uses, so both outputs cover the same actions in the same order.
std::vector<ProductIndex> ActionSorter::run_order() {
  sort_actions();
  std::vector<ProductIndex> order;
  order.reserve(arena_.size());
  for (const ActionGroup& group : groups_) {
    for (ActionIndex index : group.actions) {
      const Action& action = arena_[index];
      if (action.required || action.record != kNoRecord) order.push_back(action.product_id);
    }
  }
  return order;
}

// ---- client records ----

RecordIndex ActionSorter::add_record(ClientRecord record) {
  records_.push_back(std::move(record));
  return static_cast<RecordIndex>(records_.size() - 1);
}

// Reads from the object if the record has one, otherwise from the request's own fields. A field
// that a request does not carry, such as a version, reads as empty. The result is a reference, so
// the empty text is static and outlives the call.
const std::string& ActionSorter::record_field(RecordIndex record, RecordField field) const {
  const ClientRecord& r = records_[record];
  if (r.object) return record_text(*r.object, field);
  static const std::string empty;
  const RecordStore& store = lookups_.store();
  switch (field) {
    case RecordField::kProductId: return lookups_.product_id(r.product);
    case RecordField::kProductType: return store.text(r.product_type);
    case RecordField::kClientId: return client_id_;
    case RecordField::kActionRequest: return store.text(r.action_request);
    case RecordField::kInstallationStatus: return store.text(r.installation_status);
    default: return empty;
  }
}

// ---- actions ----

NameIndex ActionSorter::action_name(std::string_view name) {
  // A linear search over the few names met so far. Entries are only appended, so an index stays
  // valid, while a reference into the vector may not survive the next new name.
  for (std::size_t i = 0; i < action_names_.size(); ++i) {
    if (action_names_[i].name == name) return static_cast<NameIndex>(i);
  }
  // The interned text lets the dependency walk compare actions as numbers instead of strings.
  action_names_.push_back({std::string(name), lookups_.store().intern(name), fmt::format("{}Script", name),
                           action_rank(name), name == "uninstall"});
  return static_cast<NameIndex>(action_names_.size() - 1);
}

NameIndex ActionSorter::type_name(std::string_view name) {
  for (std::size_t i = 0; i < type_names_.size(); ++i) {
    if (type_names_[i] == name) return static_cast<NameIndex>(i);
  }
  type_names_.emplace_back(name);
  return static_cast<NameIndex>(type_names_.size() - 1);
}

// Uninstalls use the negated priority, so removal runs in reverse of installation. Products with
// priorities 80 and 20 are set up in that order, but are removed at -80 and -20, which puts the 20
// first.
std::int64_t ActionSorter::action_priority(const ProductRecord& product, NameIndex action) const {
  return action_names_[action].uninstall ? -product.priority : product.priority;
}

bool ActionSorter::has_script(const ProductRecord& product, NameIndex action) const {
  // The ranks of the actions with scripts are their positions in kScriptActions.
  const int rank = action_names_[action].rank;
  if (rank < 1 || rank > static_cast<int>(std::size(kScriptActions))) return false;
  // Rank 1 tests bit 0, rank 2 bit 1 and so on: for "update" the mask is 1 << 1, that is 2.
  return (product.scripts & (1u << (rank - 1))) != 0;
}

// product_position_ holds the position plus one, with 0 for a product that has no actions yet. The
// table may also be shorter than the product number, hence the size check first.
std::optional<ActionIndex> ActionSorter::find_action(ProductIndex product_id, NameIndex action) const {
  if (product_id >= product_position_.size() || product_position_[product_id] == 0) return std::nullopt;
  for (const auto& [name, index] : unsorted_actions_[product_position_[product_id] - 1].actions) {
    if (name == action) return index;
  }
  return std::nullopt;
}

ActionIndex ActionSorter::store_action(Action action) {
  const ActionIndex index = arena_.size();
  // Product and name are copied out before the action is moved into the arena, since they are
  // needed below.
  const ProductIndex product_id = action.product_id;
  const NameIndex name = action.action;
  arena_.push_back(std::move(action));
  std::size_t& place = by_product(product_position_, product_id);
  if (place == 0) {
    unsorted_actions_.push_back({product_id, {}, std::nullopt});
    place = unsorted_actions_.size();
  }
  const std::size_t position = place - 1;
  arena_[index].product = position;
  auto& actions = unsorted_actions_[position].actions;
  for (auto& [existing, slot] : actions) {
    // A product has one slot per action name. Storing the same name again points the slot to the
    // newer action, and the older one stays in the arena so that other indexes do not shift.
    if (existing == name) {
      slot = index;
      return index;
    }
  }
  actions.emplace_back(name, index);
  return index;
}

std::string ActionSorter::describe(ActionIndex index) const {
  const Action& a = arena_[index];
  return fmt::format("<Action(productId='{}', action='{}', priority={}, required={})>", id_of(a), name_of(a),
                     a.priority, a.required);
}

// Returns null for an unavailable product only if such products are to be ignored; otherwise the
// exception passes on to the caller. Callers treat null as a reason to skip the product.
const ProductRecord* ActionSorter::available_product(ProductIndex product_id, AskedVersion product_version,
                                                     AskedVersion package_version) {
  // Asked for without versions, the answer depends on the cached lookups alone: a found product
  // is remembered (an unavailable one is looked up again, so that each time is logged).
  const bool any_version = !product_version && !package_version;
  if (any_version) {
    const Available& known = by_product(available_, product_id);
    if (known.known) return known.product;
  }
  try {
    const OnDepotRecord& on_depot = lookups_.product_on_depot(depot_, product_id, product_version, package_version);
    const ProductRecord& product = lookups_.product(product_id, on_depot.product_version, on_depot.package_version);
    // Only the answer for a request without versions is stored, because the table is keyed by
    // product alone and a version-specific answer would be wrong for other callers.
    if (any_version) by_product(available_, product_id) = {true, &product};
    return &product;
  } catch (const KelmProductNotAvailableError& error) {
    if (!ignore_unavailable_products_) throw;
    sorter_log().info("{}", error.text());
    return nullptr;
  }
}

// A record given by the caller comes first, because it carries the request being sorted. Next
// comes the client's stored record, which is read once and remembered, and last a new one with
// default values. The result is an index, as adding records can move the vector.
RecordIndex ActionSorter::client_record(ProductIndex product_id, std::string_view product_type) {
  if (const RecordIndex given = by_product(client_records_, product_id)) return given - 1;
  RecordIndex& known = by_product(stored_records_, product_id);
  if (known != 0) return known - 1;
  if (ObjectPtr stored = lookups_.stored_product_on_client(product_id, client_)) {
    const RecordIndex index = add_record({.object = std::move(stored), .product = product_id});
    by_product(stored_records_, product_id) = index + 1;
    return index;
  }
  // A fresh record each time, as the client has none.
  const auto& cls = kelm::objects::get_object_type("ProductOnClient");
  auto record = std::make_shared<BaseObject>(cls.construct(
      {{"productId", lookups_.product_id(product_id)}, {"productType", product_type}, {"clientId", client_id_}}));
  record->setDefaults();
  return add_record({.object = std::move(record), .product = product_id});
}

// A record without a request still becomes an action, named "none" and not required. That keeps
// the product in the result with its record, while an action request such as "setup" is marked as
// required.
void ActionSorter::add_product_on_client(RecordIndex record) {
  const ProductIndex product_id = records_[record].product;
  const ProductRecord* product = available_product(product_id, std::nullopt, std::nullopt);
  if (product == nullptr) return;
  const std::string& request = record_field(record, RecordField::kActionRequest);
  const bool required = !request.empty() && request != "none";
  const NameIndex action = action_name(request.empty() ? std::string_view("none") : std::string_view(request));
  store_action(Action{.product_id = product_id,
                      .product_type = type_name(record_field(record, RecordField::kProductType)),
                      .action = action,
                      .priority = action_priority(*product, action),
                      .required = required,
                      .record = record});
}

void ActionSorter::record_dependency(std::size_t product, std::uint32_t dependency) {
  // The product keeps a position in dependencies_, assigned when its first dependency is met.
  // build_groups() sorts by these positions to restore the order of discovery.
  std::optional<std::size_t>& position = unsorted_actions_[product].dependencies;
  if (!position) {
    position = dependencies_.size();
    dependencies_.emplace_back(unsorted_actions_[product].product_id, std::vector<std::uint32_t>{});
  }
  std::vector<std::uint32_t>& known = dependencies_[*position].second;
  // The same record (met again on another walk: the common case, so looked for first), or one of
  // the same ident read again.
  if (std::find(known.begin(), known.end(), dependency) != known.end()) return;
  RecordStore& store = lookups_.store();
  const DependencyRecord& record = store.dependencies[dependency];
  for (std::uint32_t other : known) {
    if (RecordStore::same_ident(store.dependencies[other], record)) return;
  }
  if (sorter_log().is_enabled_for(kelm::logging::DEBUG)) {
    sorter_log().debug("New dependency found: {}", store.dependency_object(dependency)->repr());
  }
  known.push_back(dependency);
}

// ---- dependency expansion ----

void ActionSorter::expand_dependencies() {
  // Products first met during the expansion are walked from their requiring actions only.
  const std::size_t products = unsorted_actions_.size();
  for (std::size_t product = 0; product < products; ++product) {
    // The indexes are copied before walking, because the walk can add actions to this same product
    // or grow unsorted_actions_, and either would invalidate a loop over the live list.
    std::vector<ActionIndex> actions;
    for (const auto& [name, index] : unsorted_actions_[product].actions) actions.push_back(index);
    for (ActionIndex index : actions) {
      // Every starting action gets its own path, so a product reached from one action can be
      // walked again from another.
      std::vector<ProductIndex> path;
      process_dependencies(index, path);
    }
  }
}

// The path holds every product expanded so far in this walk and never shrinks: a dependency on
// a product in it creates no link, which ends cycles.
void ActionSorter::process_dependencies(ActionIndex walked, std::vector<ProductIndex>& path) {
  // These are copies, as the arena can grow further down and a reference to the walked action
  // would then dangle.
  const ProductIndex product_id = arena_[walked].product_id;
  const NameIndex action = arena_[walked].action;
  path.push_back(product_id);
  const ProductRecord* product = available_product(product_id, std::nullopt, std::nullopt);
  if (product == nullptr) return;
  RecordStore& store = lookups_.store();
  // The walk below may add entries to the cache this list lives in, which leaves the list where
  // it is; records in the store stay where they are as well.
  const std::vector<std::uint32_t>& dependencies =
      lookups_.dependencies(product_id, product->product_version, product->package_version);
  for (const std::uint32_t dependency_index : dependencies) {
    const DependencyRecord& dependency = store.dependencies[dependency_index];
    if (dependency.product_action != action_names_[action].text) continue;
    // Recorded before the path check, so a dependency that closes a cycle is still reported even
    // though it creates no link.
    record_dependency(arena_[walked].product, dependency_index);
    ProductIndex required_id = dependency.required;
    if (std::find(path.begin(), path.end(), required_id) != path.end()) {
      if (sorter_log().is_enabled_for(kelm::logging::TRACE)) {
        sorter_log().trace("Already in dependency path: {}", store.dependency_object(dependency_index)->repr());
      }
      continue;
    }
    const AskedVersion required_version = asked_version(dependency.required_product_version);
    const AskedVersion required_package = asked_version(dependency.required_package_version);
    const ProductRecord* required_product = available_product(required_id, required_version, required_package);
    // The dependency stays recorded, but there is no link and the walk does not go on from here.
    if (required_product == nullptr) continue;
    RecordIndex record = client_record(required_id, store.text(required_product->type));

    // An RFC product can stand in only if the base product has no request of its own. The first
    // entry of the list is the one tried.
    if (requests_nothing(record_field(record, RecordField::kActionRequest))) {
      const auto rfc = rfc_products_.find(lookups_.product_id(required_id));
      if (rfc != rfc_products_.end()) {
        const ProductIndex rfc_id = lookups_.product_index(rfc->second.front());
        try {
          const OnDepotRecord& on_depot = lookups_.product_on_depot(depot_, rfc_id, required_version, required_package);
          const ProductRecord& rfc_product =
              lookups_.product(rfc_id, on_depot.product_version, on_depot.package_version);
          const RecordIndex rfc_record = client_record(rfc_id, store.text(rfc_product.type));
          // An installed base product counts as an installed RFC product, so a requirement for
          // "installed" can be met below without a setup.
          if (record_field(record, RecordField::kInstallationStatus) == "installed") {
            ClientRecord& rfc_entry = records_[rfc_record];
            if (rfc_entry.object) {
              rfc_entry.object->set("installationStatus", "installed");
            } else {
              rfc_entry.installation_status = store.intern("installed");
            }
          }
          sorter_log().info("Using rfc product: {}", lookups_.product_id(rfc_id));
          // The three variables change together and only after every lookup has succeeded. If the
          // RFC product is not available, the exception leaves them untouched and the base product
          // is used.
          required_id = rfc_id;
          required_product = &rfc_product;
          record = rfc_record;
        } catch (const KelmProductNotAvailableError& error) {
          sorter_log().debug("RFC product not available: {}", error.text());
        }
        // An RFC product that the walk has reached already (the action being walked itself, when
        // it depends on its own base product) would lead the walk around forever.
        if (required_id == rfc_id && std::find(path.begin(), path.end(), required_id) != path.end()) {
          sorter_log().debug("RFC product already in dependency path: {}",
                             store.dependency_object(dependency_index)->repr());
          continue;
        }
      }
    }

    NameIndex required_action = 0;
    // A dependency that names an action needs it whatever the client's state. Only one that names
    // an installation status can turn out to be met already.
    bool needed = true;
    if (dependency.required_action != kEmptyText) {
      required_action = action_name(store.text(dependency.required_action));
    } else {
      const std::string& wanted = store.text(dependency.required_status);
      if (wanted == "installed") {
        required_action = action_name("setup");
      } else if (wanted == "not_installed") {
        required_action = action_name("uninstall");
      } else {
        // With neither an action nor one of the two known statuses there is nothing to derive an
        // action from, so the whole sort is aborted.
        throw kelm::exceptions::ValueError(fmt::format(
            "Invalid requiredInstallationStatus: '{}'", dependency.required_status == kNullText ? std::string("None") : wanted));
      }
      // Met when the status matches and no version contradicts it. For "installed" with version
      // "2.0", a client holding "2.0" needs nothing, while one holding "1.0" needs another setup.
      needed = !(record_field(record, RecordField::kInstallationStatus) == wanted &&
                 version_fits(store, dependency.required_product_version, record_field(record, RecordField::kProductVersion)) &&
                 version_fits(store, dependency.required_package_version, record_field(record, RecordField::kPackageVersion)));
    }
    // The script matters only if the action has to run. An unneeded action is linked even without
    // one, so that the order still holds should something else require it.
    if (needed && !has_script(*required_product, required_action)) {
      sorter_log().warning("{} cannot be fulfilled because product '{}' is missing a {}Script",
                           store.dependency_object(dependency_index)->repr(), lookups_.product_id(required_id),
                           action_names_[required_action].name);
      continue;
    }

    const RequirementType type = dependency.type;
    ActionIndex dependent = 0;
    if (const auto existing = find_action(required_id, required_action)) {
      dependent = *existing;
      // The flag is only raised here: once one dependency needs the action, a later one that is
      // already met does not take that back.
      if (!arena_[dependent].required) arena_[dependent].required = needed;
      auto& from = arena_[dependent].from_actions[type];
      // The same dependency can be met on several walks. Comparing product and action keeps the
      // link from being added twice.
      const bool linked = std::any_of(from.begin(), from.end(), [&](ActionIndex i) {
        return arena_[i].product_id == product_id && arena_[i].action == action;
      });
      if (!linked) from.push_back(walked);
    } else {
      Action created{.product_id = required_id,
                     .product_type = type_name(store.text(required_product->type)),
                     .action = required_action,
                     .priority = action_priority(*required_product, required_action),
                     .required = needed};
      created.from_actions[type].push_back(walked);
      // Storing can grow the arena, so references into it are taken only after this call, as with
      // the list below.
      dependent = store_action(std::move(created));
      if (sorter_log().is_enabled_for(kelm::logging::DEBUG)) {
        sorter_log().debug("Adding dependent action: {}", describe(dependent));
      }
    }
    auto& requires_list = arena_[walked].dependent_actions[type];
    const bool linked = std::any_of(requires_list.begin(), requires_list.end(), [&](ActionIndex i) {
      return arena_[i].product_id == required_id && arena_[i].action == required_action;
    });
    if (!linked) requires_list.push_back(dependent);
    // The path is shared with the deeper walk, so products found there count as visited for the
    // remaining dependencies of this level too.
    process_dependencies(dependent, path);
  }
}

// ---- one action per product ----

void ActionSorter::keep_one_action_per_product() {
  for (const ProductActions& entry : unsorted_actions_) {
    if (entry.actions.size() < 2) continue;
    RecordIndex record = kNoRecord;
    std::vector<ActionIndex> ordered;
    for (const auto& [name, index] : entry.actions) {
      if (record == kNoRecord) record = arena_[index].record;
      ordered.push_back(index);
    }
    // Required actions come first, then the lower rank. If "setup" (1) and "uninstall" (6) are
    // both required, setup wins; if only uninstall is required, it wins despite its rank.
    std::stable_sort(ordered.begin(), ordered.end(), [&](ActionIndex a, ActionIndex b) {
      if (arena_[a].required != arena_[b].required) return arena_[a].required;
      return action_names_[arena_[a].action].rank < action_names_[arena_[b].action].rank;
    });
    const ActionIndex chosen = ordered.front();
    // The client record moves to the chosen action, even if it came with another one. Without
    // required flag and record, the others drop out of the groups and results.
    arena_[chosen].record = record;
    for (std::size_t i = 1; i < ordered.size(); ++i) {
      arena_[ordered[i]].required = false;
      arena_[ordered[i]].record = kNoRecord;
    }
    if (ordered.size() != 2) continue;
    // A removal that replaces a setup others wanted before them happens after those actions.
    const ActionIndex setup = ordered[1];
    if (!arena_[chosen].required || name_of(arena_[chosen]) != "uninstall" || name_of(arena_[setup]) != "setup") continue;
    const std::vector<ActionIndex> wanting = arena_[setup].from_actions[kBefore];
    for (ActionIndex requiring : wanting) {
      // Links are followed only where both sides still know each other. The new link is likewise
      // written on both sides, because sorting finds the required action from one side and the
      // requiring ones from the other.
      if (!contains_index(arena_[requiring].dependent_actions[kBefore], setup)) continue;
      arena_[chosen].from_actions[kAfter].push_back(requiring);
      arena_[requiring].dependent_actions[kAfter].push_back(chosen);
    }
  }
}

// ---- groups ----

void ActionSorter::add_action(ActionGroup& group, ActionIndex index) const {
  group.actions.push_back(index);
  const Action& action = arena_[index];
  if (!action.required) return;
  const std::int64_t higher = std::max(group.priority, action.priority);
  const std::int64_t lower = std::min(group.priority, action.priority);
  if (higher > 0) {
    group.priority = higher;
  } else if (lower < 0) {
    group.priority = lower;
  }
}

void ActionSorter::build_groups() {
  // Sets of products linked by ordered requirements; a set that shares a product with a later
  // one is merged into it, and the merged set moves to the end.
  struct ProductSet {
    std::vector<std::size_t> products;
    bool merged_away = false;
  };
  std::vector<ProductSet> sets;
  std::vector<std::optional<std::size_t>> set_of(unsorted_actions_.size());
  for (std::size_t product = 0; product < unsorted_actions_.size(); ++product) {
    std::vector<std::size_t> members{product};
    auto add_member = [&](std::size_t member) {
      if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(member);
    };
    for (const auto& [name, index] : unsorted_actions_[product].actions) {
      // Only required actions draw other products into the set, so the dependencies of an action
      // that will not run do not tie products together.
      if (!arena_[index].required) continue;
      for (RequirementType type : kOrderedTypes) {
        for (ActionIndex dependent : arena_[index].dependent_actions[type]) add_member(arena_[dependent].product);
      }
    }
    std::vector<std::size_t> sharing;
    for (std::size_t member : members) {
      const std::optional<std::size_t> found = set_of[member];
      if (found && !contains_index(sharing, *found)) sharing.push_back(*found);
    }
    std::sort(sharing.begin(), sharing.end());
    // Takes in the sets that already hold one of the members. If product 0 requires 1, the first
    // set is {0, 1}; product 1 then starts its own set, finds the first through itself and becomes
    // {1, 0}, with the first marked as merged away.
    for (std::size_t index : sharing) {
      for (std::size_t member : sets[index].products) add_member(member);
      sets[index].merged_away = true;
    }
    // All members now point to the new set, so a later product that shares one of them finds the
    // merged set and not its emptied predecessors.
    for (std::size_t member : members) set_of[member] = sets.size();
    sets.push_back({std::move(members)});
  }

  for (const ProductSet& set : sets) {
    if (set.merged_away) continue;
    ActionGroup group;
    // In the order the dependency map met the products.
    std::vector<std::size_t> with_dependencies;
    for (std::size_t product : set.products) {
      if (const auto position = unsorted_actions_[product].dependencies) with_dependencies.push_back(*position);
    }
    std::sort(with_dependencies.begin(), with_dependencies.end());
    if (dependency_records_) {
      for (std::size_t position : with_dependencies) group.dependencies.push_back(dependencies_[position]);
    }
    for (std::size_t product : set.products) {
      const auto& actions = unsorted_actions_[product].actions;
      bool any_required = false;
      for (const auto& [name, index] : actions) {
        if (!arena_[index].required) continue;
        add_action(group, index);
        any_required = true;
      }
      // A product with nothing to run is represented by the action that holds its client record,
      // so that the record is returned with the request "none".
      if (any_required) continue;
      for (const auto& [name, index] : actions) {
        if (arena_[index].record == kNoRecord) continue;
        add_action(group, index);
        break;
      }
    }
    // Empty when the products have only unneeded actions without a record.
    if (group.actions.empty()) continue;
    sort(group);
    groups_.push_back(std::move(group));
  }
}

std::string ActionSorter::order_text(const std::vector<ActionIndex>& actions) const {
  std::string text;
  for (ActionIndex index : actions) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}:{}({})", id_of(arena_[index]), name_of(arena_[index]), arena_[index].priority);
  }
  return text;
}

// Starts from the order by priority, product id and rank, then moves actions until the before and
// after requirements are met. Ties are broken the same way in both comparisons; only the direction
// of the priority differs.
void ActionSorter::sort(ActionGroup& group) {
  // Product ids compare as texts; equal ids are one product number.
  auto descending = [&](ActionIndex a, ActionIndex b) {
    const Action& x = arena_[a];
    const Action& y = arena_[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    if (x.product_id != y.product_id) return id_of(x) < id_of(y);
    return action_names_[x.action].rank < action_names_[y.action].rank;
  };
  auto ascending = [&](ActionIndex a, ActionIndex b) {
    const Action& x = arena_[a];
    const Action& y = arena_[b];
    if (x.priority != y.priority) return x.priority < y.priority;
    if (x.product_id != y.product_id) return id_of(x) < id_of(y);
    return action_names_[x.action].rank < action_names_[y.action].rank;
  };
  std::vector<ActionIndex>& actions = group.actions;
  std::stable_sort(actions.begin(), actions.end(), descending);
  if (sort_logs_ || sorter_log().is_enabled_for(kelm::logging::DEBUG)) {
    std::string line = "Ordered by priority, productId and actionRequest: " + order_text(actions);
    sorter_log().debug("{}", line);
    if (sort_logs_) group.sort_log.push_back(std::move(line));
  }

  // Indexed by requirement type. It collects the required actions that others in the group depend
  // on, each of them once per type.
  std::array<std::vector<ActionIndex>, 3> required_by;
  for (ActionIndex index : actions) {
    for (RequirementType type : kOrderedTypes) {
      for (ActionIndex dependent : arena_[index].dependent_actions[type]) {
        if (arena_[dependent].required && !contains_index(required_by[type], dependent)) {
          required_by[type].push_back(dependent);
        }
      }
    }
  }
  // Each one is moved directly in front of the action that wants it, so later moves land closer to
  // that action. With A at 90 wanting D (80) and C (20) before it, D moves first and then C,
  // giving D, C, A with the higher priority still ahead.
  std::stable_sort(required_by[kBefore].begin(), required_by[kBefore].end(), descending);
  std::stable_sort(required_by[kAfter].begin(), required_by[kAfter].end(), ascending);

  // Positions by product, kept up to date on every move.
  std::vector<std::optional<std::size_t>>& position = sort_positions_;
  position.resize(unsorted_actions_.size());
  for (std::size_t i = 0; i < actions.size(); ++i) position[arena_[actions[i]].product] = i;
  // Expects the target to lie before the source. Moving 3 to 1 turns a, b, c, d into a, d, b, c,
  // and only positions 1 to 3 need to be refreshed.
  auto move_before = [&](std::size_t from, std::size_t to) {
    const ActionIndex moved = actions[from];
    actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(from));
    actions.insert(actions.begin() + static_cast<std::ptrdiff_t>(to), moved);
    for (std::size_t i = to; i <= from; ++i) position[arena_[actions[i]].product] = i;
  };

  // One move can break a requirement handled earlier, so passes repeat until one makes no move.
  // Their number is limited to the number of actions, because contradictory requirements would
  // keep moving the same actions forever.
  for (std::size_t run = 1; run <= actions.size(); ++run) {
    bool changed = false;
    for (RequirementType type : kOrderedTypes) {
      for (ActionIndex dependent : required_by[type]) {
        for (ActionIndex requiring : arena_[dependent].from_actions[type]) {
          const Action& d = arena_[dependent];
          const Action& a = arena_[requiring];
          // Read anew for every pair, as the previous move may have shifted both. A product
          // without a position is not in this group and is skipped.
          const std::optional<std::size_t> a_position = position[a.product];
          const std::optional<std::size_t> d_position = position[d.product];
          if (!a_position || !d_position) continue;
          const std::size_t a_at = *a_position;
          const std::size_t d_at = *d_position;
          if (type == kBefore && d_at > a_at) {
            if (sort_logs_) {
              group.sort_log.push_back(fmt::format("Sort run #{}: Moving {}:{} (#{}) before {}:{} (#{})", run,
                                                   id_of(d), name_of(d), d_at, id_of(a), name_of(a), a_at));
            }
            move_before(d_at, a_at);
            changed = true;
          } else if (type == kAfter && a_at > d_at) {
            // For an after requirement the requiring action is the one that moves, to just before
            // the action it wants to follow it.
            if (sort_logs_) {
              group.sort_log.push_back(fmt::format("Sort run #{}: Moving {}:{} (#{}) before {}:{} (#{})", run,
                                                   id_of(a), name_of(a), a_at, id_of(d), name_of(d), d_at));
            }
            move_before(a_at, d_at);
            changed = true;
          }
        }
      }
    }
    if (sort_logs_) group.sort_log.push_back(fmt::format("Order after sort run #{}: {}", run, order_text(actions)));
    if (!changed) {
      sorter_log().debug("Sort run finished after {} iterations", run);
      break;
    }
  }
  // Clears only the entries this group has set, which leaves the table empty for the next group.
  for (ActionIndex index : actions) position[arena_[index].product].reset();
}

// ---- results ----

std::vector<ProductActionGroup> ActionSorter::result_groups() {
  std::vector<ProductActionGroup> results;
  std::int64_t sequence = 0;
  const auto& cls = kelm::objects::get_object_type("ProductOnClient");
  for (ActionGroup& group : groups_) {
    ProductActionGroup result{.priority = group.priority, .sort_log = std::move(group.sort_log)};
    for (const auto& [product, list] : group.dependencies) {
      ObjectList objects;
      objects.reserve(list.size());
      for (std::uint32_t dependency : list) objects.push_back(lookups_.store().dependency_object(dependency));
      result.dependencies.emplace_back(lookups_.product_id(product), std::move(objects));
    }
    for (ActionIndex index : group.actions) {
      const Action& action = arena_[index];
      if (!action.required && action.record == kNoRecord) continue;
      result.priorities.append_unique(id_of(action), action.priority);
      const ObjectPtr* given = action.record == kNoRecord ? nullptr : &records_[action.record].object;
      // Owned records are changed in place, while others are copied so that the caller's objects
      // keep their values. An action without a record, or whose record has no object, gets a new
      // one.
      ObjectPtr record = given != nullptr && *given
                             ? (records_owned_ ? *given : std::make_shared<BaseObject>(**given))
                             : std::make_shared<BaseObject>(cls.construct({{"productId", id_of(action)},
                                                                      {"productType", type_names_[action.product_type]},
                                                                      {"clientId", client_id_}}));
      record->set("actionRequest", action.required ? name_of(action) : std::string("none"));
      const bool numbered = action.required && name_of(action) != "none";
      // The sequence runs on across groups and counts only actions that will run. For setup, none,
      // update the numbers are 0, -1, 1.
      record->set("actionSequence", numbered ? sequence++ : std::int64_t{-1});
      result.product_on_clients.push_back(std::move(record));
    }
    if (result.product_on_clients.empty()) continue;
    result.log();
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vozarerid::backend::ordering
