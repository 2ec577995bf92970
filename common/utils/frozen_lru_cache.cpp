#include "common/utils/frozen_lru_cache.hpp"

#include <algorithm>

namespace kelm::utils::detail {
namespace {

types::Value sorted_copy(const types::Value& value) {
  if (value.is_list()) {
    types::List list;
    list.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) list.push_back(sorted_copy(item));
    return list;
  }
  if (value.is_map()) {
    std::vector<const types::Map::Entry*> entries;
    for (const auto& entry : value.as_map()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    types::Map map;
    map.reserve(entries.size());
    for (const auto* entry : entries) map.append_unique(entry->first, sorted_copy(entry->second));
    return map;
  }
  return value;
}

}  // namespace

void append_cache_key(std::string& key, const types::Value& argument) {
  // The printed form quotes texts and marks every kind, and ", " cannot end one argument's form
  // ambiguously, so distinct argument lists give distinct keys.
  if (!key.empty()) key += ", ";
  key += types::repr(argument.is_list() || argument.is_map() ? sorted_copy(argument) : argument);
}

}  // namespace kelm::utils::detail
