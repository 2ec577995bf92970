/*
 * Overlays changed options on a class's defaults. Reads ask store() first and then defaults_,
 * while set writes to the store alone, so the defaults stay as they are. store() prefers the
 * callable over the owned map, and the constructors make sure that one of the two exists.
 */
#include "legacy/backend/options.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace kelm::legacy::backend {

BackendOptions::BackendOptions(const types::Map& defaults, std::shared_ptr<types::Map> store)
    : defaults_(&defaults), owned_(std::move(store)) {
  if (!owned_) owned_ = std::make_shared<types::Map>();
}

BackendOptions::BackendOptions(const types::Map& defaults, StoreFunction store)
    : defaults_(&defaults), function_(std::move(store)) {
  if (!function_) owned_ = std::make_shared<types::Map>();
}

types::Map& BackendOptions::store() const { return function_ ? function_() : *owned_; }

const types::Value& BackendOptions::get(std::string_view name) const {
  if (const types::Value* changed = store().find(name)) return *changed;
  if (const types::Value* value = defaults_->find(name)) return *value;
  throw exceptions::KeyError(types::quote(name));
}

void BackendOptions::set(std::string_view name, types::Value value) {
  store().insert_or_assign(std::string(name), std::move(value));
}

std::vector<std::string> BackendOptions::names() const {
  std::vector<std::string> out;
  out.reserve(defaults_->size());
  for (const auto& [name, value] : *defaults_) out.push_back(name);
  return out;
}

types::Map BackendOptions::items() const {
  types::Map out = *defaults_;
  // Store entries go in last and win: defaults {a: 1, b: 2} with store {b: 3, c: 4} give {a: 1, b:
  // 3, c: 4}.
  for (const auto& [name, value] : store()) out.insert_or_assign(name, value);
  return out;
}

}  // namespace kelm::legacy::backend
