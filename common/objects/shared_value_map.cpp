#include "common/objects/shared_value_map.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::objects {

using types::Value;

std::uint32_t SharedValueMap::add_key(std::string key) {
  keys_.push_back(std::move(key));
  return static_cast<std::uint32_t>(keys_.size() - 1);
}

std::uint32_t SharedValueMap::add_value(Value value) {
  values_.push_back(std::move(value));
  return static_cast<std::uint32_t>(values_.size() - 1);
}

void SharedValueMap::add_entry(std::string key, Leaves leaves) {
  // Checked once here, so that the writers index without checks.
  for (const auto& [inner, value] : leaves) {
    if (inner >= keys_.size() || value >= values_.size()) {
      throw std::out_of_range("SharedValueMap entry refers to a key or value that is not stored");
    }
  }
  entries_.emplace_back(std::move(key), std::move(leaves));
}

Value SharedValueMap::to_value() const {
  types::Map result;
  std::vector<types::Map::Entry>& pairs = result.entries();
  pairs.reserve(entries_.size());
  for (const auto& [key, leaves] : entries_) {
    types::Map inner;
    std::vector<types::Map::Entry>& inner_pairs = inner.entries();
    inner_pairs.reserve(leaves.size());
    for (const auto& [name, value] : leaves) inner_pairs.emplace_back(keys_[name], values_[value]);
    pairs.emplace_back(key, Value(std::move(inner)));
  }
  return Value(std::move(result));
}

void SharedValueMap::for_each(const std::function<void(const BaseObject&)>&) const {
  throw std::logic_error("a map of shared values has no objects to list");
}

void SharedValueMap::write_json(std::string& out) const { write_shared_value_map_json(*this, out); }

void SharedValueMap::write_msgpack(std::string& out) const { write_shared_value_map_msgpack(*this, out); }

const SharedValueMap* shared_value_map(const ObjectSource& source) {
  return dynamic_cast<const SharedValueMap*>(&source);
}

const SharedValueMap* shared_value_map(const ObjectValue& value) {
  return value.is_source() && value.source() ? shared_value_map(*value.source()) : nullptr;
}

namespace {

// The encodings of the leaves in one buffer, each made when first needed: a leaf that no entry
// uses is never encoded (and cannot fail the answer).
class EncodedLeaves {
 public:
  explicit EncodedLeaves(std::size_t count) : spans_(count, {kNone, 0}) {}

  template <typename Encode>
  std::string_view get(const Value& value, std::uint32_t number, Encode&& encode) {
    auto& [offset, size] = spans_[number];
    if (offset == kNone) {
      offset = bytes_.size();
      encode(value, bytes_);
      size = bytes_.size() - offset;
    }
    return std::string_view(bytes_).substr(offset, size);
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::string bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// Writes the map with the encoding's pieces: `open(count)` before each map's entries, `entry_key`
// for an outer key, `close` after each map and `separator` between entries (JSON's brace and comma;
// nothing in MessagePack). Inner keys and leaves are encoded once each by `encode_key` and
// `encode_leaf`. The output is measured first, so `out` grows once, and a leaf that fails to encode
// fails before anything is written.
template <typename Open, typename EntryKey, typename EncodeKey, typename EncodeLeaf>
void write_leaf_map(const SharedValueMap& map, std::string& out, Open&& open, EntryKey&& entry_key,
                    std::string_view separator, std::string_view close, EncodeKey&& encode_key,
                    EncodeLeaf&& encode_leaf) {
  std::vector<std::string> keys;
  keys.reserve(map.keys().size());
  for (const std::string& key : map.keys()) {
    std::string bytes;
    encode_key(key, bytes);
    keys.push_back(std::move(bytes));
  }
  EncodedLeaves leaves(map.values().size());
  // Heads and outer keys are counted generously: their exact form is written below.
  std::size_t size = 16;
  for (const auto& [key, entry] : map.entries()) {
    size += key.size() + 16;
    for (const auto& [name, value] : entry) {
      size += keys[name].size() + leaves.get(map.values()[value], value, encode_leaf).size() + separator.size();
    }
  }
  out.reserve(out.size() + size);
  open(map.entries().size());
  bool first_entry = true;
  for (const auto& [key, entry] : map.entries()) {
    if (!first_entry) out += separator;
    first_entry = false;
    entry_key(key);
    open(entry.size());
    bool first = true;
    for (const auto& [name, value] : entry) {
      if (!first) out += separator;
      first = false;
      out += keys[name];
      out += leaves.get(map.values()[value], value, encode_leaf);
    }
    out += close;
  }
  out += close;
}

}  // namespace

void write_shared_value_map_json(const SharedValueMap& map, std::string& out) {
  const std::size_t start = out.size();
  try {
    write_leaf_map(
        map, out, [&out](std::size_t) { out += '{'; },
        [&out](const std::string& key) {
          types::write_json_string(key, out);
          out += ':';
        },
        ",", "}",
        [](const std::string& key, std::string& bytes) {
          types::write_json_string(key, bytes);
          bytes += ':';
        },
        [](const Value& value, std::string& bytes) { types::json_encode(value, bytes); });
  } catch (...) {
    out.resize(start);
    throw;
  }
}

void write_shared_value_map_msgpack(const SharedValueMap& map, std::string& out) {
  const std::size_t start = out.size();
  try {
    write_leaf_map(
        map, out, [&out](std::size_t count) { utils::msgpack_write_map_head(count, out); },
        [&out](const std::string& key) { utils::msgpack_write_str(key, out); }, "", "",
        [](const std::string& key, std::string& bytes) { utils::msgpack_write_str(key, bytes); },
        [](const Value& value, std::string& bytes) { utils::msgpack_encode(value, bytes); });
  } catch (...) {
    out.resize(start);
    throw;
  }
}

}  // namespace kelm::objects
