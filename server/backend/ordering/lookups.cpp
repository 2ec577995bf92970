#include "server/backend/ordering/lookups.hpp"

#include <fmt/format.h>

#include "common/types/value.hpp"
#include "server/backend/ordering/errors.hpp"

namespace vozarerid::backend::ordering {

namespace {

// How a version that was not asked for reads in a message.
std::string asked(const std::optional<std::string>& version) { return version ? *version : "None"; }

std::uint64_t client_key(HostIndex client, ProductIndex product) {
  return (static_cast<std::uint64_t>(client) << 32) | product;
}

}  // namespace

ProductIndex OrderingLookups::product_index(const std::string& id) {
  const auto [it, added] = product_numbers_.try_emplace(id, static_cast<ProductIndex>(products_.size()));
  if (added) products_.push_back(ProductEntry{.id = id});
  return it->second;
}

HostIndex OrderingLookups::host_index(const std::string& id) {
  const auto [it, added] = host_numbers_.try_emplace(id, static_cast<HostIndex>(host_ids_.size()));
  if (added) host_ids_.push_back(&it->first);
  return it->second;
}

template <typename T>
OrderingLookups::Versioned<T>* OrderingLookups::find_version(std::vector<Versioned<T>>& entries,
                                                             const std::string& product_version,
                                                             const std::string& package_version) {
  for (auto& entry : entries) {
    if (entry.product_version == product_version && entry.package_version == package_version) return &entry;
  }
  return nullptr;
}

OrderingLookups::OnDepot& OrderingLookups::on_depot_entry(ProductEntry& entry, HostIndex depot) {
  for (auto& on_depot : entry.on_depots) {
    if (on_depot.depot == depot) return on_depot;
  }
  return entry.on_depots.emplace_back(OnDepot{.depot = depot});
}

void OrderingLookups::remember_product(const ObjectPtr& product) {
  ProductEntry& entry = products_[product_index(text_of(*product, "id"))];
  const std::string& product_version = text_of(*product, "productVersion");
  const std::string& package_version = text_of(*product, "packageVersion");
  if (find_version(entry.versions, product_version, package_version) == nullptr) {
    entry.versions.push_back({product_version, package_version, product});
  }
}

void OrderingLookups::remember_on_depot(const ObjectPtr& record) {
  const HostIndex depot = host_index(text_of(*record, "depotId"));
  OnDepot& on_depot = on_depot_entry(products_[product_index(text_of(*record, "productId"))], depot);
  if (on_depot.cached) return;
  on_depot.cached = true;
  on_depot.record = record;
}

void OrderingLookups::add_known(const ObjectList& products, const ObjectList& products_on_depots) {
  for (const auto& product : products) remember_product(product);
  for (const auto& record : products_on_depots) remember_on_depot(record);
}

bool OrderingLookups::known_on_depots(ProductIndex product, const std::vector<HostIndex>& depots) {
  if (depots.empty()) return false;
  for (HostIndex depot : depots) {
    ProductEntry& entry = products_[product];
    const OnDepot& on_depot = on_depot_entry(entry, depot);
    if (!on_depot.cached || !on_depot.record) return false;
    const auto* version = find_version(entry.versions, text_of(*on_depot.record, "productVersion"),
                                       text_of(*on_depot.record, "packageVersion"));
    if (version == nullptr || !version->value) return false;
  }
  return true;
}

void OrderingLookups::load(const StringList& product_ids, const StringList& depot_ids) {
  if (product_ids.empty()) return;
  std::vector<ProductIndex> ids;
  ids.reserve(product_ids.size());
  std::vector<bool> seen;
  auto note = [&](const std::string& id) {
    const ProductIndex product = product_index(id);
    if (seen.size() <= product) seen.resize(products_.size());
    if (seen[product]) return;
    seen[product] = true;
    ids.push_back(product);
  };
  // The given ids all stay, repetitions included; a required product is added once.
  for (const std::string& id : product_ids) {
    const ProductIndex product = product_index(id);
    if (seen.size() <= product) seen.resize(products_.size());
    seen[product] = true;
    ids.push_back(product);
  }
  for (const auto& dependency : reads_.dependencies(product_ids)) {
    ProductEntry& entry = products_[product_index(text_of(*dependency, "productId"))];
    const std::string& product_version = text_of(*dependency, "productVersion");
    const std::string& package_version = text_of(*dependency, "packageVersion");
    auto* list = find_version(entry.dependencies, product_version, package_version);
    if (list == nullptr) {
      entry.dependencies.push_back({product_version, package_version, dependency_lists_.size()});
      dependency_lists_.emplace_back();
      list = &entry.dependencies.back();
    }
    dependency_lists_[list->value].push_back(dependency);
    note(text_of(*dependency, "requiredProductId"));
  }
  for (const std::string& id : product_ids) products_[product_index(id)].dependencies_loaded = true;

  std::vector<HostIndex> depots;
  depots.reserve(depot_ids.size());
  for (const std::string& depot : depot_ids) depots.push_back(host_index(depot));
  StringList unknown;
  for (ProductIndex product : ids) {
    if (!known_on_depots(product, depots)) unknown.push_back(products_[product].id);
  }
  if (unknown.empty()) return;

  for (const auto& product : reads_.products(unknown)) remember_product(product);
  for (const std::string& id : unknown) products_[product_index(id)].versions_loaded = true;

  if (depot_ids.empty()) return;
  for (const auto& record : reads_.products_on_depots(unknown, depot_ids)) remember_on_depot(record);
  for (const std::string& id : unknown) {
    ProductEntry& entry = products_[product_index(id)];
    for (HostIndex depot : depots) on_depot_entry(entry, depot).loaded = true;
  }
}

const BaseObject& OrderingLookups::product(ProductIndex product, const std::string& product_version,
                                           const std::string& package_version) {
  ProductEntry& entry = products_[product];
  auto* version = find_version(entry.versions, product_version, package_version);
  if (version == nullptr) {
    ObjectPtr found;
    if (!entry.versions_loaded) {
      const ObjectList read = reads_.product(entry.id, product_version, package_version);
      if (!read.empty()) found = read.front();
    }
    version = &entry.versions.emplace_back(Versioned<ObjectPtr>{product_version, package_version, std::move(found)});
  }
  if (!version->value) {
    throw KelmProductNotAvailableError(
        fmt::format("Product '{}' (version: {}-{}) not found", entry.id, product_version, package_version));
  }
  return *version->value;
}

const BaseObject& OrderingLookups::product_on_depot(HostIndex depot, ProductIndex product,
                                                    const std::optional<std::string>& product_version,
                                                    const std::optional<std::string>& package_version) {
  OnDepot& on_depot = on_depot_entry(products_[product], depot);
  if (!on_depot.cached) {
    if (!on_depot.loaded) {
      const ObjectList read = reads_.product_on_depot(products_[product].id, host_id(depot));
      if (!read.empty()) on_depot.record = read.front();
    }
    on_depot.cached = true;
  }
  const ObjectPtr& record = on_depot.record;
  if (!record || (product_version && text_of(*record, "productVersion") != *product_version) ||
      (package_version && text_of(*record, "packageVersion") != *package_version)) {
    throw KelmProductNotAvailableOnDepotError(fmt::format("Product '{}' (version: {}-{}) not found on depot {}",
                                                          products_[product].id, asked(product_version),
                                                          asked(package_version), host_id(depot)));
  }
  return *record;
}

const ObjectList& OrderingLookups::dependencies(ProductIndex product, const std::string& product_version,
                                                const std::string& package_version) {
  ProductEntry& entry = products_[product];
  if (const auto* list = find_version(entry.dependencies, product_version, package_version)) {
    return dependency_lists_[list->value];
  }
  ObjectList read;
  if (!entry.dependencies_loaded) read = reads_.dependencies(entry.id, product_version, package_version);
  // The read may have numbered no product; `entry` is still valid.
  entry.dependencies.push_back({product_version, package_version, dependency_lists_.size()});
  return dependency_lists_.emplace_back(std::move(read));
}

ObjectPtr OrderingLookups::stored_product_on_client(ProductIndex product, HostIndex client) {
  const auto [it, added] = products_on_clients_.try_emplace(client_key(client, product));
  if (added) {
    const ObjectList read = reads_.product_on_client(products_[product].id, host_id(client));
    it->second = read.empty() ? nullptr : read.front();
  }
  return it->second;
}

}  // namespace vozarerid::backend::ordering
