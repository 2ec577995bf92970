/*
 * Builds the specs that together name one software. A setter tests for emptiness before the
 * forcing function runs and stores through the object itself.
 */
#include "common/objects/software_fields.hpp"

#include "common/objects/base_object.hpp"

namespace kelm::objects {

namespace {

// An empty value is stored as the empty text instead of being refused by the forcing.
template <auto Function>
void empty_or_forced(BaseObject& object, std::size_t field, const types::Value& value) {
  // Emptiness is tested first, so with this setter a null version becomes "" and never reaches the
  // forcing that would make it "none".
  object.store(field, value.truthy() ? field_value(Function(value)) : types::Value(""));
}

}  // namespace

std::vector<FieldSpec> software_ident_fields(bool empty_versions) {
  auto version = [empty_versions](std::string_view name) {
    FieldSpec spec = required(name, force<&types::forceStringLower>);
    // Replaces only how a value is stored; the field stays required.
    if (empty_versions) spec = std::move(spec).with_setter(empty_or_forced<&types::forceStringLower>);
    return spec;
  };
  return {
      required("name", force<&types::forceString>),
      version("version"),
      version("subVersion"),
      required("language", nullptr).with_setter(empty_or_forced<&types::forceLanguageCode>),
      required("architecture", nullptr).with_setter(empty_or_forced<&types::forceArchitecture>),
  };
}

}  // namespace kelm::objects
