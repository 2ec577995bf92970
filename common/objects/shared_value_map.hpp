#pragma once
// A map of maps whose leaves are shared values, for answers in which many entries repeat a few
// values (the config values of thousands of hosts): each distinct inner key and leaf is kept once
// and the entries refer to them by number. Nothing is copied per entry while the answer is built,
// and the writers below encode each leaf once and copy its bytes wherever it stands.
//
// In an `ObjectValue` the map stands as a source that lists no objects: its `to_value` gives the
// plain map of maps, and its writers the bytes of that plain value, key order included.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/objects/transport.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

class SharedValueMap final : public ObjectSource {
 public:
  // The numbers of an inner key and of its leaf value.
  using Leaf = std::pair<std::uint32_t, std::uint32_t>;
  using Leaves = std::vector<Leaf>;
  using Entry = std::pair<std::string, Leaves>;

  // Each returns the number of what it stored.
  std::uint32_t add_key(std::string key);
  std::uint32_t add_value(types::Value value);
  // The caller keeps entry keys unique, and inner keys unique within an entry (as
  // types::Map::append_unique); the leaves' numbers are those of stored keys and values.
  void add_entry(std::string key, Leaves leaves);
  void reserve_entries(std::size_t count) { entries_.reserve(count); }

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<types::Value>& values() const { return values_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Throws std::logic_error: the map has no objects, and a writer of object lists that met it
  // would answer with an empty list.
  void for_each(const std::function<void(const BaseObject&)>& on_object) const override;
  bool lists_objects() const override { return false; }

  // The plain map of maps, each leaf copied where it stands.
  types::Value to_value() const override;
  // write_shared_value_map_json and write_shared_value_map_msgpack below.
  void write_json(std::string& out) const override;
  void write_msgpack(std::string& out) const override;

 private:
  std::vector<std::string> keys_;
  std::vector<types::Value> values_;
  std::vector<Entry> entries_;
};

// The map as `ObjectValue` form, when `value` is a source of that kind; else null. For callers that
// need the map itself: encoders and converters use the source's own members.
const SharedValueMap* shared_value_map(const ObjectValue& value);
const SharedValueMap* shared_value_map(const ObjectSource& source);

// The JSON text or MessagePack of `map.to_value()`, appended to `out`; on failure (a leaf without a
// JSON form) `out` is left as it was.
void write_shared_value_map_json(const SharedValueMap& map, std::string& out);
void write_shared_value_map_msgpack(const SharedValueMap& map, std::string& out);

}  // namespace kelm::objects
