#pragma once
// The transport form at the boundaries: JSON-RPC arguments and results, the message bus, the
// service client and backups. `ObjectValue` is a decoded value in which management objects may
// stand: a plain `Value`, one object, or a list or map of such values.
//
// serialize: objects become their transport maps (without `deep`, maps are not walked into, so
// objects inside a map stay objects). deserialize: maps whose `type` names a known class become
// objects. The JSON and MessagePack forms of an object are the encodings of its transport map.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// Objects made one at a time while an encoder pulls them, for answers too large to hold: each
// object goes straight into the output and is dropped. `for_each` reads its rows anew on each run
// (blocking: on a pool thread). A source carries its own encodings, so that converting and writing
// an `ObjectValue` need not know its kinds; the defaults are those of a list of objects (transport
// maps, or field maps when `field_maps` says so). A source of another form overrides them all and
// says so in `lists_objects` (SharedValueMap, common/objects/shared_value_map.hpp).
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual void for_each(const std::function<void(const BaseObject&)>& on_object) const = 0;
  virtual bool field_maps() const { return false; }
  // Whether the encoded form is the list of `for_each`'s objects, one element each: only then are
  // there objects to take, and may an answer be written in pieces between elements.
  virtual bool lists_objects() const { return true; }
  // The number of objects `for_each` hands out, known before they are read, for a writer whose
  // list head comes first; none when the source cannot tell without reading them. A caller who
  // runs both in one consistent snapshot gets the number of the run.
  virtual std::optional<std::size_t> count() const { return std::nullopt; }

  // The value form: the result holds no objects.
  virtual types::Value to_value() const;
  // The JSON text or MessagePack of `to_value()`, appended to `out`; on failure `out` is left as it
  // was.
  virtual void write_json(std::string& out) const;
  virtual void write_msgpack(std::string& out) const;
};
using ObjectSourcePtr = std::shared_ptr<const ObjectSource>;

class ObjectValue {
 public:
  using List = std::vector<ObjectValue>;
  using Map = std::vector<std::pair<std::string, ObjectValue>>;

  ObjectValue() = default;
  ObjectValue(types::Value value) : v_(std::move(value)) {}
  ObjectValue(ObjectPtr object) : v_(std::move(object)) {}
  ObjectValue(BaseObject object);
  ObjectValue(List items) : v_(std::move(items)) {}
  ObjectValue(Map entries) : v_(std::move(entries)) {}
  // A list of objects.
  ObjectValue(const ObjectList& objects);
  ObjectValue(ObjectSourcePtr source) : v_(std::move(source)) {}

  bool is_value() const { return std::holds_alternative<types::Value>(v_); }
  bool is_object() const { return std::holds_alternative<ObjectPtr>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }
  // A source, whose objects (or other content) are made when it is encoded or turned into values.
  bool is_source() const { return std::holds_alternative<ObjectSourcePtr>(v_); }

  // Throw std::bad_variant_access for another kind.
  const types::Value& value() const { return std::get<types::Value>(v_); }
  types::Value& value() { return std::get<types::Value>(v_); }
  const ObjectPtr& object() const { return std::get<ObjectPtr>(v_); }
  const List& list() const { return std::get<List>(v_); }
  List& list() { return std::get<List>(v_); }
  const Map& map() const { return std::get<Map>(v_); }
  Map& map() { return std::get<Map>(v_); }
  const ObjectSourcePtr& source() const { return std::get<ObjectSourcePtr>(v_); }

  // The objects of a list, a source that lists objects (read now) or the one object; other members
  // are skipped.
  ObjectList objects() const;

 private:
  std::variant<types::Value, ObjectPtr, List, Map, ObjectSourcePtr> v_;
};

ObjectValue serialize(const ObjectValue& value, bool deep = false);
types::Value serialize(const BaseObject& object);
types::Value serialize(const ObjectList& objects);
// Everything in transport form: the result holds no objects.
types::Value to_value(const ObjectValue& value);
// The same for a value the caller gives up: plain values and map keys are moved, not copied.
types::Value to_value(ObjectValue&& value);

// A map that fails to become an object is logged and throws ValueError
// "Failed to create object from dict <map>: <error>".
ObjectValue deserialize(const types::Value& value, bool deep = false, bool prevent_object_creation = false);
ObjectValue deserialize(types::Value&& value, bool deep = false, bool prevent_object_creation = false);

// JSON text to values with objects; with `object_type`, a decoded map gets that `type`.
ObjectValue from_json(std::string_view text, std::optional<std::string_view> object_type = {},
                      bool prevent_object_creation = false);
// JSON text with every object in its transport form, wherever it stands.
std::string to_json(const ObjectValue& value);
void write_json(const ObjectValue& value, std::string& out);

// Called after each element of a source with everything written so far: an answer sent in
// pieces takes bytes out of `out` here.
using PieceHook = std::function<void(std::string& out)>;

// The list of a source of objects written element by element into `out`: JSON, or MessagePack
// (the array's length goes before the elements once they are counted). The bytes equal those of
// the same objects as values; returns the number of objects. On failure `out` is left as it was,
// except with a piece hook (the caller then abandons what it sent).
std::size_t write_source_json(const ObjectSource& source, std::string& out, const PieceHook& on_piece = {});
std::size_t write_source_msgpack(const ObjectSource& source, std::string& out);
// The MessagePack elements alone, without the array's head (which needs their count first).
std::size_t write_source_msgpack_elements(const ObjectSource& source, std::string& out,
                                          const PieceHook& on_piece = {});

std::string to_msgpack(const ObjectValue& value);
ObjectValue from_msgpack(std::string_view data, bool prevent_object_creation = false);

// The printed form for messages: objects in their text form, everything else as `types::repr`.
std::string repr(const ObjectValue& value);

}  // namespace kelm::objects
