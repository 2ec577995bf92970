#pragma once
// One management object: its class and its field values, in the order of the class's fields.
// Objects are plain values without locks; where lists of them travel they are shared as
// `ObjectPtr`.
//
// Equality is one-sided (an object equals another of its class or of a subclass with the same
// ident text, not the reverse) and an object marked as a generated default equals nothing, not
// even itself. Never use objects as keys of ordered or hashed containers: key by ident text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/object_class.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// The attributes of an object beyond its class's fields, for classes whose attributes come from
// configuration (the hardware classes): their names, in the order their values follow the class's
// fields, and the ident of such an object, which replaces the class's. Shared, never changed.
struct ExtraAttributes {
  std::vector<std::string> names;
  // Positions in the object's values, in ident order.
  std::vector<std::size_t> ident_fields;
  std::vector<std::string> ident_attributes;
};

class BaseObject {
 public:
  // Every field at its start value; no setter runs. Use `ObjectClass::construct` or `fromHash`
  // to build an object through its constructor.
  explicit BaseObject(const ObjectClass& object_class);
  // The same with further attributes, null until stored.
  BaseObject(const ObjectClass& object_class, std::shared_ptr<const ExtraAttributes> extra);

  const ObjectClass& objectClass() const { return *class_; }
  std::string_view getType() const { return class_->name(); }

  // Field access by transport name; a name the object lacks throws std::out_of_range. Attributes
  // beyond the class's fields have no forcing: `set` stores them unchanged.
  bool hasField(std::string_view name) const { return field_index(name).has_value(); }
  std::optional<std::size_t> field_index(std::string_view name) const;
  std::string_view field_name(std::size_t field) const;
  const types::Value& get(std::string_view name) const;
  // Runs the setter of the object's own class: the field's forcing or its setter hook. When the
  // forcing fails its error reaches the caller and the field keeps its value.
  void set(std::string_view name, const types::Value& value);
  const types::Value& value(std::size_t field) const { return values_[field]; }
  void set(std::size_t field, const types::Value& value);
  // Stores without setter.
  void store(std::size_t field, types::Value value) { values_[field] = std::move(value); }
  const std::vector<types::Value>& values() const { return values_; }

  // The ident: `returnType` "list" or "tuple" gives the list of texts, "dict" or "hash" a map
  // from ident attribute to text, anything else the texts joined by ";".
  std::string getIdent() const;
  types::Value getIdent(std::string_view returnType) const;
  std::vector<std::string> ident_values() const;
  const std::vector<std::string>& getIdentAttributes() const {
    return extra_ ? extra_->ident_attributes : class_->ident_attributes();
  }
  // Positions of the ident attributes in `values()`.
  const std::vector<std::size_t>& ident_fields() const {
    return extra_ ? extra_->ident_fields : class_->ident_fields();
  }
  std::string_view getBackendMethodPrefix() const { return class_->backendMethodPrefix(); }
  const std::vector<std::string>& getForeignIdAttributes() const { return class_->foreignIdAttributes(); }

  // Fills null fields with the class's defaults, base classes first.
  void setDefaults();
  // Sets every field to null except the ident attributes and `keepAttributes` (forced by
  // forceStringList).
  void emptyValues(const types::Value& keepAttributes = {});
  // Takes over the fields of `updateObject` unchanged (no setter runs); it must be of this
  // object's class or of a subclass, else TypeError. With `updateWithNoneValues` false, its null
  // fields are skipped. Fields this object's class lacks are skipped.
  void update(const BaseObject& updateObject, bool updateWithNoneValues = true);
  // A new object of the same class built through `fromHash` from the field map (with `identOnly`
  // only from the ident attributes). Throws std::logic_error for the bare base class.
  BaseObject clone(bool identOnly = false) const;

  void setGeneratedDefault(bool flag = true) { generated_default_ = flag; }
  void setGeneratedDefault(const types::Value& flag);
  bool isGeneratedDefault() const { return generated_default_; }

  // The field map: every field under its transport name plus `type`.
  types::Map to_hash() const;
  types::Map toHash() const { return to_hash(); }
  // The transport form: the field map plus `ident`. Timestamps are texts already, so no value
  // needs the date rewriting of the transport form.
  types::Map serialize() const;
  // The transport form as JSON text, written straight from the fields.
  std::string to_json() const;
  std::string toJson() const { return to_json(); }
  void write_json(std::string& out) const;
  // The field map (`to_hash`) as JSON text and the transport form as MessagePack, written
  // straight from the fields with the bytes of the maps' encodings.
  void write_hash_json(std::string& out) const;
  void write_msgpack(std::string& out, bool with_ident = true) const;

  // "<productVersion>-<packageVersion>" of products and their depot and client states.
  std::string version() const;

  // "<Type(attribute='value', ...)>" for log lines.
  std::string repr() const;

  // One-sided: true when `other` is of this class or a subclass, neither is a generated default
  // and the ident texts are equal.
  bool operator==(const BaseObject& other) const;
  // The hash of the ident values alone.
  std::size_t hash() const;

 private:
  const ObjectClass* class_;
  std::shared_ptr<const ExtraAttributes> extra_;
  std::vector<types::Value> values_;
  bool generated_default_ = false;
};

using ObjectPtr = std::shared_ptr<BaseObject>;
using ObjectList = std::vector<ObjectPtr>;

// True when the objects are unequal, or when a field of the first (with `type`, without those
// in `exclude_attributes`) differs in kind or value from the second's; list order and
// repetition are not compared.
bool objects_differ(const BaseObject& a, const BaseObject& b, const types::Value& exclude_attributes = {});

}  // namespace kelm::objects
