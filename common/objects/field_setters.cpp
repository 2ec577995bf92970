/*
 * Orders mixed values and keeps the possible values, default values and multiValue of an object
 * consistent with each other. The list setters force and deduplicate their input, store it, and
 * then let apply_value_list_rules read both lists back from the object, adjust them and store the
 * result. Sorting throws for values without a common order, so the steps are arranged to leave the
 * object unchanged on failure. The multiValue setter reads the defaults that are already stored,
 * so defaults have to be set before it.
 */
#include "common/objects/field_setters.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/timestamp.hpp"

namespace kelm::objects {

using types::Kind;
using types::List;
using types::Value;

namespace {

bool is_numeric(const Value& v) { return v.is_bool() || v.is_number(); }

// Being noreturn, it lets compare_values end in this call without a return value.
[[noreturn]] void no_common_order(const Value& a, const Value& b) {
  throw exceptions::TypeError("'<' not supported between instances of '" + std::string(types::kind_name(a.kind())) +
                              "' and '" + std::string(types::kind_name(b.kind())) + "'");
}

// Negative, zero or positive as a is below, equal to or above b.
int compare_numbers(const Value& a, const Value& b) {
  auto as_int = [](const Value& v) -> std::int64_t { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); };
  // Integers and booleans are compared as 64-bit integers, because a double cannot tell apart all
  // integers above 2^53. Only when a fraction is involved do both sides become doubles, as for
  // true against 0.5, which compares 1.0 with 0.5.
  const bool a_exact = a.is_bool() || a.kind() == Kind::Int;
  const bool b_exact = b.is_bool() || b.kind() == Kind::Int;
  if (a_exact && b_exact) {
    const std::int64_t x = as_int(a);
    const std::int64_t y = as_int(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const double x = a.is_bool() ? (a.as_bool() ? 1.0 : 0.0) : a.as_double();
  const double y = b.is_bool() ? (b.as_bool() ? 1.0 : 0.0) : b.as_double();
  return x < y ? -1 : (x > y ? 1 : 0);
}

int compare_values(const Value& a, const Value& b) {
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
  // Compares byte by byte, which for UTF-8 text gives the same order as comparing code points.
  if (a.is_string() && b.is_string()) return a.as_string().compare(b.as_string());
  if (a.is_bytes() && b.is_bytes()) return a.as_bytes().data.compare(b.as_bytes().data);
  if (a.is_list() && b.is_list()) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Equal members are skipped before any ordering, so nulls at the same place do no harm:
      // [null, 1] against [null, 2] is decided by 1 and 2. If one list is a prefix of the other,
      // the shorter comes first.
      if (x[i] == y[i]) continue;
      return compare_values(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  // Reached for two nulls as well. A list with a single null still sorts, since one member needs
  // no comparison.
  no_common_order(a, b);
}

std::optional<std::size_t> field_of(const BaseObject& object, std::string_view name) {
  return object.objectClass().field_index(name);
}

}  // namespace

bool value_less(const Value& a, const Value& b) { return compare_values(a, b) < 0; }

void sort_values(List& values) { std::stable_sort(values.begin(), values.end(), value_less); }

List unique_values(const List& values) {
  List out;
  out.reserve(values.size());
  for (const Value& value : values) {
    // A linear search by equality rather than a sort, so that lists without a common order get
    // through and first places are kept. The cost grows with the square of the length.
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return out;
}

void apply_value_list_rules(BaseObject& object) {
  // Both list fields must exist in the object's class, as the results are dereferenced unchecked.
  // multiValue may be absent and is tested before use.
  const std::size_t possible_field = *field_of(object, "possibleValues");
  const std::size_t default_field = *field_of(object, "defaultValues");
  const std::optional<std::size_t> multi_field = field_of(object, "multiValue");

  // Works on copies, so nothing in the object changes until both sorts have succeeded.
  Value possible = object.value(possible_field);
  Value defaults = object.value(default_field);
  if (possible.is_null()) possible = Value(List{});
  // Null and empty defaults both count as none: they are neither filtered nor copied to the
  // possible values, and null stays null.
  const bool has_defaults = defaults.is_list() && !defaults.as_list().empty();
  if (!possible.as_list().empty() && has_defaults) {
    const List& allowed = possible.as_list();
    List kept;
    for (const Value& value : defaults.as_list()) {
      if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) kept.push_back(value);
    }
    defaults = Value(std::move(kept));
  } else if (possible.as_list().empty() && has_defaults) {
    possible = defaults;
  }
  if (defaults.is_list()) sort_values(defaults.as_list());
  sort_values(possible.as_list());
  // Both lists are sorted before anything is stored, so a list without common order leaves the
  // object as it was.
  const bool many_defaults = defaults.is_list() && defaults.as_list().size() > 1;
  // The count of defaults is taken before this point because the moves leave the local lists
  // without their content.
  object.store(possible_field, std::move(possible));
  object.store(default_field, std::move(defaults));
  // Only ever raises the flag. Going back to one default does not reset it to false.
  if (many_defaults && multi_field) object.store(*multi_field, Value(true));
}

void set_value_list(BaseObject& object, std::size_t field, const Value& value) {
  // A copy, since the store that follows replaces the field's value. The rules read the object, so
  // the new list must be stored before they run, and this copy is what undoes that if they throw.
  const Value previous = object.value(field);
  object.store(field, Value(unique_values(types::forceList(value))));
  try {
    apply_value_list_rules(object);
  } catch (...) {
    // Restoring this one field is enough, because the rules sort before they store anything.
    object.store(field, previous);
    throw;
  }
}

void set_text_value_list(BaseObject& object, std::size_t field, const Value& value) {
  // Converting first means that a mix such as [1, "x"] has a common order by the time it is
  // sorted.
  set_value_list(object, field, field_value(types::forceStringList(value)));
}

void set_multi_value(BaseObject& object, std::size_t field, const Value& value) {
  bool multi = types::forceBool(value);
  const Value& defaults = object.get("defaultValues");
  // Covers the case where multiValue is set after the defaults: false with two defaults set is
  // stored as true.
  if (defaults.is_list() && defaults.as_list().size() > 1) multi = true;
  object.store(field, Value(multi));
}

void set_bool_possible_values(BaseObject& object, std::size_t field, const Value&) {
  // Goes through the shared setter, so the pair is stored sorted as [false, true] and the defaults
  // are checked again.
  set_value_list(object, field, Value(List{Value(true), Value(false)}));
}

Value utc_now() { return Value(utils::utc_timestamp()); }

}  // namespace kelm::objects
