// Where products are and what happens with them: ProductOnDepot, ProductOnClient and
// ProductPropertyState.

#include "common/objects/class_specs.hpp"
#include "common/objects/field_setters.hpp"
#include "common/objects/object_log.hpp"

namespace kelm::objects {

using types::List;
using types::Value;

namespace {

// Describes three relationship classes as data: each field is paired with a function that converts
// incoming values, or with a setter of its own, and some fields also get a default or a start
// value. The two helpers here are the custom setters, for fields where conversion alone is not
// enough. Both convert first and store last, so input that fails to convert leaves the field as it
// was. The resulting list of specs is returned by value.
constexpr std::size_t kMaxActionProgressCharacters = 250;

// Cut to 250 characters (code points, not bytes), with a warning.
void set_action_progress(BaseObject& object, std::size_t field, const Value& value) {
  std::string text = types::forceActionProgress(value);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character already counted, so "ä" (C3 A4)
    // adds one, not two.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Fires on the first byte of character 251, so i is the byte length of the first 250 whole
    // characters and the cut never splits one: 300 "x" are cut at 250 bytes, 300 "ä" at 500.
    if (++characters > kMaxActionProgressCharacters) {
      object_log::warning("Data truncated for actionProgess");
      text.resize(i);
      break;
    }
  }
  object.store(field, Value(std::move(text)));
}

// Sorting before storing makes the given order irrelevant: {"b", "a"} and {"a", "b"} are held as
// the same list.
void set_sorted_values(BaseObject& object, std::size_t field, const Value& value) {
  List values = types::forceList(value);
  sort_values(values);
  object.store(field, Value(std::move(values)));
}

}  // namespace

// The designated initializers must follow the order in which ClassSpec and StorageSpec declare
// their members, or the code does not compile.
std::vector<ClassSpec> product_state_class_specs() {
  std::vector<ClassSpec> specs;
  // Both versions are required here and belong to the ident, so two versions of one product on a
  // depot are two different objects.
  specs.push_back(ClassSpec{
      .name = "ProductOnDepot",
      .base = "Relationship",
      .backend_method_prefix = "productOnDepot",
      .storage = StorageSpec{.table = "PRODUCT_ON_DEPOT"},
      .fields =
          {
              required("productId", force<&types::forceProductId>),
              required("productType", force<&types::forceProductType>),
              required("productVersion", force<&types::forceProductVersion>),
              required("packageVersion", force<&types::forcePackageVersion>),
              required("depotId", force<&types::forceHostId>),
              optional("locked", force<&types::forceBool>).default_through_setter(Value(false)),
          },
  });
  // The versions are optional here and stay out of the ident, so a version change concerns the
  // same object. Defaults wait for setDefaults, while actionSequence holds -1 from construction.
  // utc_now is passed uncalled, so the time is not fixed when the specs are built.
  specs.push_back(ClassSpec{
      .name = "ProductOnClient",
      .base = "Relationship",
      .backend_method_prefix = "productOnClient",
      .storage = StorageSpec{.table = "PRODUCT_ON_CLIENT", .client_id_column = "clientId"},
      .fields =
          {
              required("productId", force<&types::forceProductId>),
              required("productType", force<&types::forceProductType>),
              required("clientId", force<&types::forceHostId>),
              optional("targetConfiguration", force<&types::forceProductTargetConfiguration>),
              optional("installationStatus", force<&types::forceInstallationStatus>)
                  .default_through_setter(Value("not_installed")),
              optional("actionRequest", force<&types::forceActionRequest>).default_through_setter(Value("none")),
              optional("lastAction", force<&types::forceActionRequest>),
              optional("actionProgress", nullptr).with_setter(set_action_progress),
              optional("actionResult", force<&types::forceActionResult>),
              optional("productVersion", force<&types::forceProductVersion>),
              optional("packageVersion", force<&types::forcePackageVersion>),
              optional("modificationTime", force<&types::forceKelmTimestamp>).default_through_setter(utc_now),
              optional("actionSequence", force<&types::forceInt>).starting_at(Value(-1)),
          },
      .text_form = std::vector<TextFormField>{{"clientId"}, {"productId"}, {"installationStatus"}, {"actionRequest"}},
  });
  // Unlike a config state, null has no place of its own in the order: it makes the setter fail.
  specs.push_back(ClassSpec{
      .name = "ProductPropertyState",
      .base = "Relationship",
      .backend_method_prefix = "productPropertyState",
      .storage = StorageSpec{.table = "PRODUCT_PROPERTY_STATE", .client_id_column = "objectId"},
      .fields =
          {
              required("productId", force<&types::forceProductId>),
              required("propertyId", force<&types::forceProductPropertyId>),
              required("objectId", force<&types::forceObjectId>),
              optional("values", nullptr).with_setter(set_sorted_values).default_through_setter(Value(List{})),
          },
      .text_form =
          std::vector<TextFormField>{{"productId"}, {"propertyId"}, {"objectId"}, {"values", ShowWhen::NotNull}},
  });
  return specs;
}

}  // namespace kelm::objects
