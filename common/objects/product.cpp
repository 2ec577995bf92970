// Products, their properties and dependencies: Product, LocalbootProduct, NetbootProduct,
// ProductProperty, UnicodeProductProperty, BoolProductProperty and ProductDependency.

#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/objects/class_specs.hpp"
#include "common/objects/field_setters.hpp"

namespace kelm::objects {

using types::List;
using types::Value;

namespace {

// Texts sorted by code point; duplicates stay.
void set_sorted_texts(BaseObject& object, std::size_t field, const Value& value) {
  types::StringList texts = types::forceStringList(value);
  // Two objects given the same texts in different order thus store equal lists. Comparing UTF-8
  // byte by byte yields the code point order.
  std::sort(texts.begin(), texts.end());
  object.store(field, field_value(std::move(texts)));
}

void set_pxe_config_template(BaseObject& object, std::size_t field, const Value& value) {
  // A value that is not truthy becomes null, so an empty template and a missing one are stored
  // alike. Other values go in as they are, without being forced to a text.
  object.store(field, value.truthy() ? value : Value());
}

// Counted before duplicates go, so [true, true] is refused here (unlike a boolean config).
void set_bool_property_default_values(BaseObject& object, std::size_t field, const Value& value) {
  // Forced to booleans first, so that the count and the error message both see the converted list.
  // One value or none passes and goes on to set_value_list; two or more are refused even when they
  // are equal.
  const Value values = field_value(types::forceBoolList(value));
  if (values.as_list().size() > 1) {
    throw exceptions::BackendBadValueError("Bool product property cannot have multiple default values: " +
                                           types::repr(values));
  }
  set_value_list(object, field, values);
}

// Ignores the value it is handed: a caller that passes true still gets false stored.
void set_editable_false(BaseObject& object, std::size_t field, const Value&) { object.store(field, Value(false)); }

// Shared by the script fields of a product. The default is an empty text, not null, and is
// declared to pass through the same filename setter as a given value.
FieldSpec script(std::string_view name) {
  return optional(name, force<&types::forceFilename>).default_through_setter(Value(""));
}

}  // namespace

// The order of the specs matters. The registry looks for a base among the classes already built,
// so Product must precede its two subclasses and ProductProperty its own two. The object types
// keep this order as well, which puts Product ahead of ProductProperty and ProductDependency,
// whose productId refers to it.
std::vector<ClassSpec> product_class_specs() {
  std::vector<ClassSpec> specs;
  // The three required fields form the identity in the order written here: an ident "app;1.0;2" is
  // read as id app, productVersion 1.0 and packageVersion 2. Moving one of them would change how
  // such texts are decoded. The foreign id productId is declared once here and inherited by both
  // subclasses.
  specs.push_back(ClassSpec{
      .name = "Product",
      .base = "Entity",
      .backend_method_prefix = "product",
      .storage = StorageSpec{.table = "PRODUCT", .id_column = "productId"},
      .foreign_id_attributes = {"productId"},
      .fields =
          {
              required("id", force<&types::forceProductId>),
              required("productVersion", force<&types::forceProductVersion>),
              required("packageVersion", force<&types::forcePackageVersion>),
              text("name"),
              optional("licenseRequired", force<&types::forceBool>).default_through_setter(Value(false)),
              script("setupScript"),
              script("uninstallScript"),
              script("updateScript"),
              script("alwaysScript"),
              script("onceScript"),
              script("customScript"),
              script("userLoginScript"),
              optional("priority", force<&types::forceProductPriority>).default_through_setter(Value(0)),
              text("description"),
              text("advice"),
              text("changelog"),
              optional("productClassIds", nullptr).with_setter(set_sorted_texts).default_through_setter(Value(List{})),
              optional("windowsSoftwareIds", nullptr)
                  .with_setter(set_sorted_texts)
                  .default_through_setter(Value(List{})),
          },
      .text_form = std::vector<TextFormField>{{"id"}, {"name"}, {"productVersion"}, {"packageVersion"}},
  });
  // Without a field list it takes over the parameters of Product unchanged. As soon as a subclass
  // lists fields, as NetbootProduct does, an inherited one left out of the list is no longer a
  // parameter.
  specs.push_back(ClassSpec{.name = "LocalbootProduct", .base = "Product"});
  // No userLoginScript parameter: the field stays null until setDefaults, and a map's value for
  // it is dropped.
  specs.push_back(ClassSpec{
      .name = "NetbootProduct",
      .base = "Product",
      .fields =
          {
              as_base("id"),
              as_base("productVersion"),
              as_base("packageVersion"),
              as_base("name"),
              as_base("licenseRequired"),
              as_base("setupScript"),
              as_base("uninstallScript"),
              as_base("updateScript"),
              as_base("alwaysScript"),
              as_base("onceScript"),
              as_base("customScript"),
              as_base("priority"),
              as_base("description"),
              as_base("advice"),
              as_base("changelog"),
              as_base("productClassIds"),
              as_base("windowsSoftwareIds"),
              optional("pxeConfigTemplate", nullptr).with_setter(set_pxe_config_template),
          },
  });
  // The identity is that of a product plus propertyId, four parts in all. No foreign id is
  // declared, so no single field of another class refers to a property. In the text form an empty
  // description or list is left out, whereas editable and multiValue are tested for null and
  // therefore appear even when false.
  specs.push_back(ClassSpec{
      .name = "ProductProperty",
      .base = "Entity",
      .backend_method_prefix = "productProperty",
      .storage = StorageSpec{.table = "PRODUCT_PROPERTY"},
      .fields =
          {
              required("productId", force<&types::forceProductId>),
              required("productVersion", force<&types::forceProductVersion>),
              required("packageVersion", force<&types::forcePackageVersion>),
              required("propertyId", force<&types::forceProductPropertyId>),
              text("description"),
              optional("possibleValues", nullptr).with_setter(set_value_list).default_through_setter(Value(List{})),
              optional("defaultValues", nullptr).with_setter(set_value_list).default_through_setter(Value(List{})),
              optional("editable", force<&types::forceBool>).default_through_setter(Value(true)),
              optional("multiValue", nullptr).with_setter(set_multi_value).default_through_setter(Value(false)),
          },
      .text_form = std::vector<TextFormField>{{"productId"},
                                              {"productVersion"},
                                              {"packageVersion"},
                                              {"propertyId"},
                                              {"description", ShowWhen::NotEmpty},
                                              {"defaultValues", ShowWhen::NotEmpty},
                                              {"possibleValues", ShowWhen::NotEmpty},
                                              {"editable", ShowWhen::NotNull},
                                              {"multiValue", ShowWhen::NotNull}},
  });
  // Takes the same nine parameters as its base in the same order and replaces only the setters of
  // the two value lists, so that they hold texts. The unchanged ones are repeated because a field
  // left out here would stop being a parameter.
  specs.push_back(ClassSpec{
      .name = "UnicodeProductProperty",
      .base = "ProductProperty",
      .fields =
          {
              as_base("productId"),
              as_base("productVersion"),
              as_base("packageVersion"),
              as_base("propertyId"),
              as_base("description"),
              as_base("possibleValues").with_setter(set_text_value_list),
              as_base("defaultValues").with_setter(set_text_value_list),
              as_base("editable"),
              as_base("multiValue"),
          },
  });
  // Narrows a property to one boolean. The default for defaultValues is [false], a single entry
  // and so within the limit that set_bool_property_default_values enforces. The given values for
  // the other fields are both booleans as possibleValues, and false for editable and multiValue.
  // These three are left out of the text form, which otherwise shows what the base shows.
  specs.push_back(ClassSpec{
      .name = "BoolProductProperty",
      .base = "ProductProperty",
      .fields =
          {
              as_base("productId"),
              as_base("productVersion"),
              as_base("packageVersion"),
              as_base("propertyId"),
              as_base("description"),
              as_base("defaultValues")
                  .with_setter(set_bool_property_default_values)
                  .default_direct_before_base(Value(List{Value(false)})),
              base_field("possibleValues")
                  .given_by_default(Value(List{Value(true), Value(false)}))
                  .with_setter(set_bool_possible_values),
              base_field("editable").given_by_default(Value(false)).with_setter(set_editable_false),
              base_field("multiValue").given_by_default(Value(false)),
          },
      .text_form = std::vector<TextFormField>{{"productId"},
                                              {"productVersion"},
                                              {"packageVersion"},
                                              {"propertyId"},
                                              {"description", ShowWhen::NotEmpty},
                                              {"defaultValues", ShowWhen::NotEmpty}},
  });
  // The five required fields form the identity, so one product version can have separate
  // dependencies for each action and each required product. The optional fields lie outside it:
  // two dependencies that differ only in requiredAction or requirementType have the same ident.
  // None of the optional fields declares a default here, so this description supplies no value for
  // one that is left out.
  specs.push_back(ClassSpec{
      .name = "ProductDependency",
      .base = "Relationship",
      .backend_method_prefix = "productDependency",
      .storage = StorageSpec{.table = "PRODUCT_DEPENDENCY"},
      .fields =
          {
              required("productId", force<&types::forceProductId>),
              required("productVersion", force<&types::forceProductVersion>),
              required("packageVersion", force<&types::forcePackageVersion>),
              required("productAction", force<&types::forceActionRequest>),
              required("requiredProductId", force<&types::forceProductId>),
              optional("requiredProductVersion", force<&types::forceProductVersion>),
              optional("requiredPackageVersion", force<&types::forcePackageVersion>),
              optional("requiredAction", force<&types::forceActionRequest>),
              optional("requiredInstallationStatus", force<&types::forceInstallationStatus>),
              optional("requirementType", force<&types::forceRequirementType>),
          },
  });
  return specs;
}

}  // namespace kelm::objects
