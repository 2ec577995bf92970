/*
 * Turns class descriptions into lookup tables and builds objects from them. Builder functions fill
 * the rows that the `ObjectClass` constructor merges with tables copied from its base, so a base
 * must be complete before its subclasses; `finish` later adds names that depend on the registered
 * subclasses. Maps, JSON text and database rows are reduced to value pointers indexed by
 * parameter, which `construct_from` passes to the setters in construction order. Classes with a
 * construct function bypass that and receive the named values. For rows, `RowReader` caches the
 * column layout per class, with `fromHash` as the fallback.
 */
#include "common/objects/object_class.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/objects/base_object.hpp"
#include "common/objects/ident_values.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"

namespace kelm::objects {

using types::List;
using types::Map;
using types::Value;

// Like the other modifiers, this works on a temporary and returns it by move, so calls chain onto
// a builder, as in `optional(name, force).starting_at(value)`.
FieldSpec FieldSpec::starting_at(Value value) && {
  start = std::move(value);
  return std::move(*this);
}

FieldSpec FieldSpec::given_by_default(Value value) && {
  argument = std::move(value);
  return std::move(*this);
}

// Sets both `argument` and the flag: `construct_from` swaps in the fixed value only when
// `argument` is present, even if the caller passed something.
FieldSpec FieldSpec::ignoring_given(Value value) && {
  argument = std::move(value);
  ignore_given = true;
  return std::move(*this);
}

FieldSpec FieldSpec::with_setter(SetterFunction function) && {
  setter = function;
  return std::move(*this);
}

// A row holds one `DefaultSpec`, so a later default call in the same chain replaces an earlier
// one.
FieldSpec FieldSpec::default_through_setter(Value value) && {
  defaults = DefaultSpec{DefaultSpec::Mode::ThroughSetter, std::move(value), nullptr};
  return std::move(*this);
}

// The function is stored, not its result: `DefaultSpec::make` calls it each time, so two objects
// can get different values.
FieldSpec FieldSpec::default_through_setter(ValueGenerator generate) && {
  defaults = DefaultSpec{DefaultSpec::Mode::ThroughSetter, Value(), generate};
  return std::move(*this);
}

FieldSpec FieldSpec::default_direct(Value value) && {
  defaults = DefaultSpec{DefaultSpec::Mode::Direct, std::move(value), nullptr};
  return std::move(*this);
}

FieldSpec FieldSpec::default_direct_before_base(Value value) && {
  defaults = DefaultSpec{DefaultSpec::Mode::DirectBeforeBase, std::move(value), nullptr};
  return std::move(*this);
}

// The name is kept as a view here and in the finished `Field`, so its characters must outlive the
// class table; a string literal does.
FieldSpec required(std::string_view name, ForceFunction force) {
  FieldSpec spec;
  spec.name = name;
  spec.arg = Arg::Required;
  spec.force = force;
  return spec;
}

FieldSpec optional(std::string_view name, ForceFunction force) {
  FieldSpec spec;
  spec.name = name;
  spec.arg = Arg::Optional;
  spec.force = force;
  return spec;
}

// `arg` stays at Optional, but that is not the final word: the `ObjectClass` constructor reads the
// required flag from the base's parameter and throws if the base has none.
FieldSpec as_base(std::string_view name) {
  FieldSpec spec;
  spec.name = name;
  spec.as_base = true;
  return spec;
}

// With `Arg::None` no parameter is created. The field gets a construction step only if the row, or
// the base's step for the same field, carries an argument.
FieldSpec base_field(std::string_view name) {
  FieldSpec spec;
  spec.name = name;
  spec.arg = Arg::None;
  spec.as_base = true;
  return spec;
}

Value field_value(std::string text) { return Value(std::move(text)); }
Value field_value(std::int64_t number) { return Value(number); }
Value field_value(bool flag) { return Value(flag); }
// An absent text becomes a null value, which `construct_from` and the text form treat differently
// from an empty text.
Value field_value(std::optional<std::string> text) { return text ? Value(std::move(*text)) : Value(); }
Value field_value(types::StringList texts) {
  List out;
  out.reserve(texts.size());
  for (auto& text : texts) out.emplace_back(std::move(text));
  return Value(std::move(out));
}
Value field_value(std::vector<bool> flags) {
  List out;
  out.reserve(flags.size());
  // `std::vector<bool>` yields proxy objects, so each element is read into a real `bool` before a
  // value is built from it.
  for (bool flag : flags) out.emplace_back(flag);
  return Value(std::move(out));
}
Value field_value(List values) { return Value(std::move(values)); }

namespace {

// Positions found by name, remembered per thread: reads look up the same few names of the same
// classes for every row and every object. A slot is picked by the addresses of the table and of
// the name and counts only when the entry at its position bears the name asked for (names are
// unique within a table), so a stale or shared slot costs a search, never a wrong answer.
struct NameSlot {
  const void* table = nullptr;
  std::size_t position = 0;
};

// Mixes addresses and length, not characters, so picking a slot costs the same for long and short
// names. The same text at another address may land in another slot, which then fills separately.
// Being thread-local, the slots need no lock.
NameSlot& name_slot(const void* table, std::string_view name) {
  thread_local std::array<NameSlot, 256> slots;
  const std::size_t hash = (reinterpret_cast<std::uintptr_t>(table) >> 4) ^
                           (reinterpret_cast<std::uintptr_t>(name.data()) >> 3) ^ name.size();
  return slots[hash % slots.size()];
}

[[noreturn]] void table_error(std::string_view cls, std::string_view what, std::string_view field) {
  // A fault in a class description, found when the registry is built.
  throw std::logic_error(std::string(cls) + ": " + std::string(what) + " '" + std::string(field) + "'");
}

}  // namespace

// Resolves one description against a base that must already be built and must outlive this object:
// its tables are copied, but `base_` and possibly `storage_` keep pointing into it.
ObjectClass::ObjectClass(const ClassSpec& spec, const ObjectClass* base) : name_(spec.name), base_(base) {
  construct_ = spec.construct != nullptr ? spec.construct : (base != nullptr ? base->construct_ : nullptr);
  // Tests whether a prefix was given, not whether it has text, so a class can replace its base's
  // prefix with an empty one.
  if (spec.backend_method_prefix) {
    backend_method_prefix_ = *spec.backend_method_prefix;
  } else if (base != nullptr) {
    backend_method_prefix_ = base->backend_method_prefix_;
  }
  own_storage_ = spec.storage;
  // Points into this object's own member or into an ancestor's, which is one reason the class
  // cannot be copied: a copy would point into the original.
  storage_ = own_storage_ ? &*own_storage_ : (base != nullptr ? base->storage_ : nullptr);
  if (base != nullptr) foreign_id_attributes_ = base->foreign_id_attributes_;
  for (std::string_view name : spec.foreign_id_attributes) {
    if (std::find(foreign_id_attributes_.begin(), foreign_id_attributes_.end(), name) == foreign_id_attributes_.end()) {
      foreign_id_attributes_.emplace_back(name);
    }
  }

  // The fields of the chain: the base's first (its fields are a prefix of ours, so positions in
  // the base's tables stay valid here), then those this class adds, in row order.
  if (base != nullptr) fields_ = base->fields_;
  for (std::size_t r = 0; r < spec.fields.size(); ++r) {
    const FieldSpec& row = spec.fields[r];
    std::optional<std::size_t> index = field_index(row.name);
    if (!index) {
      if (row.as_base) table_error(name_, "no base field", row.name);
      fields_.push_back(Field{row.name, row.force, row.setter, row.start});
      continue;
    }
    // A redeclared field keeps its base position and only its behaviour changes. A full row
    // replaces all three properties, so leaving out the setter removes the base's; a row "as the
    // base" changes the setter only if it names one.
    Field& field = fields_[*index];
    if (!row.as_base) {
      field.force = row.force;
      field.setter = row.setter;
      field.start = row.start;
    } else if (row.setter != nullptr) {
      field.setter = row.setter;
    }
  }

  // Without rows of its own the class has the base's fields exactly, so the copied positions fit
  // unchanged.
  if (spec.fields.empty() && base != nullptr) {
    params_ = base->params_;
    construction_ = base->construction_;
    default_steps_ = base->default_steps_;
  } else {
    // Parameters in row order; a row "as the base" keeps the base's kind of parameter.
    std::vector<std::optional<std::size_t>> param_of_field(fields_.size());
    std::vector<const FieldSpec*> row_for_field(fields_.size(), nullptr);
    for (const FieldSpec& row : spec.fields) {
      const std::size_t index = *field_index(row.name);
      // The first pass cannot notice a repeated name, since its second row simply finds the field
      // that the first one added. The check here catches it.
      if (row_for_field[index] != nullptr) table_error(name_, "field listed twice", row.name);
      row_for_field[index] = &row;
      if (row.arg == Arg::None) continue;
      bool is_required = row.arg == Arg::Required;
      if (row.as_base) {
        const std::optional<std::size_t> base_param = base ? base->param_index(row.name) : std::nullopt;
        if (!base_param) table_error(name_, "no base parameter", row.name);
        is_required = base->params_[*base_param].required;
      }
      param_of_field[index] = params_.size();
      params_.push_back(Param{index, is_required});
    }
    // Parameters follow row order, but steps follow field order. With base fields a, b and rows c,
    // a, the parameters are c=0, a=1 and the fields a=0, b=1, c=2; the steps set a from parameter
    // 1, then c from parameter 0, and b gets no step.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const FieldSpec* row = row_for_field[i];
      if (row == nullptr) continue;  // a base field this constructor neither takes nor hands on
      ConstructionStep step;
      step.field = i;
      step.param = param_of_field[i];
      step.required = step.param && params_[*step.param].required;
      step.argument = row->argument;
      step.ignore_given = row->ignore_given;
      // A row "as the base" that names no argument takes over the one in the base's step, so
      // parameter defaults carry down the chain.
      if (!step.argument && row->as_base && base != nullptr) {
        for (const auto& base_step : base->construction_) {
          if (base_step.field == i) step.argument = base_step.argument;
        }
      }
      // With neither a parameter nor an argument there is nothing to hand the setter, so the field
      // gets no step.
      if (step.argument || step.param) construction_.push_back(std::move(step));
    }

    // The three blocks nest the order of defaults. For A, its subclass B and B's subclass C, the
    // list runs: C before base, B before base, all of A, B after base, C after base.
    for (const FieldSpec& row : spec.fields) {
      if (row.defaults.mode == DefaultSpec::Mode::DirectBeforeBase) {
        default_steps_.push_back(DefaultStep{*field_index(row.name), false, row.defaults});
      }
    }
    if (base != nullptr) {
      default_steps_.insert(default_steps_.end(), base->default_steps_.begin(), base->default_steps_.end());
    }
    for (const FieldSpec& row : spec.fields) {
      const auto mode = row.defaults.mode;
      if (mode == DefaultSpec::Mode::ThroughSetter || mode == DefaultSpec::Mode::Direct) {
        default_steps_.push_back(
            DefaultStep{*field_index(row.name), mode == DefaultSpec::Mode::ThroughSetter, row.defaults});
      }
    }
  }

  // `ident_attributes_` and `ident_fields_` grow together, so equal positions mean the same
  // attribute. `hardwareClass` counts as a mandatory argument, and so as a value `split_ident`
  // expects, but is left out of both lists.
  for (const Param& param : params_) {
    if (!param.required) continue;
    const std::string_view name = fields_[param.field].name;
    mandatory_args_.emplace_back(name);
    if (name != "hardwareClass") {
      ident_attributes_.emplace_back(name);
      ident_fields_.push_back(param.field);
    }
  }

  if (spec.text_form) {
    for (const TextFormField& entry : *spec.text_form) {
      const std::optional<std::size_t> index = field_index(entry.name);
      // `construct_` already includes an inherited function at this point, so subclasses of such a
      // class may name free attributes too.
      if (!index && construct_ == nullptr) table_error(name_, "text form names no field", entry.name);
      text_form_.push_back(TextFormEntry{index, entry.name, entry.when, entry.quote});
    }
  } else if (base != nullptr && base->text_form_custom_) {
    text_form_ = base->text_form_;
  }
  text_form_custom_ = spec.text_form.has_value() || (base != nullptr && base->text_form_custom_);
  // The default form is rebuilt from this class's own ident fields instead of copied, so a
  // subclass with another required parameter shows it as well.
  if (!text_form_custom_) {
    for (std::size_t index : ident_fields_) {
      text_form_.push_back(TextFormEntry{index, fields_[index].name, ShowWhen::Always, TextQuote::Repr});
    }
  }
}

// Must run after the subclasses have been added, since it reads `sub_classes_`. It goes one level
// deep and does not visit the lists of those classes.
void ObjectClass::finish() {
  std::vector<std::string> names;
  auto add_params = [&names](const ObjectClass& cls) {
    for (const Param& param : cls.params_) names.emplace_back(cls.fields_[param.field].name);
  };
  add_params(*this);
  for (const ObjectClass* sub : sub_classes_) add_params(*sub);
  names.emplace_back("type");
  // Sorting is required by the binary search in `is_possible_attribute`; removing duplicates
  // merges parameters that several classes share.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  possible_attributes_ = std::move(names);
}

bool ObjectClass::is_subclass_of(const ObjectClass& other) const {
  for (const ObjectClass* cls = this; cls != nullptr; cls = cls->base_) {
    if (cls == &other) return true;
  }
  return false;
}

// Also called while the constructor is still appending fields. That works because a remembered
// position is checked against the current size and name, and because a failed search is not
// remembered.
std::optional<std::size_t> ObjectClass::field_index(std::string_view name) const {
  NameSlot& slot = name_slot(&fields_, name);
  if (slot.table == &fields_ && slot.position < fields_.size() && fields_[slot.position].name == name) {
    return slot.position;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) {
      slot = {&fields_, i};
      return i;
    }
  }
  return std::nullopt;
}

// Shares the slots with `field_index`, but passes the address of `params_`, so a field position is
// not mistaken for a parameter position.
std::optional<std::size_t> ObjectClass::param_index(std::string_view name) const {
  NameSlot& slot = name_slot(&params_, name);
  if (slot.table == &params_ && slot.position < params_.size() && fields_[params_[slot.position].field].name == name) {
    return slot.position;
  }
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (fields_[params_[i].field].name == name) {
      slot = {&params_, i};
      return i;
    }
  }
  return std::nullopt;
}

// Answers false for every name until `finish` has filled the list. Comparing views avoids building
// a string for each lookup.
bool ObjectClass::is_possible_attribute(std::string_view name) const {
  return std::binary_search(possible_attributes_.begin(), possible_attributes_.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// Expects one entry per parameter. A null pointer means "not given", while a pointer to a null
// value means null was given; the two lead to different results below.
BaseObject ObjectClass::construct_from(const std::vector<const Value*>& arguments) const {
  // Missing arguments are found before any setter runs, as a call with too few arguments would.
  for (const ConstructionStep& step : construction_) {
    if (step.required && arguments[*step.param] == nullptr) {
      throw exceptions::TypeError(std::string(name_) + "() missing required argument: '" +
                                  std::string(fields_[step.field].name) + "'");
    }
  }
  BaseObject object(*this);
  for (const ConstructionStep& step : construction_) {
    const Value* argument = step.param ? arguments[*step.param] : nullptr;
    if (step.required) {
      // A required argument goes to the setter even when its value is null, so the setter decides
      // whether null is acceptable.
      object.set(step.field, *argument);
      continue;
    }
    // Take an optional parameter with the argument 5: left out, the setter gets 5; given 7, it
    // gets 7, or 5 if the row ignores given values. Given null, the 5 is not used and no setter
    // runs, so the field stays as it was.
    if ((argument == nullptr || step.ignore_given) && step.argument) argument = &*step.argument;
    if (argument != nullptr && !argument->is_null()) object.set(step.field, *argument);
  }
  return object;
}

[[noreturn]] void ObjectClass::unexpected_argument(std::string_view name) const {
  throw exceptions::TypeError(std::string(name_) + "() got an unexpected keyword argument '" + std::string(name) + "'");
}

BaseObject ObjectClass::construct(const Map& arguments) const {
  if (construct_ != nullptr) return construct_(*this, arguments);
  std::vector<const Value*> slots(params_.size(), nullptr);
  for (const auto& [key, value] : arguments) {
    const std::optional<std::size_t> param = param_index(key);
    // Stricter than `fromHash`: any name that is no parameter is refused here, `type` included
    // unless the class has such a parameter.
    if (!param) unexpected_argument(key);
    slots[*param] = &value;
  }
  return construct_from(slots);
}

BaseObject ObjectClass::fromHash(const Map& hash) const {
  // A class with its own constructor builds itself from every key but `type`, whatever `type` names.
  if (construct_ != nullptr) {
    Map arguments;
    arguments.reserve(hash.size());
    for (const auto& [key, value] : hash) {
      if (key != "type") arguments.append_unique(key, value);
    }
    return construct_(*this, arguments);
  }
  // Step 1: a `type` the table knows picks the class to build, related or not.
  if (const Value* type = hash.find("type"); type != nullptr && type->is_string()) {
    // Excluding this class ends the recursion: the named class finds itself on its own call and
    // goes on to build. A `type` that is unknown or no string is passed over, and this class is
    // built.
    if (const ObjectClass* named = find_object_type(type->as_string()); named != nullptr && named != this) {
      return named->fromHash(hash);
    }
  }

  std::vector<const Value*> slots(params_.size(), nullptr);
  const Value* ident = nullptr;
  // Keys the class can take go to their parameter; keys that only a registered subclass takes
  // are refused as the constructor would; all others are dropped.
  auto take = [&](const std::string& key, const Value& value) {
    if (const std::optional<std::size_t> param = param_index(key)) {
      slots[*param] = &value;
    } else if (key != "type" && is_possible_attribute(key)) {
      unexpected_argument(key);
    }
  };
  for (const auto& [key, value] : hash) {
    if (key == "ident") {
      ident = &value;
    } else if (key != "type") {
      take(key, value);
    }
  }

  // Step 2: the ident's values override the keys of the same name.
  List ident_values;
  // Handled after the loop so that the ident wins wherever its key stood in the map. The slots
  // only point at values, so `ident_values` is declared outside this block to live until
  // `construct_from` returns.
  if (ident != nullptr) {
    if (ident->is_map()) {
      for (const auto& [key, value] : ident->as_map()) take(key, value);
    } else {
      ident_values = ident_values_of(*this, *ident, hash);
      std::size_t n = 0;
      for (std::size_t p = 0; p < params_.size(); ++p) {
        // Ident values go to the required parameters alone. With a and c required and b optional,
        // the values x, y fill a and c and leave b as the plain keys set it.
        if (params_[p].required) slots[p] = &ident_values[n++];
      }
    }
  }
  return construct_from(slots);
}

// The first row with columns fixes the names and records where `type` stands and whether `ident`
// occurs; later rows are compared with it. A false result sends the row through `fromHash`.
bool RowReader::same_columns(const Map& row) {
  const auto& entries = row.entries();
  if (columns_.empty() && !entries.empty()) {
    columns_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      columns_.push_back(entries[i].first);
      if (entries[i].first == "type") type_column_ = i;
      if (entries[i].first == "ident") has_ident_ = true;
    }
    return true;
  }
  if (entries.size() != columns_.size()) return false;
  // Rows of one statement come in one column order; the first and last names catch a reader
  // handed rows of another statement.
  return entries.empty() || (entries.front().first == columns_.front() && entries.back().first == columns_.back());
}

// Works out each column's target once per class. If a is parameter 0 and x belongs only to a
// subclass, the columns type, a, x give -1, 0, -2. The returned reference points into `layouts_`,
// so it holds only until another layout is added.
const RowReader::Layout& RowReader::layout_of(const ObjectClass& cls) {
  for (const Layout& layout : layouts_) {
    if (layout.cls == &cls) return layout;
  }
  Layout layout{&cls, {}};
  layout.params.reserve(columns_.size());
  for (const std::string& column : columns_) {
    if (const std::optional<std::size_t> param = cls.param_index(column)) {
      layout.params.push_back(static_cast<std::int32_t>(*param));
    } else if (column != "type" && cls.is_possible_attribute(column)) {
      layout.params.push_back(kRefused);
    } else {
      layout.params.push_back(kDropped);
    }
  }
  layouts_.push_back(std::move(layout));
  return layouts_.back();
}

// `class_` is just the starting point, as a `type` column can lead each row to a different class.
BaseObject RowReader::read(const Map& row) { return class_.fromRow(*this, row); }

BaseObject ObjectClass::fromRow(RowReader& reader, const Map& row) const {
  // The order of the tests matters: `same_columns` sets `has_ident_` on the first row, so it has
  // to run before that flag is read.
  if (construct_ != nullptr || !reader.same_columns(row) || reader.has_ident_) return fromHash(row);
  const auto& entries = row.entries();
  if (reader.type_column_) {
    const Value& type = entries[*reader.type_column_].second;
    if (type.is_string()) {
      if (const ObjectClass* named = find_object_type(type.as_string()); named != nullptr && named != this) {
        // The same reader is passed on, so the named class keeps its layout there and rows of
        // mixed types each find their own.
        return named->fromRow(reader, row);
      }
    }
  }
  const RowReader::Layout& layout = reader.layout_of(*this);
  // Clears the pointers into the previous row, which may no longer exist, and fits the size to
  // this class. Reusing the vector saves an allocation per row.
  reader.slots_.assign(params_.size(), nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::int32_t param = layout.params[i];
    if (param >= 0) {
      reader.slots_[static_cast<std::size_t>(param)] = &entries[i].second;
    } else if (param == RowReader::kRefused) {
      // The column's presence is enough to refuse the row, even when its value is null, just as a
      // key is refused in `fromHash`.
      unexpected_argument(entries[i].first);
    }
  }
  return construct_from(reader.slots_);
}

// Pieces stay plain text here; forcing is left to the setters. "a;;b" gives three values with an
// empty one in the middle, and "a;" gives two.
List ObjectClass::split_ident(const Value& ident) const {
  List values;
  if (ident.is_string()) {
    const std::string& text = ident.as_string();
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find(';', start);
      // For the last piece `end` is `npos`, so the length is far too large, and `substr` cuts it
      // to the rest of the text.
      values.emplace_back(std::string_view(text).substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } else if (ident.is_list()) {
    values = ident.as_list();
  }
  // An ident that is neither text nor list arrives here with no values, so it passes only for a
  // class without mandatory arguments.
  if (values.size() != mandatory_args_.size()) {
    List names;
    for (const auto& name : mandatory_args_) names.emplace_back(name);
    throw exceptions::ValueError("Ident " + types::to_text(ident) + " does not match class '" + std::string(name_) +
                                 "' constructor arguments " + types::repr(Value(std::move(names))));
  }
  return values;
}

BaseObject ObjectClass::from_json(std::string_view text) const {
  Value decoded = types::json_decode(text);
  if (!decoded.is_map()) throw exceptions::ValueError("Not a dict '" + types::to_text(decoded) + "'");
  // Without this, `fromHash` could switch to the class that the text names.
  decoded.as_map().erase("type");
  return fromHash(decoded.as_map());
}

}  // namespace kelm::objects
