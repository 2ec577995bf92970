/*
 * Answers the engine's questions about products, depots, dependencies and client records from a
 * cache, and reads only what the cache can't answer. The records lie in the store; the entry of
 * each product keeps indexes into it by version and by depot. load fills the entries in bulk and
 * marks what it has covered, and the single lookups then read only outside that range. Misses are
 * remembered as well, as kNone, an empty list or a null object, so that the same question isn't
 * read twice.
 */
#include "server/backend/ordering/lookups.hpp"

#include <fmt/format.h>

#include <array>

#include "common/objects/object_registry.hpp"

#include "server/backend/ordering/errors.hpp"

namespace vozarerid::backend::ordering {

namespace {

std::uint64_t client_key(HostIndex client, ProductIndex product) {
  // The client takes the upper 32 bits and the product the lower, so no two pairs share a key:
  // client 2 and product 5 give 8589934597.
  return (static_cast<std::uint64_t>(client) << 32) | product;
}

// The order has to follow RecordField, whose values index this list. The assertion below compares
// only the counts, so two swapped names would still compile and give the wrong field.
constexpr std::string_view kRecordFieldNames[] = {"productId",          "productType",    "clientId",      "actionRequest",
                                                  "installationStatus", "productVersion", "packageVersion"};
static_assert(std::size(kRecordFieldNames) == static_cast<std::size_t>(RecordField::kCount));

struct RecordFields {
  const kelm::objects::ObjectClass* cls = &kelm::objects::get_object_type("ProductOnClient");
  std::array<std::size_t, std::size(kRecordFieldNames)> positions{};
  RecordFields() {
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = cls->field_index(kRecordFieldNames[i]).value();
  }
};

}  // namespace

const std::string& record_text(const BaseObject& record, RecordField field) {
  static const RecordFields fields;
  static const std::string empty;
  const auto index = static_cast<std::size_t>(field);
  // Positions hold only for the class they were looked up in, hence the comparison by address; a
  // record of another class is read by field name, which gives the same value more slowly.
  const kelm::types::Value& value = &record.objectClass() == fields.cls ? record.value(fields.positions[index])
                                                                        : record.get(kRecordFieldNames[index]);
  return value.is_string() ? value.as_string() : empty;
}

OrderingLookups::OrderingLookups(RecordReads& reads, RecordStore& store, bool known) : reads_(reads), store_(store) {
  // With `known` the store already holds records, and they are entered from index 0 without a
  // read. No loaded flag is set here, so whatever these records don't cover can still be read
  // later.
  if (!known) return;
  remember_products(0);
  remember_on_depots(0);
}

OrderingLookups::Versioned* OrderingLookups::find_version(std::vector<Versioned>& entries, TextId product_version,
                                                          TextId package_version) {
  // A plain scan over the versions of one product. The pointer leads into the vector, so it must
  // not be used after another entry is added.
  for (auto& entry : entries) {
    if (entry.product_version == product_version && entry.package_version == package_version) return &entry;
  }
  return nullptr;
}

OrderingLookups::OnDepot& OrderingLookups::on_depot_entry(ProductEntry& entry, HostIndex depot) {
  for (auto& on_depot : entry.on_depots) {
    if (on_depot.depot == depot) return on_depot;
  }
  // Adds an entry on the first mention of a depot, which can move the others: a reference from an
  // earlier call for the same product is then dead.
  return entry.on_depots.emplace_back(OnDepot{.depot = depot});
}

void OrderingLookups::remember_products(std::size_t first) {
  for (std::size_t i = first; i < store_.products.size(); ++i) {
    const ProductRecord& product = store_.products[i];
    ProductEntry& product_entry = entry(product.id);
    // The first record of a version wins; later duplicates stay in the store but are not reachable
    // through the entry.
    if (find_version(product_entry.versions, product.product_version, product.package_version) == nullptr) {
      product_entry.versions.push_back({product.product_version, product.package_version, static_cast<std::uint32_t>(i)});
    }
  }
}

void OrderingLookups::remember_on_depots(std::size_t first) {
  for (std::size_t i = first; i < store_.on_depots.size(); ++i) {
    const OnDepotRecord& record = store_.on_depots[i];
    OnDepot& on_depot = on_depot_entry(entry(record.product), record.depot);
    // The first answer for a product and depot stays, even if a later read brings another record.
    if (on_depot.cached) continue;
    on_depot.cached = true;
    on_depot.record = static_cast<std::uint32_t>(i);
  }
}

bool OrderingLookups::known_on_depots(ProductIndex product, const std::vector<HostIndex>& depots) {
  // With no depots there is nothing to prove a product known by, so load reads its versions.
  if (depots.empty()) return false;
  for (HostIndex depot : depots) {
    ProductEntry& product_entry = entry(product);
    const OnDepot& on_depot = on_depot_entry(product_entry, depot);
    // Known means both halves are there: the record on the depot and the product record of exactly
    // that version. If either is missing for one depot, the product is read again for all of them.
    if (!on_depot.cached || on_depot.record == kNone) return false;
    const OnDepotRecord& record = store_.on_depots[on_depot.record];
    const auto* version = find_version(product_entry.versions, record.product_version, record.package_version);
    if (version == nullptr || version->value == kNone) return false;
  }
  return true;
}

// Dependencies come first because they name further products to fetch. This goes one level deep:
// products and depot records of required products are loaded, but not the dependencies of those
// products.
void OrderingLookups::load(const StringList& product_ids, const StringList& depot_ids) {
  if (product_ids.empty()) return;
  std::vector<ProductIndex> ids;
  ids.reserve(product_ids.size());
  std::vector<bool> seen;
  auto mark = [&](ProductIndex product) {
    // Product numbers are given while records are read, so the list grows to the current count
    // when a new number turns up.
    if (seen.size() <= product) seen.resize(store_.product_count());
    const bool fresh = !seen[product];
    seen[product] = true;
    return fresh;
  };
  // The given ids all stay, repetitions included; a required product is added once.
  for (const std::string& id : product_ids) {
    const ProductIndex product = product_index(id);
    mark(product);
    ids.push_back(product);
  }
  // The reads append to the store, so the size before a read marks where its records begin.
  const std::size_t first_dependency = store_.dependencies.size();
  reads_.dependencies(store_, product_ids);
  for (std::size_t i = first_dependency; i < store_.dependencies.size(); ++i) {
    const DependencyRecord& dependency = store_.dependencies[i];
    ProductEntry& product_entry = entry(dependency.product);
    auto* list = find_version(product_entry.dependencies, dependency.product_version, dependency.package_version);
    if (list == nullptr) {
      product_entry.dependencies.push_back({dependency.product_version, dependency.package_version,
                                            static_cast<std::uint32_t>(dependency_lists_.size())});
      dependency_lists_.emplace_back();
      list = &product_entry.dependencies.back();
    }
    dependency_lists_[list->value].push_back(static_cast<std::uint32_t>(i));
    // Asked for 'a' that requires 'b' under two actions, `ids` becomes a, b: the second mention
    // finds 'b' marked.
    if (mark(dependency.required)) ids.push_back(dependency.required);
  }
  // Set for products without a single dependency too, so that dependencies() can answer with an
  // empty list and no read.
  for (const std::string& id : product_ids) entry(product_index(id)).dependencies_loaded = true;

  std::vector<HostIndex> depots;
  depots.reserve(depot_ids.size());
  for (const std::string& depot : depot_ids) depots.push_back(host_index(depot));
  StringList unknown;
  for (ProductIndex product : ids) {
    if (!known_on_depots(product, depots)) unknown.push_back(product_id(product));
  }
  if (unknown.empty()) return;

  const std::size_t first_product = store_.products.size();
  reads_.products(store_, unknown);
  remember_products(first_product);
  // From here on a version that has no entry counts as not existing, and product() throws without
  // asking the reads.
  for (const std::string& id : unknown) entry(product_index(id)).versions_loaded = true;

  if (depot_ids.empty()) return;
  const std::size_t first_on_depot = store_.on_depots.size();
  reads_.products_on_depots(store_, unknown, depot_ids);
  remember_on_depots(first_on_depot);
  for (const std::string& id : unknown) {
    ProductEntry& product_entry = entry(product_index(id));
    // Marks each pair, found or not. A pair without a record then leads product_on_depot straight
    // to its error.
    for (HostIndex depot : depots) on_depot_entry(product_entry, depot).loaded = true;
  }
}

const ProductRecord& OrderingLookups::product(ProductIndex product, TextId product_version, TextId package_version) {
  ProductEntry* product_entry = &entry(product);
  auto* version = find_version(product_entry->versions, product_version, package_version);
  if (version == nullptr) {
    std::uint32_t found = kNone;
    if (!product_entry->versions_loaded) {
      const std::size_t first = store_.products.size();
      reads_.product(store_, product_id(product), store_.text(product_version), store_.text(package_version));
      if (store_.products.size() > first) found = static_cast<std::uint32_t>(first);
      // The read may have numbered products: the entry may have moved.
      product_entry = &entry(product);
    }
    // A failed search is entered with kNone as well, so the next request for this version throws
    // without a read.
    version = &product_entry->versions.emplace_back(Versioned{product_version, package_version, found});
  }
  if (version->value == kNone) {
    throw KelmProductNotAvailableError(fmt::format("Product '{}' (version: {}-{}) not found", product_id(product),
                                                   store_.text(product_version), store_.text(package_version)));
  }
  return store_.products[version->value];
}

const OnDepotRecord& OrderingLookups::product_on_depot(HostIndex depot, ProductIndex product,
                                                       AskedVersion product_version, AskedVersion package_version) {
  // One record is kept per product and depot, whatever version was asked for. The version is
  // compared on each call, so a mismatch for one request leaves the record usable for the next.
  OnDepot* on_depot = &on_depot_entry(entry(product), depot);
  if (!on_depot->cached) {
    std::uint32_t found = kNone;
    if (!on_depot->loaded) {
      const std::size_t first = store_.on_depots.size();
      reads_.product_on_depot(store_, product_id(product), host_id(depot));
      if (store_.on_depots.size() > first) found = static_cast<std::uint32_t>(first);
      // Fetched again because the read may have numbered products or hosts and moved the entry.
      on_depot = &on_depot_entry(entry(product), depot);
    }
    on_depot->cached = true;
    on_depot->record = found;
  }
  const OnDepotRecord* record = on_depot->record == kNone ? nullptr : &store_.on_depots[on_depot->record];
  // An unset version accepts whatever the depot has. If the record is 1.0-1, asking for 1.0 alone
  // succeeds, while asking for 2.0 alone throws with "(version: 2.0-None)".
  if (record == nullptr || (product_version && record->product_version != *product_version) ||
      (package_version && record->package_version != *package_version)) {
    auto asked = [&](AskedVersion version) { return version ? store_.text(*version) : std::string("None"); };
    throw KelmProductNotAvailableOnDepotError(fmt::format("Product '{}' (version: {}-{}) not found on depot {}",
                                                          product_id(product), asked(product_version),
                                                          asked(package_version), host_id(depot)));
  }
  return *record;
}

const std::vector<std::uint32_t>& OrderingLookups::dependencies(ProductIndex product, TextId product_version,
                                                                 TextId package_version) {
  if (const auto* list = find_version(entry(product).dependencies, product_version, package_version)) {
    return dependency_lists_[list->value];
  }
  std::vector<std::uint32_t> read;
  // Once the bulk load has covered the product, a version without a list has no dependencies, and
  // the empty list is entered as the answer.
  if (!entry(product).dependencies_loaded) {
    const std::size_t first = store_.dependencies.size();
    reads_.dependencies(store_, product_id(product), store_.text(product_version), store_.text(package_version));
    for (std::size_t i = first; i < store_.dependencies.size(); ++i) read.push_back(static_cast<std::uint32_t>(i));
  }
  // The index is the size before the list is appended, so this has to come before the emplace_back
  // below.
  entry(product).dependencies.push_back(
      {product_version, package_version, static_cast<std::uint32_t>(dependency_lists_.size())});
  return dependency_lists_.emplace_back(std::move(read));
}

ObjectPtr OrderingLookups::stored_product_on_client(ProductIndex product, HostIndex client) {
  const auto [it, added] = products_on_clients_.try_emplace(client_key(client, product));
  // A null object is kept like a found one, so a client without a record for the product is asked
  // about once.
  if (added) {
    const ObjectList read = reads_.product_on_client(product_id(product), host_id(client));
    it->second = read.empty() ? nullptr : read.front();
  }
  return it->second;
}

}  // namespace vozarerid::backend::ordering
