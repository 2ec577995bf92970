// List variants: the list form of the value, then the element function on each element in
// order; the first failing element fails the call with its own message.
#include "common/types/force.hpp"

namespace kelm::types {

namespace {

// Walks the elements in place instead of copying the list first.
template <typename Function>
auto force_each(const Value& value, Function function) {
  using Element = decltype(function(value));
  // Element is whatever the function returns, so forceActionRequest yields a vector of optionals
  // and forceBool a std::vector<bool>.
  std::vector<Element> out;
  // A single value counts as a list of one, so forceProductIdList on "Firefox" gives {"firefox"}.
  // An empty list gives an empty result.
  if (!value.is_list()) {
    out.push_back(function(value));
    return out;
  }
  const List& list = value.as_list();
  out.reserve(list.size());
  // An exception from the function leaves the loop at once and the partial result is dropped, so
  // callers get either all elements or none.
  for (const Value& element : list) out.push_back(function(element));
  return out;
}

}  // namespace

// The element function is passed by name and its type is deduced, so it must have a single
// overload; adding a second forceString would stop this line from compiling.
StringList forceStringList(const Value& value) { return force_each(value, forceString); }
StringList forceUnicodeLowerList(const Value& value) { return force_each(value, forceStringLower); }
std::vector<Map> forceDictList(const Value& value) { return force_each(value, forceDict); }
std::vector<bool> forceBoolList(const Value& value) { return force_each(value, forceBool); }
std::vector<std::int64_t> forceIntList(const Value& value) { return force_each(value, forceInt); }
StringList forceHostIdList(const Value& value) { return force_each(value, forceHostId); }
StringList forceProductVersionList(const Value& value) { return force_each(value, forceProductVersion); }
StringList forcePackageVersionList(const Value& value) { return force_each(value, forcePackageVersion); }
StringList forceProductIdList(const Value& value) { return force_each(value, forceProductId); }
// An "undefined" element stays in the result as nullopt, so positions still match those of the
// input list.
std::vector<std::optional<std::string>> forceActionRequestList(const Value& value) {
  return force_each(value, forceActionRequest);
}
StringList forceGroupTypeList(const Value& value) { return force_each(value, forceGroupType); }
StringList forceGroupIdList(const Value& value) { return force_each(value, forceGroupId); }
StringList forceObjectIdList(const Value& value) { return force_each(value, forceObjectId); }
StringList forceLicenseContractIdList(const Value& value) { return force_each(value, forceLicenseContractId); }
StringList forceSoftwareLicenseIdList(const Value& value) { return force_each(value, forceSoftwareLicenseId); }
StringList forceLicensePoolIdList(const Value& value) { return force_each(value, forceLicensePoolId); }
StringList forceLanguageCodeList(const Value& value) { return force_each(value, forceLanguageCode); }
StringList forceArchitectureList(const Value& value) { return force_each(value, forceArchitecture); }

}  // namespace kelm::types
