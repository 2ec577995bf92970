/*
 * Converts between object values, plain values, JSON and MessagePack. Outgoing data is either
 * turned into a plain value by to_value and then encoded, or written straight into the output,
 * which is how sources avoid holding their objects at once. Incoming text or bytes are decoded
 * first and then walked by one template that builds objects from maps with a known type. The
 * source writers append to a caller's string, so on failure they cut it back to where they began,
 * unless a piece hook may already have taken bytes out.
 */
#include "common/objects/transport.hpp"

#include <exception>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_log.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::objects {

using types::Value;

ObjectValue::ObjectValue(BaseObject object) : v_(std::make_shared<BaseObject>(std::move(object))) {}

ObjectValue::ObjectValue(const ObjectList& objects) {
  List items;
  items.reserve(objects.size());
  for (const auto& object : objects) items.emplace_back(object);
  v_ = std::move(items);
}

ObjectList ObjectValue::objects() const {
  ObjectList out;
  if (is_source()) {
    // Must come before for_each: a source of another form may throw there, as SharedValueMap does,
    // while its value simply has no objects.
    if (!source()->lists_objects()) return out;
    // The object handed out may end with the call, so the list needs a copy of its own.
    source()->for_each([&out](const BaseObject& object) { out.push_back(std::make_shared<BaseObject>(object)); });
  } else if (is_object()) {
    out.push_back(object());
  } else if (is_list()) {
    // Only the top level is searched; objects in a nested list or map are not collected.
    for (const auto& item : list()) {
      if (item.is_object()) out.push_back(item.object());
    }
  }
  return out;
}

ObjectValue serialize(const ObjectValue& value, bool deep) {
  // A source becomes a plain value even without deep, since it has no items that could be
  // converted one by one.
  if (deep || value.is_source()) return ObjectValue(to_value(value));
  if (value.is_object()) return ObjectValue(serialize(*value.object()));
  if (value.is_list()) {
    ObjectValue::List items;
    items.reserve(value.list().size());
    for (const auto& item : value.list()) items.push_back(serialize(item, false));
    return ObjectValue(std::move(items));
  }
  // Plain values and maps come back as they are, so objects inside a map survive a shallow call.
  return value;
}

Value serialize(const BaseObject& object) { return Value(object.serialize()); }

Value serialize(const ObjectList& objects) {
  types::List out;
  out.reserve(objects.size());
  for (const auto& object : objects) out.push_back(serialize(*object));
  return Value(std::move(out));
}

Value to_value(const ObjectValue& value) {
  if (value.is_value()) return value.value();
  if (value.is_source()) return value.source()->to_value();
  if (value.is_object()) return serialize(*value.object());
  if (value.is_list()) {
    types::List out;
    out.reserve(value.list().size());
    for (const auto& item : value.list()) out.push_back(to_value(item));
    return Value(std::move(out));
  }
  types::Map out;
  // The entries are a vector and may repeat a key; the last one wins here.
  for (const auto& [key, item] : value.map()) out.insert_or_assign(key, to_value(item));
  return Value(std::move(out));
}

Value to_value(ObjectValue&& value) {
  if (value.is_value()) return std::move(value.value());
  // Objects and sources are held by shared pointer and may have other owners, so they are read
  // through the copying overload and not moved from.
  if (value.is_source() || value.is_object()) return to_value(std::as_const(value));
  if (value.is_list()) {
    types::List out;
    out.reserve(value.list().size());
    for (ObjectValue& item : value.list()) out.push_back(to_value(std::move(item)));
    return Value(std::move(out));
  }
  types::Map out;
  for (auto& [key, item] : value.map()) out.insert_or_assign(std::move(key), to_value(std::move(item)));
  return Value(std::move(out));
}

namespace {

// V is const Value& for a borrowed value and Value for one given up. Forwarding an element as V
// therefore copies in the first case and moves in the second, with one body for both.
template <typename V>
ObjectValue deserialize_impl(V&& value, bool deep, bool prevent) {
  // Lists are walked with or without deep; that flag matters for maps alone.
  if (value.is_list()) {
    ObjectValue::List items;
    items.reserve(value.as_list().size());
    for (auto& item : value.as_list()) items.push_back(deserialize_impl(std::forward<V>(item), deep, prevent));
    return ObjectValue(std::move(items));
  }
  if (!value.is_map()) return ObjectValue(Value(std::forward<V>(value)));
  auto& map = value.as_map();
  if (!prevent) {
    const Value* type = map.find("type");
    // A missing type, one that is not text or one that names no class leaves the map as data and
    // is no error.
    const ObjectClass* cls = type != nullptr && type->is_string() ? find_object_type(type->as_string()) : nullptr;
    if (cls != nullptr) {
      try {
        // The map is passed without a move, so that the message below can still print it whole.
        return ObjectValue(cls->fromHash(map));
      } catch (const std::exception& error) {
        const std::string message =
            "Failed to create object from dict " + types::repr(value) + ": " + exceptions::error_text(error);
        object_log::exception(message);
        throw exceptions::ValueError(message);
      }
    }
  }
  // A shallow call hands the map on unexamined, even when maps inside it name a known class.
  if (!deep) return ObjectValue(Value(std::forward<V>(value)));
  ObjectValue::Map entries;
  entries.reserve(map.size());
  for (auto& [key, item] : map) entries.emplace_back(key, deserialize_impl(std::forward<V>(item), deep, prevent));
  return ObjectValue(std::move(entries));
}

}  // namespace

ObjectValue deserialize(const Value& value, bool deep, bool prevent_object_creation) {
  return deserialize_impl(value, deep, prevent_object_creation);
}

ObjectValue deserialize(Value&& value, bool deep, bool prevent_object_creation) {
  return deserialize_impl(std::move(value), deep, prevent_object_creation);
}

ObjectValue from_json(std::string_view text, std::optional<std::string_view> object_type,
                      bool prevent_object_creation) {
  Value decoded = types::json_decode(text);
  // Replaces a type already in the text. A decoded list is left alone, so its elements keep their
  // own types.
  if (object_type && decoded.is_map()) decoded.as_map().insert_or_assign("type", Value(*object_type));
  return deserialize(std::move(decoded), false, prevent_object_creation);
}

Value ObjectSource::to_value() const {
  types::List out;
  const bool maps = field_maps();
  for_each([&out, maps](const BaseObject& object) { out.emplace_back(maps ? object.to_hash() : object.serialize()); });
  return Value(std::move(out));
}

void ObjectSource::write_json(std::string& out) const { (void)write_source_json(*this, out); }

void ObjectSource::write_msgpack(std::string& out) const { (void)write_source_msgpack(*this, out); }

std::size_t write_source_json(const ObjectSource& source, std::string& out, const PieceHook& on_piece) {
  const std::size_t start = out.size();
  std::size_t count = 0;
  const bool field_maps = source.field_maps();
  try {
    out += '[';
    source.for_each([&](const BaseObject& object) {
      // The comma goes before each element but the first, so a piece taken by the hook never ends
      // in a comma that might have no successor.
      if (count++ > 0) out += ',';
      if (field_maps) {
        object.write_hash_json(out);
      } else {
        object.write_json(out);
      }
      // The closing bracket is written after the last call of the hook, so the caller still has to
      // send what remains in the output. An empty source never calls the hook and leaves "[]".
      if (on_piece) on_piece(out);
    });
    out += ']';
  } catch (...) {
    // With a hook the output may by now be shorter than at the start, and resizing would then pad
    // it with zero bytes.
    if (!on_piece) out.resize(start);
    throw;
  }
  return count;
}

std::size_t write_source_msgpack_elements(const ObjectSource& source, std::string& out, const PieceHook& on_piece) {
  const std::size_t start = out.size();
  std::size_t count = 0;
  // Field maps are written without the ident, transport maps with it.
  const bool with_ident = !source.field_maps();
  try {
    source.for_each([&](const BaseObject& object) {
      ++count;
      object.write_msgpack(out, with_ident);
      if (on_piece) on_piece(out);
    });
  } catch (...) {
    if (!on_piece) out.resize(start);
    throw;
  }
  return count;
}

std::size_t write_source_msgpack(const ObjectSource& source, std::string& out) {
  // Room for the longest array head; the elements move up behind the real one at the end.
  constexpr std::size_t kLongestHead = 5;
  const std::size_t start = out.size();
  out.append(kLongestHead, '\0');
  std::size_t count = 0;
  try {
    // The elements are counted while they are written, so the head cannot be known before this
    // returns.
    count = write_source_msgpack_elements(source, out);
  } catch (...) {
    // The inner writer has cut back only to the end of the reserved room; this removes that room
    // too.
    out.resize(start);
    throw;
  }
  std::string head;
  utils::msgpack_write_array_head(count, head);
  // Three elements need a head of one byte, so five bytes are replaced by one and the elements
  // move up by four. From 65536 elements on the head fills all five and nothing moves.
  out.replace(start, kLongestHead, head);
  return count;
}

void write_json(const ObjectValue& value, std::string& out) {
  if (value.is_source()) {
    value.source()->write_json(out);
  } else if (value.is_value()) {
    types::json_encode(value.value(), out);
  } else if (value.is_object()) {
    value.object()->write_json(out);
  } else if (value.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& item : value.list()) {
      if (!first) out += ',';
      first = false;
      write_json(item, out);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.map()) {
      if (!first) out += ',';
      first = false;
      types::write_json_string(key, out);
      out += ':';
      write_json(item, out);
    }
    out += '}';
  }
}

std::string to_json(const ObjectValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

std::string to_msgpack(const ObjectValue& value) {
  // Only a source writes itself directly; the other kinds are first built as one plain value.
  if (value.is_source()) {
    std::string out;
    value.source()->write_msgpack(out);
    return out;
  }
  return utils::msgpack_encode(to_value(value));
}

ObjectValue from_msgpack(std::string_view data, bool prevent_object_creation) {
  return deserialize(utils::msgpack_decode(data), false, prevent_object_creation);
}

std::string repr(const ObjectValue& value) {
  if (value.is_value()) return types::repr(value.value());
  // The objects of a source are printed as their maps, not in the text form that a single object
  // gets below.
  if (value.is_source()) return types::repr(to_value(value));
  if (value.is_object()) return value.object()->repr();
  std::string out;
  if (value.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& item : value.list()) {
      if (!first) out += ", ";
      first = false;
      out += repr(item);
    }
    out += ']';
    return out;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, item] : value.map()) {
    if (!first) out += ", ";
    first = false;
    out += types::quote(key);
    out += ": ";
    out += repr(item);
  }
  out += '}';
  return out;
}

}  // namespace kelm::objects
