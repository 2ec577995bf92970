// Configs and config states: Config, UnicodeConfig, BoolConfig and ConfigState.

#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/objects/class_specs.hpp"
#include "common/objects/field_setters.hpp"

namespace kelm::objects {

using types::List;
using types::Value;

namespace {

// Duplicates go before counting, so [true, true] is one default value here.
void set_bool_config_default_values(BaseObject& object, std::size_t field, const Value& value) {
  // Members are forced to booleans first, so differently written equal values collapse: ["yes",
  // true] becomes [true, true] and then [true]. After this step the list can hold at most one true
  // and one false.
  const List values = unique_values(field_value(types::forceBoolList(value)).as_list());
  // More than one value can only mean that both booleans are present, which is why the message can
  // be a fixed text. Throwing before the store keeps the old default values in place.
  if (values.size() > 1) {
    throw exceptions::BackendBadValueError("Bool config cannot have multiple default values: [False, True]");
  }
  // The shared setter then checks the value against the possible values already set and sorts.
  // With at most one default left, it has no reason to turn multiValue on.
  set_value_list(object, field, Value(values));
}

// Sorted, with every null after all other values.
void set_config_state_values(BaseObject& object, std::size_t field, const Value& value) {
  // Unlike the list setter of configs, this one neither drops duplicates nor applies the
  // value-list rules.
  List values = types::forceList(value);
  // Nulls have to be split off first, because ordering a null against any other value throws
  // TypeError. For ["c", null, "a"] the partition gives ["c", "a", null], sorting the front part
  // gives ["a", "c"], and the null is appended again.
  const auto nulls = std::stable_partition(values.begin(), values.end(), [](const Value& v) { return !v.is_null(); });
  List others(values.begin(), nulls);
  // A mix such as [1, "a"] throws here, before the store, so the object keeps its earlier values.
  sort_values(others);
  others.insert(others.end(), nulls, values.end());
  object.store(field, Value(std::move(others)));
}

}  // namespace

// UnicodeConfig and BoolConfig name Config as their base and restate its fields only to change
// setters or defaults, so a change to a Config field can reach both.
std::vector<ClassSpec> config_class_specs() {
  std::vector<ClassSpec> specs;
  // The optional fields are set in table order: defaults are matched against possible values
  // already set, and multiValue is applied after the defaults.
  specs.push_back(ClassSpec{
      .name = "Config",
      .base = "Entity",
      .backend_method_prefix = "config",
      .storage = StorageSpec{.table = "CONFIG", .id_column = "configId"},
      .foreign_id_attributes = {"configId"},
      .fields =
          {
              required("id", force<&types::forceConfigId>),
              optional("description", force<&types::forceString>),
              optional("possibleValues", nullptr).with_setter(set_value_list).default_direct(Value(List{})),
              optional("defaultValues", nullptr).with_setter(set_value_list).default_direct(Value(List{})),
              optional("editable", force<&types::forceBool>).default_direct(Value(true)),
              optional("multiValue", nullptr).with_setter(set_multi_value).default_direct(Value(false)),
          },
      .text_form =
          std::vector<TextFormField>{
              {"id"}, {"description"}, {"possibleValues"}, {"defaultValues"}, {"editable"}, {"multiValue"}},
  });
  // The text setters convert members before duplicates are removed, so [1, "1"] ends up as ["1"].
  // An omitted description becomes an empty text, while a null passed explicitly stays null.
  specs.push_back(ClassSpec{
      .name = "UnicodeConfig",
      .base = "Config",
      .fields =
          {
              as_base("id"),
              as_base("description").given_by_default(Value("")),
              as_base("possibleValues").with_setter(set_text_value_list),
              as_base("defaultValues").with_setter(set_text_value_list),
              as_base("editable"),
              as_base("multiValue"),
          },
  });
  // Its constructor takes three fields and hands the config's constructor fixed possible values,
  // editable false and multiValue false.
  specs.push_back(ClassSpec{
      .name = "BoolConfig",
      .base = "Config",
      .fields =
          {
              as_base("id"),
              as_base("description"),
              as_base("defaultValues")
                  .with_setter(set_bool_config_default_values)
                  .default_direct_before_base(Value(List{Value(false)})),
              base_field("possibleValues")
                  .given_by_default(Value(List{Value(true), Value(false)}))
                  .with_setter(set_bool_possible_values),
              base_field("editable").given_by_default(Value(false)),
              base_field("multiValue").given_by_default(Value(false)),
          },
      .text_form = std::vector<TextFormField>{{"id"}, {"description"}, {"defaultValues"}},
  });
  // The two required ids identify a state. "values" stays null when omitted and becomes an empty
  // list only once setDefaults runs, so a reader can meet either.
  specs.push_back(ClassSpec{
      .name = "ConfigState",
      .base = "Relationship",
      .backend_method_prefix = "configState",
      .storage = StorageSpec{.table = "CONFIG_STATE", .client_id_column = "objectId"},
      .fields =
          {
              required("configId", force<&types::forceConfigId>),
              required("objectId", force<&types::forceObjectId>),
              optional("values", nullptr).with_setter(set_config_state_values).default_through_setter(Value(List{})),
          },
      .text_form = std::vector<TextFormField>{{"configId"}, {"objectId"}, {"values"}},
  });
  return specs;
}

}  // namespace kelm::objects
