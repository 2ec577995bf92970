/*
 * Reads products, products on depots, dependencies and products on clients for the ordering
 * engine, and turns the rows of the first three into compact records in a RecordStore. Public
 * calls build a filter and pass it to a read_ method, which has read_rows stream the rows of a
 * plain select to a callback. When read_rows answers false, no row has been delivered, and the
 * same filter goes through read_objects instead. Converters holds one FieldForcer per field, whose
 * caches contain text ids of a single store, so use() must run before any row is converted.
 */
#include "server/backend/ordering/backend_reads.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <unordered_map>

#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/session.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::objects::ForceFunction;
using kelm::objects::ObjectClass;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Builds the list value that a filter or method parameter takes, in the order of the texts and
// with duplicates kept.
Value text_list(const StringList& texts) { return Value(List(texts.begin(), texts.end())); }

// A family's descriptor, built at its first use.
template <rpc::ObjectTypeDescriptor (*make)()>
const rpc::ObjectTypeDescriptor& built_once() {
  // The static belongs to one instantiation, so every make function has its own descriptor. It
  // lives until the program ends, which lets FamilyRead hold a plain reference to it.
  static const rpc::ObjectTypeDescriptor type = make();
  return type;
}

// Filter lists longer than this are split into shares by the object reads; such reads go that
// way here too.
constexpr std::size_t kLongestRowFilter = 30000;

// Marks a cache slot that holds no result yet. It has to differ from kNullText, because null is a
// valid forced result that is cached too.
constexpr TextId kUnforced = kNullText - 1;

// For record fields that don't tell null from empty. Fields where null matters, such as a
// dependency's required status, are stored without this step.
TextId or_empty(TextId text) { return text == kNullText ? kEmptyText : text; }

// Forced texts by raw text, shared by the fields with the same force function.
using ForcedTexts = std::unordered_map<ForceFunction, std::vector<TextId>>;

// One field of a class as the row's value sets it when the object is built: forced by the
// field's force function, while a NULL of an optional field leaves the field's start value. Each
// distinct text is forced once per store; a column's value that repeats the one before it is not
// even looked up.
class FieldForcer {
 public:
  // Takes over how the class sets the field: force function, start value and whether the
  // constructor parameter is required. A field without a parameter counts as optional. An unknown
  // field, or one with a setter, throws std::logic_error, since force() reproduces neither case.
  FieldForcer(const ObjectClass& cls, std::string_view name) {
    const std::optional<std::size_t> index = cls.field_index(name);
    if (!index) throw std::logic_error(fmt::format("{} has no field {}", cls.name(), name));
    const ObjectClass::Field& field = cls.fields()[*index];
    if (field.setter != nullptr) throw std::logic_error(fmt::format("{}.{} has a setter", cls.name(), name));
    force_ = field.force;
    start_ = field.start;
    for (const ObjectClass::Param& param : cls.params()) {
      if (param.field == *index) required_ = param.required;
    }
  }

  ForceFunction force_function() const { return force_; }
  // The vector must outlive its use here, as just its address is kept. After this call own_ is no
  // longer used.
  void share(std::vector<TextId>& forced) { by_raw_ = &forced; }

  // The interned text of a raw text value.
  TextId raw_text(RecordStore& store, const std::string& raw) {
    // The kUnforced test has to come first, since that marker is no text id the store could look
    // up. A run of equal values, such as the same productId in consecutive rows, costs one string
    // comparison per row and no interning.
    if (last_raw_ == kUnforced || store.text(last_raw_) != raw) last_raw_ = store.intern(raw);
    return last_raw_;
  }

  // A null reaches the force function just for a required field, which may then reject it by
  // throwing. A field without a force function takes the raw value as it is.
  Value force(const Value& raw) const {
    if (raw.is_null() && !required_) return start_;
    return force_ != nullptr ? force_(raw) : raw;
  }

  // The forced value's text (kNullText for null) of a raw value whose text is `raw_text`.
  TextId text(RecordStore& store, const Value& raw, TextId raw_text) {
    // Values such as integers have no raw text to serve as a cache key, so they are forced on
    // every call and `raw_text` is ignored.
    if (!raw.is_string() && !raw.is_null()) return text_of_value(store, force(raw));
    TextId* slot = &null_;
    if (raw.is_string()) {
      std::vector<TextId>& forced = by_raw_ != nullptr ? *by_raw_ : own_;
      // The raw text's id is the index into the cache. Raw text 7 on an empty cache grows it to 8
      // slots, all kUnforced, and then uses slot 7.
      if (forced.size() <= raw_text) forced.resize(static_cast<std::size_t>(raw_text) + 1, kUnforced);
      slot = &forced[raw_text];
    }
    // If forcing throws, the slot stays kUnforced, so the same bad value throws again the next
    // time instead of yielding a stale result.
    if (*slot == kUnforced) *slot = text_of_value(store, force(raw));
    return *slot;
  }
  // Interns the raw text itself, for callers that don't need its id. A dependency read needs the
  // id and calls raw_text first.
  TextId text(RecordStore& store, const Value& raw) {
    return text(store, raw, raw.is_string() ? raw_text(store, raw.as_string()) : kNullText);
  }

  // Needed when the store changes, since the cached ids mean nothing in another store. Forcers
  // that share a vector clear it repeatedly, which does no harm.
  void reset() {
    (by_raw_ != nullptr ? *by_raw_ : own_).clear();
    null_ = kUnforced;
    last_raw_ = kUnforced;
  }

 private:
  // A force function may return something other than a string; its text form is interned then, so
  // that a record holds text ids throughout.
  static TextId text_of_value(RecordStore& store, const Value& value) {
    if (value.is_null()) return kNullText;
    if (value.is_string()) return store.intern(value.as_string());
    return store.intern(kelm::types::to_text(value));
  }

  ForceFunction force_ = nullptr;
  Value start_;
  bool required_ = false;
  std::vector<TextId> own_;
  // Shared with the other fields of the same force function; none: `own_`.
  std::vector<TextId>* by_raw_ = nullptr;
  // Kept per field even when the other results are shared: what a null becomes depends on the
  // field's own start value and on whether it is required, not on the force function alone.
  TextId null_ = kUnforced;
  TextId last_raw_ = kUnforced;
};

// Lets ColumnPositions::at return a reference for a column that the row lacks.
const Value kNull;

// Positions of named columns in a query's rows (the rows of one query share their columns).
class ColumnPositions {
 public:
  // Only views are kept, so the characters of the names must outlive this object. Callers pass
  // literals or the field names of a registered class.
  explicit ColumnPositions(std::vector<std::string_view> names) : names_(std::move(names)) {}
  // The row's value of each name, null where the row lacks the column.
  const Value& at(const Map& row, std::size_t name) {
    const int at = position(row, name);
    return at < 0 ? kNull : row.entries()[static_cast<std::size_t>(at)].second;
  }
  // The column's position, -1 where the row lacks it.
  int position(const Map& row, std::size_t name) {
    // A changed column count is the sign of a different row layout. One object must therefore
    // serve a single query, because rows of equal width but another column order would be read at
    // the old positions.
    if (row.size() != width_) locate(row);
    return positions_[name];
  }

 private:
  void locate(const Map& row) {
    width_ = row.size();
    // Names not found keep -1. Should a row carry a column name twice, the later position wins.
    positions_.assign(names_.size(), -1);
    for (std::size_t i = 0; i < row.entries().size(); ++i) {
      for (std::size_t n = 0; n < names_.size(); ++n) {
        if (row.entries()[i].first == names_[n]) positions_[n] = static_cast<int>(i);
      }
    }
  }

  std::vector<std::string_view> names_;
  std::vector<int> positions_;
  // No row has this width, so the first row triggers locate, even one without columns.
  std::size_t width_ = SIZE_MAX;
};

// What the engine reads of products and of products on depots (the class comes with every
// read): the other columns, long texts among them, are never looked at.
const std::vector<std::string> kProductColumns{"id",           "productVersion", "packageVersion", "priority",
                                               "setupScript",  "updateScript",   "alwaysScript",   "onceScript",
                                               "customScript", "uninstallScript"};
const std::vector<std::string> kOnDepotColumns{"productId", "productVersion", "packageVersion", "depotId",
                                               "productType"};

}  // namespace

// An empty list restricts nothing and gives false. The bulk read of dependencies relies on this
// answer to decide whether it may read the table without a condition.
bool entries_restrict(const acl::AceList& entries) {
  for (const acl::RPCACE& entry : entries) {
    if (entry.type == acl::AceType::self || !entry.allowed_attributes.empty() || !entry.denied_attributes.empty()) {
      return true;
    }
  }
  return false;
}

const rpc::ObjectTypeDescriptor& product_family() { return built_once<&rpc::product_type>(); }
const rpc::ObjectTypeDescriptor& product_on_depot_family() { return built_once<&rpc::product_on_depot_type>(); }
const rpc::ObjectTypeDescriptor& dependency_family() { return built_once<&rpc::product_dependency_type>(); }
const rpc::ObjectTypeDescriptor& product_on_client_family() { return built_once<&rpc::product_on_client_type>(); }

// The forcers of the fields the engine takes, with their caches for one store.
struct BackendReads::Converters {
  // The class references stand before the forcers because members are initialized in declaration
  // order and the forcers read the classes in their constructors.
  const ObjectClass& product_class = kelm::objects::get_object_type("Product");
  const ObjectClass& on_depot_class = kelm::objects::get_object_type("ProductOnDepot");
  const ObjectClass& dependency_class = kelm::objects::get_object_type("ProductDependency");
  RecordStore* store = nullptr;

  FieldForcer product_id{product_class, "id"};
  FieldForcer product_version{product_class, "productVersion"};
  FieldForcer package_version{product_class, "packageVersion"};
  FieldForcer priority{product_class, "priority"};
  // The order fixes the bits of a record's `scripts`: the forcer at index i sets bit i, so
  // setupScript is 1, alwaysScript 4 and uninstallScript 32. It must also match the script columns
  // named in read_products.
  std::array<FieldForcer, std::size(kScriptActions)> scripts{
      FieldForcer{product_class, "setupScript"}, FieldForcer{product_class, "updateScript"},
      FieldForcer{product_class, "alwaysScript"}, FieldForcer{product_class, "onceScript"},
      FieldForcer{product_class, "customScript"}, FieldForcer{product_class, "uninstallScript"}};
  // Raw type text to the class name the object would get.
  std::unordered_map<TextId, TextId> product_types;

  FieldForcer on_depot_product{on_depot_class, "productId"};
  FieldForcer on_depot_product_version{on_depot_class, "productVersion"};
  FieldForcer on_depot_package_version{on_depot_class, "packageVersion"};
  FieldForcer on_depot_depot{on_depot_class, "depotId"};
  FieldForcer on_depot_type{on_depot_class, "productType"};

  // By column, in the order of ProductDependency's fields.
  std::array<FieldForcer, 10> dependency{
      FieldForcer{dependency_class, "productId"},          FieldForcer{dependency_class, "productVersion"},
      FieldForcer{dependency_class, "packageVersion"},     FieldForcer{dependency_class, "productAction"},
      FieldForcer{dependency_class, "requiredProductId"},  FieldForcer{dependency_class, "requiredProductVersion"},
      FieldForcer{dependency_class, "requiredPackageVersion"}, FieldForcer{dependency_class, "requiredAction"},
      FieldForcer{dependency_class, "requiredInstallationStatus"}, FieldForcer{dependency_class, "requirementType"}};

  // The forcers point at the vectors in this map. An unordered_map keeps its elements in place
  // when it grows, so those pointers survive later insertions.
  ForcedTexts forced;

  // Forcers without a force function keep their own cache. The others share one per function, so a
  // version text forced for a product is found again for a dependency if both fields use the same
  // function.
  Converters() {
    for_each([&](FieldForcer& forcer) {
      if (forcer.force_function() != nullptr) forcer.share(forced[forcer.force_function()]);
    });
  }
  template <typename Function>
  void for_each(Function&& function) {
    // A forcer added to this struct must be reached from here, or it would neither share its cache
    // nor be reset for a new store.
    for (FieldForcer* forcer : {&product_id, &product_version, &package_version, &priority, &on_depot_product,
                                &on_depot_product_version, &on_depot_package_version, &on_depot_depot, &on_depot_type}) {
      function(*forcer);
    }
    for (FieldForcer& forcer : scripts) function(forcer);
    for (FieldForcer& forcer : dependency) function(forcer);
  }
  // The caches hold texts of one store.
  void use(RecordStore& given) {
    // Reads into the same store keep the caches, so texts forced by one read serve the next.
    if (store == &given) return;
    store = &given;
    for_each([](FieldForcer& forcer) { forcer.reset(); });
    product_types.clear();
  }
};

// Building the converters looks up every field the reads take, so a class without one of them
// fails here and not in the middle of a read. The backend and the context are held by reference
// and must outlive this object.
BackendReads::BackendReads(rpc::BackendProtocol& backend, const acl::CallContext& context)
    : backend_(backend), context_(context), converters_(std::make_unique<Converters>()) {}

// Defined here because the unique_ptr needs the complete type Converters to delete it.
BackendReads::~BackendReads() = default;

const acl::AceList& BackendReads::ace(FamilyRead& family) {
  // Both the row read and the object read get their entries from here, so falling back from one to
  // the other does not change what the caller may see.
  if (!family.ace) family.ace = backend_.get_ace(context_, family.type.method("getObjects"));
  return *family.ace;
}

bool BackendReads::read_rows(FamilyRead& family, const std::vector<std::string>* attributes, const Map& filter,
                             const std::function<void(const Map&)>& on_row) {
  const rpc::ObjectTypeDescriptor& type = family.type;
  // Fetched before the checks that may answer false, so a permission error is raised at the same
  // point whichever way the family is read.
  const acl::AceList& entries = ace(family);
  // A family with its own read function, filter attributes or aggregates needs more than a select
  // of its table.
  if (type.read_objects || !type.filter_attributes.empty() || !type.aggregates.empty()) return false;
  mysql::MySQLConnection& mysql = backend_.mysql();
  if (!mysql.connected()) throw std::runtime_error("Not connected to MySQL server");
  mysql::query::SelectOptions options;
  options.ace = entries;
  if (attributes != nullptr) options.attributes = *attributes;
  options.filter = &filter;
  // Holding the shared pointer keeps the table map alive while the query is built from it.
  const std::shared_ptr<const mysql::TableMap> tables = mysql.tables();
  const mysql::query::SelectQuery query =
      mysql::query::select_query(*tables, type.table, kelm::objects::get_object_type(type.base_class),
                                 mysql::query::ReturnType::object, options);
  // Checked on the finished parameters and before the query runs: a list of 30000 values still
  // passes, one of 30001 sends the caller to read_objects. Answering false after some rows had
  // been delivered would store them twice.
  for (const auto& [name, value] : query.params) {
    if (value.is_list() && value.as_list().size() > kLongestRowFilter) return false;
  }
  auto scope = mysql.session();
  // The callback runs while the session is in use, and an exception thrown by it, such as a failed
  // force, ends the read.
  scope->query_each(query.sql, query.params, on_row);
  scope.close();
  return true;
}

ObjectList BackendReads::read_objects(FamilyRead& family, const Map& filter) {
  return rpc::read_family_objects(backend_, family.type, ace(family), std::nullopt, filter);
}

void BackendReads::read_products(RecordStore& store, const Map& filter) {
  Converters& c = *converters_;
  c.use(store);
  // The callback addresses the columns by their place in this list: 3 is the priority, 4 the type,
  // and the scripts start at 5.
  ColumnPositions columns({"id", "productVersion", "packageVersion", "priority", "type", "setupScript", "updateScript",
                           "alwaysScript", "onceScript", "customScript", "uninstallScript"});
  const bool read = read_rows(products_, &kProductColumns, filter, [&](const Map& row) {
    ProductRecord record{.id = store.product_index(or_empty(c.product_id.text(store, columns.at(row, 0)))),
                         .product_version = or_empty(c.product_version.text(store, columns.at(row, 1))),
                         .package_version = or_empty(c.package_version.text(store, columns.at(row, 2)))};
    const Value priority = c.priority.force(columns.at(row, 3));
    // Any priority that is not an integer after forcing leaves the record's default.
    if (priority.is_int()) record.priority = priority.as_int();
    // The class the row's type names, as the object reads take it.
    const Value& type = columns.at(row, 4);
    // Types that are not strings share the key kNullText, so they are resolved once as well.
    const TextId raw_type = type.is_string() ? store.intern(type.as_string()) : kNullText;
    auto [known, added] = c.product_types.try_emplace(raw_type, kEmptyText);
    if (added) {
      // A type text that names no known class falls back to the name of the product class.
      const ObjectClass* named = type.is_string() ? kelm::objects::find_object_type(type.as_string()) : nullptr;
      known->second = store.intern(named != nullptr ? named->name() : c.product_class.name());
    }
    record.type = known->second;
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      // NULL and empty text both mean no script. A row with just a setup and an uninstall script
      // gets 1 | 32 = 33; the script text itself does not go into the record.
      if (or_empty(c.scripts[i].text(store, columns.at(row, 5 + i))) != kEmptyText) {
        record.scripts |= static_cast<std::uint8_t>(1u << i);
      }
    }
    store.products.push_back(record);
  });
  if (read) return;
  for (const auto& product : read_objects(products_, filter)) store.add_product(*product);
}

void BackendReads::read_products_on_depots(RecordStore& store, const Map& filter) {
  Converters& c = *converters_;
  c.use(store);
  ColumnPositions columns({"productId", "productVersion", "packageVersion", "depotId", "productType"});
  const bool read = read_rows(products_on_depots_, &kOnDepotColumns, filter, [&](const Map& row) {
    // The type is the one field stored without or_empty, so a missing product type stays
    // distinguishable from an empty one.
    store.on_depots.push_back(
        {.product = store.product_index(or_empty(c.on_depot_product.text(store, columns.at(row, 0)))),
         .depot = store.host_index(or_empty(c.on_depot_depot.text(store, columns.at(row, 3)))),
         .product_version = or_empty(c.on_depot_product_version.text(store, columns.at(row, 1))),
         .package_version = or_empty(c.on_depot_package_version.text(store, columns.at(row, 2))),
         .product_type = c.on_depot_type.text(store, columns.at(row, 4))});
  });
  if (read) return;
  for (const auto& record : read_objects(products_on_depots_, filter)) store.add_on_depot(*record);
}

// With `products`, a row is kept when the slot of its product number is set; null keeps every row
// the filter lets through. The fallback at the end applies the same test to objects.
void BackendReads::read_dependencies(RecordStore& store, const Map& filter, const std::vector<bool>* products) {
  Converters& c = *converters_;
  c.use(store);
  std::vector<std::string_view> names;
  // Column positions follow the class's field order, which the `dependency` forcers repeat. Index
  // 0 is therefore productId and index 9 requirementType in both.
  for (const ObjectClass::Field& field : c.dependency_class.fields()) names.push_back(field.name);
  ColumnPositions columns(names);
  std::vector<TextId> raw;
  bool first = true;
  const bool read = read_rows(dependencies_, nullptr, filter, [&](const Map& row) {
    if (first) {
      // The object of a dependency is built, when asked for, from the row as read.
      std::vector<std::string> row_columns;
      // Recorded in row order, the same order in which `raw` holds each row's texts, so a name and
      // its text meet by position.
      for (const auto& [name, value] : row) row_columns.push_back(name);
      store.set_dependency_columns(std::move(row_columns));
      first = false;
    }
    if (products != nullptr) {
      // Rows of products not asked for are passed over before their other fields are forced, so
      // that a bad row elsewhere in the table does not fail this call. A product id that cannot be
      // forced names no asked product.
      const int at = columns.position(row, 0);
      ProductIndex product = 0;
      try {
        product = store.product_index(
            or_empty(at < 0 ? kNullText : c.dependency[0].text(store, row.entries()[static_cast<std::size_t>(at)].second)));
      } catch (const std::invalid_argument&) {  // ValueError, TypeError
        // Other exceptions still end the read.
        return;
      }
      // Looking up the row's id may give a product a new number beyond the asked ones. With 3
      // slots in `products`, a row numbered 5 is passed over by the size test, before the vector
      // is indexed.
      if (product >= products->size() || !(*products)[product]) return;
    }
    // The row's texts, those of the fields through their forcers (which keep the last one).
    raw.assign(row.size(), kUnforced);
    std::array<TextId, 10> fields;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      const int at = columns.position(row, index);
      if (at < 0) {
        // A missing column is treated like NULL: an optional field takes its start value, a
        // required one goes through its force function.
        fields[index] = c.dependency[index].text(store, kNull, kNullText);
        continue;
      }
      const auto position = static_cast<std::size_t>(at);
      const Value& value = row.entries()[position].second;
      // The unforced text is kept beside the forced one, because the object built later starts
      // from the row as read.
      raw[position] = value.is_string() ? c.dependency[index].raw_text(store, value.as_string()) : kNullText;
      fields[index] = c.dependency[index].text(store, value, raw[position]);
    }
    for (std::size_t position = 0; position < raw.size(); ++position) {
      // Fills in the columns that belong to none of the ten fields. Those handled above hold a
      // text id or kNullText, never the marker.
      if (raw[position] != kUnforced) continue;
      const Value& value = row.entries()[position].second;
      raw[position] = value.is_string() ? store.intern(value.as_string()) : kNullText;
    }
    auto field = [&](std::size_t index) { return fields[index]; };
    const ProductIndex product = store.product_index(or_empty(field(0)));
    const TextId type = field(9);
    const std::string& type_text = store.text(type);
    // The status is passed on with null intact, unlike the versions and actions. A requirement
    // type other than "before" or "after", null included, becomes kUnordered.
    store.add_dependency({.product = product,
                          .product_version = or_empty(field(1)),
                          .package_version = or_empty(field(2)),
                          .product_action = or_empty(field(3)),
                          .required = store.product_index(or_empty(field(4))),
                          .required_product_version = or_empty(field(5)),
                          .required_package_version = or_empty(field(6)),
                          .required_action = or_empty(field(7)),
                          .required_status = field(8),
                          .type = type_text == "before" ? kBefore : (type_text == "after" ? kAfter : kUnordered)},
                         raw);
  });
  if (read) return;
  for (const auto& dependency : read_objects(dependencies_, filter)) {
    if (products != nullptr) {
      // A product id that is not a string is looked up as empty text, so the object is kept only
      // if that product was asked for.
      const ProductIndex product = store.product_index(dependency->get("productId").is_string()
                                                           ? dependency->get("productId").as_string()
                                                           : std::string());
      if (product >= products->size() || !(*products)[product]) continue;
    }
    store.add_dependency(dependency);
  }
}

// Clients without a usable entry are left out of the result, so it can be shorter than
// `client_ids`. An answer that is not a list gives an empty result.
std::vector<ClientDepot> BackendReads::client_depots(const StringList& client_ids) {
  const Value entries = kelm::objects::to_value(backend_.registry().call(
      context_, "configState_getClientToDepotserver", {}, Map{{"clientIds", text_list(client_ids)}}));
  std::vector<ClientDepot> depots;
  if (!entries.is_list()) return depots;
  for (const Value& entry : entries.as_list()) {
    if (!entry.is_map()) continue;
    const Value* client = entry.as_map().find("clientId");
    const Value* depot = entry.as_map().find("depotId");
    if (client == nullptr || depot == nullptr || !client->is_string() || !depot->is_string()) continue;
    depots.push_back({client->as_string(), depot->as_string()});
  }
  return depots;
}

void BackendReads::products(RecordStore& store, const StringList& ids) {
  read_products(store, Map{{"id", text_list(ids)}});
}

void BackendReads::product(RecordStore& store, const std::string& id, const std::string& product_version,
                           const std::string& package_version) {
  read_products(store, Map{{"id", id}, {"productVersion", product_version}, {"packageVersion", package_version}});
}

void BackendReads::products_on_depots(RecordStore& store, const StringList& product_ids, const StringList& depot_ids) {
  read_products_on_depots(store, Map{{"productId", text_list(product_ids)}, {"depotId", text_list(depot_ids)}});
}

void BackendReads::product_on_depot(RecordStore& store, const std::string& product_id, const std::string& depot_id) {
  read_products_on_depots(store, Map{{"productId", product_id}, {"depotId", depot_id}});
}

void BackendReads::dependencies(RecordStore& store, const StringList& product_ids) {
  // Entries that restrict rows or attributes keep the condition, with its checks.
  if (!all_dependencies_ || entries_restrict(ace(dependencies_))) {
    read_dependencies(store, Map{{"productId", text_list(product_ids)}});
    return;
  }
  std::vector<bool> asked;
  for (const std::string& id : product_ids) {
    // Numbers the asked ids in the store that will also number the rows, so both sides compare by
    // index. For ids numbered 4 and 1, the vector grows to 5 slots and sets slots 4 and 1; a
    // repeated id sets its slot again.
    const ProductIndex product = store.product_index(id);
    if (asked.size() <= product) asked.resize(static_cast<std::size_t>(product) + 1);
    asked[product] = true;
  }
  // The empty filter selects the whole table. With no ids asked for, `asked` is empty and every
  // row is passed over.
  read_dependencies(store, Map{}, &asked);
}

void BackendReads::dependencies(RecordStore& store, const std::string& product_id, const std::string& product_version,
                                const std::string& package_version) {
  read_dependencies(store,
                    Map{{"productId", product_id}, {"productVersion", product_version}, {"packageVersion", package_version}});
}

// Returns objects instead of filling a store, and so uses neither the converters nor read_rows.
ObjectList BackendReads::product_on_client(const std::string& product_id, const std::string& client_id) {
  return read_objects(products_on_clients_, Map{{"productId", product_id}, {"clientId", client_id}});
}

}  // namespace vozarerid::backend::ordering
