/*
 * Turns loosely typed input into objects of a wanted class, or refuses it with a ValueError that
 * quotes the input. An object whose class fits passes through by pointer. A map, and JSON text
 * that decodes to a map, ends in from_map, which picks the class and builds the object. The
 * ObjectValue overloads unwrap their argument and hand plain values to the Value overloads, and
 * the list forms apply the single forms element by element.
 */
#include "common/objects/force_object.hpp"

#include <exception>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"

namespace kelm::objects {

using types::Value;

namespace {

// Being noreturn, it can end a function that returns an ObjectPtr without a return statement after
// it.
[[noreturn]] void refuse(const std::string& printed, const ObjectClass& wanted, const std::string& reason = {}) {
  std::string message = printed + " is not a " + std::string(wanted.name());
  if (!reason.empty()) message += ": " + reason;
  throw exceptions::ValueError(std::move(message));
}

// `printed()` gives the value as a refusal quotes it: printed only for a refusal, since most maps
// become objects and printing each one cost as much as making it.
template <typename Printed>
ObjectPtr from_map(const types::Map& map, const ObjectClass& wanted, const Printed& printed) {
  const ObjectClass* cls = &wanted;
  if (const Value* type = map.find("type")) {
    // A `type` that is not a string is treated like an unknown class name, so it is refused rather
    // than ignored.
    const ObjectClass* named = type->is_string() ? find_object_type(type->as_string()) : nullptr;
    if (named == nullptr) refuse(printed(), wanted, "Invalid object type: " + types::to_text(*type));
    if (!named->is_subclass_of(wanted)) refuse(printed(), wanted);
    cls = named;
  }
  // The refusals above stay outside this try; inside it their message would be wrapped in a second
  // "is not a".
  try {
    return std::make_shared<BaseObject>(cls->fromHash(map));
  } catch (const std::exception& error) {
    refuse(printed(), wanted, exceptions::error_text(error));
  }
}

}  // namespace

ObjectPtr forceObjectClass(const Value& value, const ObjectClass& wanted) {
  const auto printed = [&value] { return types::repr(value); };
  if (value.is_map()) return from_map(value.as_map(), wanted, printed);
  // Only the very first character counts: text with a space before the brace is refused at the end
  // like any other string.
  if (value.is_string() && value.as_string().starts_with('{')) {
    // The JSON text of a map is taken like the map itself, so the result is always of the
    // wanted class.
    Value decoded;
    try {
      decoded = types::json_decode(value.as_string());
    } catch (const std::exception& error) {
      refuse(types::repr(value), wanted, exceptions::error_text(error));
    }
    // `printed` still refers to the original value, so a refusal quotes the JSON text and not the
    // decoded map.
    if (decoded.is_map()) return from_map(decoded.as_map(), wanted, printed);
  }
  refuse(types::repr(value), wanted);
}

ObjectPtr forceObjectClass(const ObjectValue& value, const ObjectClass& wanted) {
  if (value.is_object()) {
    if (value.object()->objectClass().is_subclass_of(wanted)) return value.object();
    refuse(value.object()->repr(), wanted);
  }
  if (value.is_value()) return forceObjectClass(value.value(), wanted);
  // The map is converted to plain values for building, while the message prints the unconverted
  // one.
  if (value.is_map()) return from_map(to_value(value).as_map(), wanted, [&value] { return repr(value); });
  refuse(repr(value), wanted);
}

ObjectList forceObjectClassList(const ObjectValue& value, const ObjectClass& wanted) {
  ObjectList out;
  if (value.is_list()) {
    out.reserve(value.list().size());
    // The first element that is refused throws, so a partly filled list is never returned.
    for (const auto& item : value.list()) out.push_back(forceObjectClass(item, wanted));
  } else if (value.is_value() && value.value().is_list()) {
    return forceObjectClassList(value.value(), wanted);
  } else {
    out.push_back(forceObjectClass(value, wanted));
  }
  return out;
}

ObjectList forceObjectClassList(const Value& value, const ObjectClass& wanted) {
  ObjectList out;
  if (value.is_list()) {
    out.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) out.push_back(forceObjectClass(item, wanted));
  } else {
    out.push_back(forceObjectClass(value, wanted));
  }
  return out;
}

}  // namespace kelm::objects
