/*
 * Stores an object as one row of values, the class's fields first and any configured attributes
 * after them, and carries out the work on that row. Names are turned into positions once, and the
 * class table supplies what belongs to a position: forcing or setter hook, default, ident
 * membership, place in the log text. Reading, setting, clearing and updating work on the row
 * directly, while cloning goes back through the class's `fromHash`. The JSON and MessagePack
 * writers stream the row without building a map first. Equality, hash and comparison all start
 * from the ident texts.
 */
#include "common/objects/base_object.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::objects {

using types::List;
using types::Map;
using types::Value;

namespace {

// The text of one ident value: null counts as the empty text.
std::string ident_text(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_null()) return {};
  return types::forceString(value);
}

// Only `text` is folded to lower case; `lower` must already be lower case, or nothing containing
// its capitals can match.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

void append_json_key(std::string& out, std::string_view name) {
  // Field names are identifiers of the class table and need no escaping.
  out += '"';
  out.append(name);
  out += "\":";
}

// The transport form (with the ident; an attribute beyond the class's fields named "ident"
// gives way to it) or the field map of an object as JSON text.
void write_json_form(const BaseObject& object, std::string& out, bool with_ident) {
  // Remembers where this object begins, so that a failing value cuts off only the half-written
  // object and leaves what the caller had already put into `out`.
  const std::size_t start = out.size();
  const std::vector<types::Value>& values = object.values();
  const std::size_t class_fields = object.objectClass().fields().size();
  try {
    out += '{';
    // Each value can end with a comma because "type" always follows, also for an object without
    // fields.
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Attribute names from configuration are escaped like any text.
      if (i < class_fields) {
        append_json_key(out, object.field_name(i));
      } else if (with_ident && object.field_name(i) == "ident") {
        // Writing this attribute too would put the key "ident" into the object twice; its value is
        // dropped in favour of the computed ident at the end.
        continue;
      } else {
        types::write_json_string(object.field_name(i), out);
        out += ':';
      }
      types::json_encode(values[i], out);
      out += ',';
    }
    append_json_key(out, "type");
    types::write_json_string(object.getType(), out);
    if (with_ident) {
      out += ',';
      append_json_key(out, "ident");
      types::write_json_string(object.getIdent(), out);
    }
    out += '}';
  } catch (...) {
    out.resize(start);
    throw;
  }
}

}  // namespace

BaseObject::BaseObject(const ObjectClass& object_class) : class_(&object_class) {
  const auto& fields = object_class.fields();
  values_.reserve(fields.size());
  for (const auto& field : fields) values_.push_back(field.start);
}

// `extra` may be null, which gives the same object as the other constructor. The body has to test
// `extra_`, since the parameter has been moved from by then.
BaseObject::BaseObject(const ObjectClass& object_class, std::shared_ptr<const ExtraAttributes> extra)
    : class_(&object_class), extra_(std::move(extra)) {
  const auto& fields = object_class.fields();
  values_.reserve(fields.size() + (extra_ ? extra_->names.size() : 0));
  for (const auto& field : fields) values_.push_back(field.start);
  if (extra_) values_.resize(fields.size() + extra_->names.size());
}

// Class fields are looked up first, so an extra attribute with the name of a class field cannot be
// reached by name. Extra positions are offset by the number of class fields: with 3 class fields,
// the second extra name is at 3 + 1 = 4.
std::optional<std::size_t> BaseObject::field_index(std::string_view name) const {
  if (const std::optional<std::size_t> index = class_->field_index(name)) return index;
  if (!extra_) return std::nullopt;
  const auto& names = extra_->names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return class_->fields().size() + i;
  }
  return std::nullopt;
}

// The reverse of `field_index`, without a range check: `field` must be below the number of values,
// and a position past the class's fields needs `extra_`. The view points into the class table or
// the shared attributes, not into a copy.
std::string_view BaseObject::field_name(std::size_t field) const {
  const auto& fields = class_->fields();
  return field < fields.size() ? fields[field].name : std::string_view(extra_->names[field - fields.size()]);
}

const Value& BaseObject::get(std::string_view name) const {
  const std::optional<std::size_t> index = field_index(name);
  if (!index) {
    throw std::out_of_range("'" + std::string(getType()) + "' object has no attribute '" + std::string(name) + "'");
  }
  return values_[*index];
}

void BaseObject::set(std::string_view name, const Value& value) {
  const std::optional<std::size_t> index = field_index(name);
  if (!index) {
    throw std::out_of_range("'" + std::string(getType()) + "' object has no attribute '" + std::string(name) + "'");
  }
  set(*index, value);
}

// A setter hook takes precedence over forcing and is itself responsible for storing. It must use
// `store` for its own field, because calling `set` there would enter the hook again without end.
void BaseObject::set(std::size_t field, const Value& value) {
  if (field >= class_->fields().size()) {
    values_[field] = value;
    return;
  }
  const ObjectClass::Field& spec = class_->fields()[field];
  if (spec.setter != nullptr) {
    spec.setter(*this, field, value);
  } else if (spec.force != nullptr) {
    // Forcing finishes before the assignment, so an exception leaves the old value in place.
    values_[field] = spec.force(value);
  } else {
    values_[field] = value;
  }
}

std::vector<std::string> BaseObject::ident_values() const {
  std::vector<std::string> out;
  out.reserve(ident_fields().size());
  for (std::size_t index : ident_fields()) out.push_back(ident_text(values_[index]));
  return out;
}

std::string BaseObject::getIdent() const {
  std::string out;
  bool first = true;
  for (std::size_t index : ident_fields()) {
    // The flag, not an empty `out`, decides on the separator, so that null or empty leading values
    // keep their place: null and "b" give ";b", and "a", null, "b" give "a;;b".
    if (!first) out += ';';
    first = false;
    const Value& value = values_[index];
    if (value.is_string()) {
      out += value.as_string();
    } else {
      out += ident_text(value);
    }
  }
  return out;
}

Value BaseObject::getIdent(std::string_view returnType) const {
  if (equals_ascii_lower(returnType, "list") || equals_ascii_lower(returnType, "tuple")) {
    List out;
    for (auto& text : ident_values()) out.emplace_back(std::move(text));
    return Value(std::move(out));
  }
  if (equals_ascii_lower(returnType, "dict") || equals_ascii_lower(returnType, "hash")) {
    Map out;
    // Names and texts are paired by index, so the ident attributes and the ident positions must
    // have the same length and order, both for the class and for `ExtraAttributes`.
    const auto& names = getIdentAttributes();
    auto texts = ident_values();
    for (std::size_t i = 0; i < names.size(); ++i) out.append_unique(names[i], Value(std::move(texts[i])));
    return Value(std::move(out));
  }
  return Value(getIdent());
}

void BaseObject::setDefaults() {
  for (const auto& step : class_->default_steps()) {
    // Tested when the step's turn comes, so a field that an earlier step's setter has filled is
    // left alone. The default is made only after this test.
    if (!values_[step.field].is_null()) continue;
    if (step.through_setter) {
      set(step.field, step.spec.make());
    } else {
      values_[step.field] = step.spec.make();
    }
  }
}

// The keep list is forced before the first field is touched, so a failure there leaves the object
// unchanged. Configured attributes are cleared as well, and nulls are stored directly, without
// forcing that might reject or replace them.
void BaseObject::emptyValues(const Value& keepAttributes) {
  const types::StringList keep =
      keepAttributes.is_null() ? types::StringList{} : types::forceStringList(keepAttributes);
  const auto& ident = ident_fields();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (std::find(ident.begin(), ident.end(), i) != ident.end()) continue;
    if (std::find(keep.begin(), keep.end(), field_name(i)) != keep.end()) continue;
    values_[i] = Value();
  }
}

void BaseObject::update(const BaseObject& updateObject, bool updateWithNoneValues) {
  if (!updateObject.class_->is_subclass_of(*class_)) {
    throw exceptions::TypeError("Cannot update instance of " + std::string(getType()) + " with instance of " +
                                std::string(updateObject.getType()));
  }
  if (!extra_ && !updateObject.extra_) {
    // A subclass's fields begin with those of its base, so positions match field by field.
    const std::size_t n = values_.size();
    // The bound is this object's size: fields that a subclass adds lie behind it and are ignored.
    // Ident fields are taken over like the others, so the ident can change.
    for (std::size_t i = 0; i < n; ++i) {
      const Value& value = updateObject.values_[i];
      if (value.is_null() && !updateWithNoneValues) continue;
      values_[i] = value;
    }
    return;
  }
  // Configured attributes can differ in number and order between two objects even of one class, so
  // positions prove nothing here and each value finds its place by name.
  for (std::size_t i = 0; i < updateObject.values_.size(); ++i) {
    const Value& value = updateObject.values_[i];
    if (value.is_null() && !updateWithNoneValues) continue;
    if (const std::optional<std::size_t> mine = field_index(updateObject.field_name(i))) values_[*mine] = value;
  }
}

// Not a memberwise copy: the values pass through the class's construction again. The
// generated-default mark is not part of the field map and so is not handed on.
BaseObject BaseObject::clone(bool identOnly) const {
  if (class_->base() == nullptr) throw std::logic_error("Method clone not implemented");
  if (!identOnly) return class_->fromHash(to_hash());
  Map hash;
  for (std::size_t index : ident_fields()) hash.append_unique(std::string(field_name(index)), values_[index]);
  hash.append_unique("type", Value(getType()));
  return class_->fromHash(hash);
}

void BaseObject::setGeneratedDefault(const Value& flag) { generated_default_ = types::forceBool(flag); }

Map BaseObject::to_hash() const {
  Map out;
  // Two spare places: one for `type`, one for the ident that `serialize` may add.
  out.reserve(values_.size() + 2);
  for (std::size_t i = 0; i < values_.size(); ++i) out.append_unique(std::string(field_name(i)), values_[i]);
  out.append_unique("type", Value(getType()));
  return out;
}

Map BaseObject::serialize() const {
  Map out = to_hash();
  // An attribute beyond the class's fields may itself be named "ident"; the ident replaces it.
  if (extra_) {
    out.insert_or_assign("ident", Value(getIdent()));
  } else {
    out.append_unique("ident", Value(getIdent()));
  }
  return out;
}

void BaseObject::write_json(std::string& out) const { write_json_form(*this, out, true); }

void BaseObject::write_hash_json(std::string& out) const { write_json_form(*this, out, false); }

void BaseObject::write_msgpack(std::string& out, bool with_ident) const {
  const std::size_t start = out.size();
  // As `serialize`: an attribute beyond the class's fields named "ident" holds the ident in its
  // own place, else the ident comes last.
  std::optional<std::size_t> extra_ident;
  if (with_ident && extra_) {
    for (std::size_t i = class_->fields().size(); i < values_.size(); ++i) {
      if (field_name(i) == "ident") extra_ident = i;
    }
  }
  try {
    // The head states the number of entries before they are written, so it must match the loop and
    // the tail exactly. Five values with ident make 5 + 1 + 1 = 7 entries; if one of the five is
    // an extra attribute named "ident", it is 5 + 1 = 6.
    utils::msgpack_write_map_head(values_.size() + 1 + (with_ident && !extra_ident ? 1 : 0), out);
    for (std::size_t i = 0; i < values_.size(); ++i) {
      utils::msgpack_write_str(field_name(i), out);
      // An empty optional equals no position, so without such an attribute every value is encoded
      // normally.
      if (extra_ident == i) {
        utils::msgpack_write_str(getIdent(), out);
      } else {
        utils::msgpack_encode(values_[i], out);
      }
    }
    utils::msgpack_write_str("type", out);
    utils::msgpack_write_str(getType(), out);
    if (with_ident && !extra_ident) {
      utils::msgpack_write_str("ident", out);
      utils::msgpack_write_str(getIdent(), out);
    }
  } catch (...) {
    out.resize(start);
    throw;
  }
}

std::string BaseObject::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

// Both fields must exist in the object; `get` throws std::out_of_range otherwise.
std::string BaseObject::version() const {
  return types::to_text(get("productVersion")) + "-" + types::to_text(get("packageVersion"));
}

std::string BaseObject::repr() const {
  std::string out = "<";
  out.append(getType());
  out += '(';
  bool first = true;
  for (const auto& entry : class_->text_form()) {
    // Entries without a fixed position are looked up by name in this object, which also finds
    // configured attributes; a name it lacks is left out of the text.
    const std::optional<std::size_t> field = entry.field ? entry.field : field_index(entry.name);
    if (!field) continue;
    const Value& value = values_[*field];
    // In this switch `continue` skips the whole entry, while `break` goes on to print it. The
    // separator is added only afterwards, so skipped entries leave no stray comma.
    switch (entry.when) {
      case ShowWhen::Always:
        break;
      case ShowWhen::NotNull:
        if (value.is_null()) continue;
        break;
      case ShowWhen::NotEmpty:
        if (!value.truthy()) continue;
        break;
      case ShowWhen::True:
        // Requires a real boolean true; another truthy value, such as the integer 1, is not shown.
        if (!(value.is_bool() && value.as_bool())) continue;
        break;
    }
    if (!first) out += ", ";
    first = false;
    out.append(entry.name);
    out += '=';
    switch (entry.quote) {
      case TextQuote::Repr:
        out += types::repr(value);
        break;
      case TextQuote::Plain:
        out += types::to_text(value);
        break;
      case TextQuote::Quoted:
        out += '\'';
        out += types::to_text(value);
        out += '\'';
        break;
    }
  }
  out += ")>";
  return out;
}

bool BaseObject::operator==(const BaseObject& other) const {
  if (generated_default_ || other.generated_default_) return false;
  if (!other.class_->is_subclass_of(*class_)) return false;
  return getIdent() == other.getIdent();
}

// Neither the class nor the generated-default mark enters, so a base object and a subclass object
// with the same ident values hash alike. Mixing in the shifted seed makes the order of the values
// count. std::hash is only fixed within one program run, so the result must not be stored.
std::size_t BaseObject::hash() const {
  std::size_t seed = 0;
  for (std::size_t index : ident_fields()) {
    const std::size_t h = std::hash<std::string>{}(ident_text(values_[index]));
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

namespace {

// Compares by size and membership: [1, 2, 2] and [2, 1, 1] count as the same, [1, 2] and [1, 2, 2]
// as different.
bool lists_differ(const List& a, const List& b) {
  if (a.size() != b.size()) return true;
  for (const Value& member : a) {
    if (std::find(b.begin(), b.end(), member) == b.end()) return true;
  }
  return false;
}

bool values_differ(const Value& a, const Value& b) {
  // Kinds first: a text is never a null, an integer never a boolean.
  const bool a_int = a.is_int();
  const bool b_int = b.is_int();
  // When both are integers the kind test is skipped and they are compared by value, even should
  // their kinds differ.
  if (a_int != b_int || (!a_int && a.kind() != b.kind())) return true;
  if (a.is_map()) {
    const Map& am = a.as_map();
    const Map& bm = b.as_map();
    if (am.size() != bm.size()) return true;
    // With equal sizes and unique keys, finding each key of one map in the other is enough. Values
    // inside are compared with plain `==`, so a list nested in a map does not get the loose
    // comparison of `lists_differ`.
    for (const auto& [key, value] : am) {
      const Value* other = bm.find(key);
      if (other == nullptr || !(value == *other)) return true;
    }
    return false;
  }
  if (a.is_list()) return lists_differ(a.as_list(), b.as_list());
  return !(a == b);
}

}  // namespace

bool objects_differ(const BaseObject& a, const BaseObject& b, const Value& exclude_attributes) {
  const types::StringList exclude =
      exclude_attributes.is_null() ? types::StringList{} : types::forceStringList(exclude_attributes);
  // Inherits the one-sidedness of `==`, and a generated default differs from everything, itself
  // included.
  if (!(a == b)) return true;
  const Map other = b.to_hash();
  // `type` is among the keys, so a subclass object with the same ident still differs unless "type"
  // is excluded. Fields that only `b` has are not looked at.
  for (const auto& [key, value] : a.to_hash()) {
    if (std::find(exclude.begin(), exclude.end(), key) != exclude.end()) continue;
    const Value* theirs = other.find(key);
    // A field missing in `b` counts as null, so it makes a difference only if `a` has a value
    // there.
    const Value null;
    if (values_differ(value, theirs != nullptr ? *theirs : null)) return true;
  }
  return false;
}

}  // namespace kelm::objects
