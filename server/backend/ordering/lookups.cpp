#include "server/backend/ordering/lookups.hpp"

#include <fmt/format.h>

#include "common/types/value.hpp"
#include "server/backend/ordering/errors.hpp"

namespace vozarerid::backend::ordering {

namespace {

// How a version that was not asked for reads in a message.
std::string asked(const std::optional<std::string>& version) { return version ? *version : "None"; }

}  // namespace

std::string cache_key(const std::string& a, const std::string& b, const std::string& c) {
  std::string key;
  fill_cache_key(key, a, b, c);
  return key;
}

void fill_cache_key(std::string& key, const std::string& a, const std::string& b, const std::string& c) {
  key.clear();
  key.reserve(a.size() + b.size() + c.size() + 2);
  key += a;
  key += '\x1f';
  key += b;
  key += '\x1f';
  key += c;
}

const std::string& OrderingLookups::scratch_key(const std::string& a, const std::string& b, const std::string& c) {
  fill_cache_key(scratch_, a, b, c);
  return scratch_;
}

void OrderingLookups::add_known(const ObjectList& products, const ObjectList& products_on_depots) {
  for (const auto& product : products) {
    products_.try_emplace(
        cache_key(text_of(*product, "id"), text_of(*product, "productVersion"), text_of(*product, "packageVersion")),
        product);
  }
  for (const auto& record : products_on_depots) {
    products_on_depots_.try_emplace(cache_key(text_of(*record, "depotId"), text_of(*record, "productId")), record);
  }
}

bool OrderingLookups::known_on_depots(const std::string& product_id, const StringList& depot_ids) {
  if (depot_ids.empty()) return false;
  for (const std::string& depot : depot_ids) {
    const auto record = products_on_depots_.find(scratch_key(depot, product_id));
    if (record == products_on_depots_.end() || !record->second) return false;
    const auto product = products_.find(scratch_key(product_id, text_of(*record->second, "productVersion"),
                                                    text_of(*record->second, "packageVersion")));
    if (product == products_.end() || !product->second) return false;
  }
  return true;
}

void OrderingLookups::load(const StringList& product_ids, const StringList& depot_ids) {
  if (product_ids.empty()) return;
  StringList ids = product_ids;
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  for (const auto& dependency : reads_.dependencies(product_ids)) {
    const std::string& product = text_of(*dependency, "productId");
    dependencies_[cache_key(product, text_of(*dependency, "productVersion"), text_of(*dependency, "packageVersion"))]
        .push_back(dependency);
    const std::string& required = text_of(*dependency, "requiredProductId");
    if (seen.insert(required).second) ids.push_back(required);
  }
  dependencies_loaded_for_.insert(product_ids.begin(), product_ids.end());

  StringList unknown;
  for (const std::string& id : ids) {
    if (!known_on_depots(id, depot_ids)) unknown.push_back(id);
  }
  if (unknown.empty()) return;

  for (const auto& product : reads_.products(unknown)) {
    products_.try_emplace(
        cache_key(text_of(*product, "id"), text_of(*product, "productVersion"), text_of(*product, "packageVersion")),
        product);
  }
  products_loaded_for_.insert(unknown.begin(), unknown.end());

  if (depot_ids.empty()) return;
  for (const auto& record : reads_.products_on_depots(unknown, depot_ids)) {
    products_on_depots_.try_emplace(cache_key(text_of(*record, "depotId"), text_of(*record, "productId")), record);
  }
  for (const std::string& depot : depot_ids) {
    for (const std::string& id : unknown) depots_loaded_for_.insert(cache_key(depot, id));
  }
}

const BaseObject& OrderingLookups::product(const std::string& id, const std::string& product_version,
                                           const std::string& package_version) {
  const std::string& key = scratch_key(id, product_version, package_version);
  auto it = products_.find(key);
  if (it == products_.end()) {
    ObjectPtr found;
    if (!products_loaded_for_.contains(id)) {
      const ObjectList read = reads_.product(id, product_version, package_version);
      if (!read.empty()) found = read.front();
    }
    it = products_.emplace(key, std::move(found)).first;
  }
  if (!it->second) {
    throw KelmProductNotAvailableError(
        fmt::format("Product '{}' (version: {}-{}) not found", id, product_version, package_version));
  }
  return *it->second;
}

const BaseObject& OrderingLookups::product_on_depot(const std::string& depot_id, const std::string& product_id,
                                                    const std::optional<std::string>& product_version,
                                                    const std::optional<std::string>& package_version) {
  const std::string& key = scratch_key(depot_id, product_id);
  auto it = products_on_depots_.find(key);
  if (it == products_on_depots_.end()) {
    ObjectPtr found;
    if (!depots_loaded_for_.contains(key)) {
      const ObjectList read = reads_.product_on_depot(product_id, depot_id);
      if (!read.empty()) found = read.front();
    }
    it = products_on_depots_.emplace(key, std::move(found)).first;
  }
  const ObjectPtr& record = it->second;
  if (!record || (product_version && text_of(*record, "productVersion") != *product_version) ||
      (package_version && text_of(*record, "packageVersion") != *package_version)) {
    throw KelmProductNotAvailableOnDepotError(fmt::format("Product '{}' (version: {}-{}) not found on depot {}",
                                                          product_id, asked(product_version), asked(package_version),
                                                          depot_id));
  }
  return *record;
}

const ObjectList& OrderingLookups::dependencies(const std::string& product_id, const std::string& product_version,
                                                const std::string& package_version) {
  const std::string& key = scratch_key(product_id, product_version, package_version);
  auto it = dependencies_.find(key);
  if (it != dependencies_.end()) return it->second;
  ObjectList read;
  if (!dependencies_loaded_for_.contains(product_id)) read = reads_.dependencies(product_id, product_version, package_version);
  return dependencies_.emplace(key, std::move(read)).first->second;
}

ObjectPtr OrderingLookups::stored_product_on_client(const std::string& product_id, const std::string& client_id) {
  const std::string& key = scratch_key(client_id, product_id);
  auto it = products_on_clients_.find(key);
  if (it == products_on_clients_.end()) {
    const ObjectList read = reads_.product_on_client(product_id, client_id);
    it = products_on_clients_.emplace(key, read.empty() ? nullptr : read.front()).first;
  }
  return it->second;
}

}  // namespace vozarerid::backend::ordering
