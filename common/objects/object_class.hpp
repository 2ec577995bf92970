#pragma once
// The class table of the management objects. Every class is described once, as data (`ClassSpec`):
// its name, its base, its fields in constructor order with their forcing, start value, setter
// hook and default. `ObjectClass` is the resolved form of one description, computed once when the
// registry is built and then only read, so any thread may use it. Ident attributes, possible
// attributes, equality, hash, both map forms and construction from maps are derived from it.
//
// Classes are reached by name through `get_object_type` (object_registry.hpp); an `ObjectClass`
// lives as long as the process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/force.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

class BaseObject;
class RowReader;
class ObjectClass;

// A force function of the field's kind, returning the forced value as a `Value`.
using ForceFunction = types::Value (*)(const types::Value&);
// A setter that does more than force. It receives the object, the field's position and the value,
// and stores through `BaseObject::store`. It may read and store other fields of the object.
using SetterFunction = void (*)(BaseObject& object, std::size_t field, const types::Value& value);
using ValueGenerator = types::Value (*)();
// Replaces the constructor of a class whose attributes are not fixed (the hardware classes, whose
// attributes come from configuration): builds the object from all named values.
using ConstructFunction = BaseObject (*)(const ObjectClass& cls, const types::Map& arguments);

// How the class's constructor takes a field.
enum class Arg : std::uint8_t {
  Required,  // a parameter without default; part of the ident
  Optional,  // a parameter that is absent unless given
  None,      // a base-class field the constructor does not take (it may hand the base a value)
};

// What `setDefaults` puts into the field when it is null.
struct DefaultSpec {
  enum class Mode : std::uint8_t {
    None,
    ThroughSetter,     // after the base class's defaults, through the object's setter
    Direct,            // after the base class's defaults, stored without setter
    DirectBeforeBase,  // before the base class's defaults, stored without setter
  };
  Mode mode = Mode::None;
  types::Value value;
  ValueGenerator generate = nullptr;

  types::Value make() const { return generate != nullptr ? generate() : value; }
};

// One row of a class's field table.
struct FieldSpec {
  std::string_view name;
  Arg arg = Arg::Optional;
  // The row says "as the base class": forcing, setter and start value come from the base.
  bool as_base = false;
  // Applied by the plain setter; nullptr stores the value unchanged.
  ForceFunction force = nullptr;
  // Replaces the plain setter.
  SetterFunction setter = nullptr;
  // The field's value before any setter runs.
  types::Value start;
  // The argument handed to the setter when the constructor is not given one (a parameter default,
  // or the value a class hands its base for a field it does not take).
  std::optional<types::Value> argument;
  // The constructor takes the parameter but hands the setter `argument` whatever is given.
  bool ignore_given = false;
  DefaultSpec defaults;

  FieldSpec starting_at(types::Value value) &&;
  FieldSpec given_by_default(types::Value value) &&;
  FieldSpec ignoring_given(types::Value value) &&;
  FieldSpec with_setter(SetterFunction function) &&;
  FieldSpec default_through_setter(types::Value value) &&;
  FieldSpec default_through_setter(ValueGenerator generate) &&;
  FieldSpec default_direct(types::Value value) &&;
  FieldSpec default_direct_before_base(types::Value value) &&;
};

// A required parameter (part of the ident), an optional parameter, a parameter as the base has it,
// and a base field that the constructor does not take.
FieldSpec required(std::string_view name, ForceFunction force);
FieldSpec optional(std::string_view name, ForceFunction force);
FieldSpec as_base(std::string_view name);
FieldSpec base_field(std::string_view name);

// When a field appears in the text form for log lines.
enum class ShowWhen : std::uint8_t { Always, NotNull, NotEmpty, True };
// How the value stands: its printed form ('text', None), its plain text (text, None), or its
// plain text in single quotes ('text', 'None').
enum class TextQuote : std::uint8_t { Repr, Plain, Quoted };
// A name that is no field of the class is allowed only for classes with a `construct` function;
// it is looked up on each object and left out where the object lacks it.
struct TextFormField {
  std::string_view name;
  ShowWhen when = ShowWhen::Always;
  TextQuote quote = TextQuote::Repr;
};

// Where the objects of a type are stored: one row per object.
struct StorageSpec {
  // The SQL table; empty for the hardware types, whose tables come from the hardware configuration.
  std::string_view table;
  // The column that holds the attribute `id`; empty: none, or `id` itself.
  std::string_view id_column = {};
  // The column that names the client a row belongs to; empty: none.
  std::string_view client_id_column = {};
};

struct ClassSpec {
  std::string_view name;
  std::string_view base = {};  // empty only for BaseObject
  // None: the base's prefix.
  std::optional<std::string_view> backend_method_prefix = {};
  // Set: the class is an object type of its own, stored as described. None: the base's storage,
  // if any (subclasses share their type's table).
  std::optional<StorageSpec> storage = {};
  // Names added to the base's list.
  std::vector<std::string_view> foreign_id_attributes = {};
  // Registries, besides the base's, that list this class as a direct subclass.
  std::vector<std::string_view> also_registered_under = {};
  // The constructor's fields in order. Empty: exactly the base's parameters.
  std::vector<FieldSpec> fields = {};
  // None: the base's text form; the base of all shows the ident attributes.
  std::optional<std::vector<TextFormField>> text_form = {};
  // None: the base's. Set: replaces the constructor and `fromHash` (which then only drops `type`).
  ConstructFunction construct = nullptr;
};

// Adapters from the typed force functions to `ForceFunction`: `force<&types::forceHostId>`.
types::Value field_value(std::string text);
types::Value field_value(std::int64_t number);
types::Value field_value(bool flag);
types::Value field_value(std::optional<std::string> text);
types::Value field_value(types::StringList texts);
types::Value field_value(std::vector<bool> flags);
types::Value field_value(types::List values);

template <auto Function>
types::Value force(const types::Value& value) {
  return field_value(Function(value));
}

class ObjectClass {
 public:
  struct Field {
    std::string_view name;
    ForceFunction force = nullptr;
    SetterFunction setter = nullptr;
    types::Value start;
  };
  struct Param {
    std::size_t field = 0;
    bool required = false;
  };
  // One field as the constructor sets it, in construction order (the fields of the first class
  // in the chain first, then those each subclass adds).
  struct ConstructionStep {
    std::size_t field = 0;
    std::optional<std::size_t> param;
    bool required = false;
    std::optional<types::Value> argument;
    bool ignore_given = false;
  };
  struct DefaultStep {
    std::size_t field = 0;
    bool through_setter = false;
    DefaultSpec spec;
  };
  struct TextFormEntry {
    // Unset: an attribute beyond the class's fields, looked up by name on each object.
    std::optional<std::size_t> field;
    std::string_view name;
    ShowWhen when = ShowWhen::Always;
    TextQuote quote = TextQuote::Repr;
  };

  ObjectClass(const ClassSpec& spec, const ObjectClass* base);
  ObjectClass(const ObjectClass&) = delete;
  ObjectClass& operator=(const ObjectClass&) = delete;

  std::string_view name() const { return name_; }
  const ObjectClass* base() const { return base_; }
  // True for this class itself and every class derived from it.
  bool is_subclass_of(const ObjectClass& other) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::optional<std::size_t> field_index(std::string_view name) const;
  const std::vector<Param>& params() const { return params_; }
  std::optional<std::size_t> param_index(std::string_view name) const;
  const std::vector<ConstructionStep>& construction() const { return construction_; }
  const std::vector<DefaultStep>& default_steps() const { return default_steps_; }
  const std::vector<TextFormEntry>& text_form() const { return text_form_; }
  // Field positions of the ident attributes, in order.
  const std::vector<std::size_t>& ident_fields() const { return ident_fields_; }

  // The class views of the object model.
  const std::vector<const ObjectClass*>& subClasses() const { return sub_classes_; }
  std::string_view identSeparator() const { return ";"; }
  const std::vector<std::string>& foreignIdAttributes() const { return foreign_id_attributes_; }
  std::string_view backendMethodPrefix() const { return backend_method_prefix_; }
  // The storage of the class's object type, or nullptr for the abstract bases.
  const StorageSpec* storage() const { return storage_; }
  // True for the class that declares its storage: the object type of it and its subclasses.
  bool is_object_type() const { return own_storage_.has_value(); }

  // Names of the constructor parameters without default, in order.
  const std::vector<std::string>& mandatory_constructor_args() const { return mandatory_args_; }
  // `mandatory_constructor_args` without `hardwareClass`.
  const std::vector<std::string>& ident_attributes() const { return ident_attributes_; }
  // Parameter names of this class and of every class in its registry, plus "type", sorted.
  const std::vector<std::string>& possible_attributes() const { return possible_attributes_; }
  bool is_possible_attribute(std::string_view name) const;

  // Runs the constructor with named arguments. A missing required argument and a name that is no
  // parameter fail with TypeError.
  BaseObject construct(const types::Map& arguments) const;
  // The class's own constructor function, if it has one.
  ConstructFunction construct_function() const { return construct_; }
  // Builds an object from a field map or a transport map (type, ident, unknown keys: see
  // object_registry.hpp).
  BaseObject fromHash(const types::Map& hash) const;
  // `fromHash` of a database row through a reader that knows the row's columns by position.
  BaseObject fromRow(RowReader& reader, const types::Map& row) const;
  // An object of exactly this class from the JSON text of one map; a `type` in the text is
  // overridden.
  BaseObject from_json(std::string_view text) const;
  // The values of an ident (a text split at ";" or a list's members; anything else gives none),
  // one per required parameter. A count that does not match throws ValueError.
  types::List split_ident(const types::Value& ident) const;

 private:
  friend class ObjectRegistry;
  void add_sub_class(const ObjectClass* sub) { sub_classes_.push_back(sub); }
  // Computes what needs the registries of all classes.
  void finish();
  // Runs the constructor with one argument (or nullptr) per parameter.
  BaseObject construct_from(const std::vector<const types::Value*>& arguments) const;
  [[noreturn]] void unexpected_argument(std::string_view name) const;

  std::string_view name_;
  const ObjectClass* base_;
  std::string_view backend_method_prefix_;
  std::optional<StorageSpec> own_storage_;
  const StorageSpec* storage_ = nullptr;
  std::vector<std::string> foreign_id_attributes_;
  std::vector<Field> fields_;
  std::vector<Param> params_;
  std::vector<ConstructionStep> construction_;
  std::vector<DefaultStep> default_steps_;
  std::vector<TextFormEntry> text_form_;
  // False while the text form is the default one, the ident attributes.
  bool text_form_custom_ = false;
  std::vector<std::size_t> ident_fields_;
  std::vector<std::string> mandatory_args_;
  std::vector<std::string> ident_attributes_;
  std::vector<std::string> possible_attributes_;
  std::vector<const ObjectClass*> sub_classes_;
  ConstructFunction construct_ = nullptr;
};

// Builds the objects of one query's rows as `fromHash` would, but with each column's parameter
// looked up once per class instead of once per row: the rows of a query share their columns in
// one order. A row whose columns differ from the first row's goes through `fromHash`. One reader
// per query and thread.
class RowReader {
 public:
  explicit RowReader(const ObjectClass& object_class) : class_(object_class) {}
  BaseObject read(const types::Map& row);

 private:
  friend class ObjectClass;
  // Per column: a parameter position, or one of these.
  static constexpr std::int32_t kDropped = -1;
  static constexpr std::int32_t kRefused = -2;
  struct Layout {
    const ObjectClass* cls = nullptr;
    std::vector<std::int32_t> params;
  };
  bool same_columns(const types::Map& row);
  const Layout& layout_of(const ObjectClass& cls);

  const ObjectClass& class_;
  std::vector<std::string> columns_;
  std::optional<std::size_t> type_column_;
  // Rows with an "ident" column go through `fromHash`.
  bool has_ident_ = false;
  std::vector<Layout> layouts_;
  std::vector<const types::Value*> slots_;
};

}  // namespace kelm::objects
