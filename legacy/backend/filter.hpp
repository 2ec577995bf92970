#pragma once
// The object filters of the legacy backends, apart from the daemon's SQL filters on purpose: they
// match an object's attribute map by the older rules.
//
// A filter maps attribute names to a value or a list of values. An entry that is empty or false
// (null, false, 0, "", []) and an entry for an attribute the object lacks set no condition. An
// attribute matches when its value forced to a list of texts equals the filter values, or its text
// form is one of them; otherwise the first rule that applies to each filter value decides: `type`
// names an object class whose direct sub-classes match; a list value must hold the filter value;
// null and booleans match nothing more; numbers, and filter values beginning with a run of "<",
// "=", ">" before digits and dots, compare as versions; a "*" makes a pattern anchored at both
// ends in which "*" is any run and every other character keeps its pattern meaning.

#include <memory>
#include <string>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::types {
class Pattern;
}  // namespace kelm::types

namespace kelm::legacy::backend {

// One filter, prepared once and matched against many attribute maps. Wildcard patterns are
// compiled at their first use, once per filter. Not thread-safe (the pattern cache).
class ObjectFilter {
 public:
  explicit ObjectFilter(const types::Map& filter);
  ~ObjectFilter();
  ObjectFilter(const ObjectFilter&) = delete;
  ObjectFilter& operator=(const ObjectFilter&) = delete;

  // True when the attribute map matches. Raises kelm::exceptions::BackendError "Testing match of
  // filter <entry> of attribute '<attribute>' with value <value> failed: <reason>" for a `type`
  // that names no object class or a wildcard that is no valid pattern.
  bool matches(const types::Map& object_hash) const;

 private:
  struct Condition;
  bool attribute_matches(const Condition& condition, const types::Value& value) const;
  const types::Pattern& pattern(const std::string& filter_value) const;

  std::vector<Condition> conditions_;
  mutable std::vector<std::pair<std::string, std::unique_ptr<types::Pattern>>> patterns_;
};

// ObjectFilter(filter).matches(object_hash).
bool object_hash_matches(const types::Map& object_hash, const types::Map& filter);

}  // namespace kelm::legacy::backend
