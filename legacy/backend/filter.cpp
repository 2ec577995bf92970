/*
 * Decides whether an object, given as a map of attributes, satisfies a filter map. The constructor
 * turns the filter into a list of conditions, and matches() walks the object's attributes and
 * tests those that have one. Conditions on different attributes must all hold, while one matching
 * value is enough within a condition. Wildcard patterns are compiled on first use and kept for
 * later objects.
 */
#include "legacy/backend/filter.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/version.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using types::Map;
using types::Value;

struct ObjectFilter::Condition {
  std::string attribute;
  // Points into the caller's filter map, which must therefore outlive the ObjectFilter; read only
  // to build messages.
  const Value* entry;
  std::vector<std::string> values;
};

namespace {

bool is_operator_char(char c) { return c == '<' || c == '=' || c == '>'; }

// "<op><digits and dots>" at the start of `text` (blanks allowed before and between).
std::optional<std::pair<std::string, std::string>> version_condition(const std::string& text) {
  // ">= 4.2" gives {">=", "4.2"}; "abc" has no operator and ">=abc" no number, so both give
  // nullopt.
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  const std::size_t op_start = pos;
  while (pos < text.size() && is_operator_char(text[pos])) ++pos;
  if (pos == op_start) return std::nullopt;
  std::string op = text.substr(op_start, pos - op_start);
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  const std::size_t number_start = pos;
  while (pos < text.size() && (std::isdigit(static_cast<unsigned char>(text[pos])) || text[pos] == '.')) ++pos;
  if (pos == number_start) return std::nullopt;
  return std::make_pair(std::move(op), text.substr(number_start, pos - number_start));
}

}  // namespace

ObjectFilter::ObjectFilter(const Map& filter) {
  for (const auto& [attribute, entry] : filter) {
    if (!entry.truthy()) continue;  // null, false, 0, "" and [] set no condition
    conditions_.push_back({attribute, &entry, types::forceUnicodeList(entry)});
  }
}

ObjectFilter::~ObjectFilter() = default;

// Compiled patterns are looked up by the raw filter value. Each sits behind a unique_ptr, so a
// returned reference stays valid when patterns_ grows.
const types::Pattern& ObjectFilter::pattern(const std::string& filter_value) const {
  for (const auto& [source, compiled] : patterns_) {
    if (source == filter_value) return *compiled;
  }
  // "web*" becomes "^web.*$"; the anchors are needed because search mode would otherwise accept a
  // match inside the text.
  std::string source = "^";
  for (const char c : filter_value) {
    if (c == '*') {
      source += ".*";
    } else {
      source += c;
    }
  }
  source += "$";
  auto compiled = std::make_unique<types::Pattern>(source, types::PatternMode::search);
  patterns_.emplace_back(filter_value, std::move(compiled));
  return *patterns_.back().second;
}

bool ObjectFilter::attribute_matches(const Condition& condition, const Value& value) const {
  const std::vector<std::string>& wanted = condition.values;
  const std::string text = types::forceString(value);
  // Plain equality comes first, so the special rules below see only values whose text is not among
  // the wanted ones.
  if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) return true;
  // A list value also matches as a whole, with the same items in the same order.
  if (types::forceUnicodeList(value) == wanted) return true;

  for (const std::string& filter_value : wanted) {
    if (condition.attribute == "type") {
      const objects::ObjectClass* cls = objects::find_object_type(filter_value);
      // An unknown class name is an error rather than a mismatch; matches() rethrows it as
      // BackendError.
      if (cls == nullptr) throw std::invalid_argument(fmt::format("{} is no object class", types::quote(filter_value)));
      const auto& subs = cls->subClasses();
      // The exact class name was handled above, so this adds the classes derived from it.
      if (std::any_of(subs.begin(), subs.end(), [&](const objects::ObjectClass* sub) { return sub->name() == text; })) {
        return true;
      }
      continue;
    }
    if (value.is_list()) {
      const auto& items = value.as_list();
      if (std::any_of(items.begin(), items.end(),
                      [&](const Value& item) { return types::forceString(item) == filter_value; })) {
        return true;
      }
      continue;
    }
    // Null and booleans can match only through the equality tests above.
    if (value.is_null() || value.is_bool()) continue;
    auto condition_of_value = version_condition(filter_value);
    if (value.is_number() || condition_of_value) {
      // The number 5 against ">3" compares "5" > "3" as versions. A number without an operator in
      // the filter is compared with "==", and never reaches the wildcard test.
      const auto [op, number] = condition_of_value ? *condition_of_value : std::make_pair(std::string("=="), filter_value);
      try {
        if (utils::compare_versions(text, op, number)) return true;
      } catch (const exceptions::ValueError&) {
        // A bad version or operator is no match, not an error.
      }
      continue;
    }
    if (filter_value.find('*') != std::string::npos) {
      if (pattern(filter_value).matches(text)) return true;
    }
  }
  return false;
}

bool ObjectFilter::matches(const Map& object_hash) const {
  auto& log = util::general_logger();
  // The texts of the debug lines are only built when someone reads them.
  const bool debug = log.is_enabled_for(logging::DEBUG);
  // The loop runs over the object's attributes, so a condition on an attribute the object lacks is
  // not tested and does not reject it. With no conditions, every object matches.
  for (const auto& [attribute, value] : object_hash) {
    const auto condition = std::find_if(conditions_.begin(), conditions_.end(),
                                        [&](const Condition& c) { return c.attribute == attribute; });
    if (condition == conditions_.end()) continue;
    bool matched = false;
    try {
      if (debug) log.debug("Testing match of filter {} of attribute {} with value {}", types::forceString(*condition->entry),
                types::quote(attribute), types::forceString(value));
      matched = attribute_matches(*condition, value);
    } catch (const std::exception& error) {
      // Adds the filter, attribute and value to the message, since the inner error does not know
      // which attribute was tested.
      throw exceptions::BackendError(
          fmt::format("Testing match of filter {} of attribute '{}' with value {} failed: {}",
                      types::forceString(*condition->entry), attribute, types::forceString(value), error.what()));
    }
    if (!matched) return false;
    if (debug) log.debug("Value {} matched filter {}, attribute {}", types::forceString(value),
              types::forceString(*condition->entry), types::quote(attribute));
  }
  return true;
}

// Builds the conditions anew on each call; to test many objects against one filter, keep an
// ObjectFilter so that its conditions and patterns are reused.
bool object_hash_matches(const Map& object_hash, const Map& filter) { return ObjectFilter(filter).matches(object_hash); }

}  // namespace kelm::legacy::backend
