#pragma once
// The behaviour options of one legacy backend: the class's defaults overlaid with the changes
// kept in a store. The store is either a map of the option map's own or a callable asked for the
// map to use at every access (a backend that shares its changes with another).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::legacy::backend {

class BackendOptions {
 public:
  // Returns the map of changed options to use; asked anew at each access.
  using StoreFunction = std::function<types::Map&()>;

  // `defaults` is the class's map and is never changed through this one. A null or empty store
  // is replaced by a new empty map owned by the option map.
  explicit BackendOptions(const types::Map& defaults, std::shared_ptr<types::Map> store = nullptr);
  BackendOptions(const types::Map& defaults, StoreFunction store);

  // The changed value when the store has the name, else the default; kelm::exceptions::KeyError
  // naming the option when neither has it.
  const types::Value& get(std::string_view name) const;
  // Always into the store.
  void set(std::string_view name, types::Value value);
  // True only for names that have a default.
  bool contains(std::string_view name) const { return defaults_->find(name) != nullptr; }
  // The names of the defaults, in their order.
  std::vector<std::string> names() const;
  // The defaults overlaid with the store's entries (store entries without a default included).
  types::Map items() const;

  const types::Map& defaults() const { return *defaults_; }

 private:
  types::Map& store() const;

  const types::Map* defaults_;
  std::shared_ptr<types::Map> owned_;
  StoreFunction function_;
};

}  // namespace kelm::legacy::backend
