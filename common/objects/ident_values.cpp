/*
 * Finds the values behind an ident, also when a value itself holds ";". ident_values_of counts the
 * parts of the text, and only if the count is wrong does whole_values try the map's own fields; if
 * they do not match the text, split_ident decides.
 */
#include "common/objects/ident_values.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace kelm::objects {

using types::List;
using types::Map;
using types::Value;

namespace {

// Lowers ASCII letters only and ignores the locale; other bytes must match exactly.
char ident_char_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<List> whole_values(const std::vector<std::string>& names, const std::string& text, const Map& hash) {
  List values;
  std::string joined;
  for (const auto& name : names) {
    const Value* value = hash.find(name);
    if (value == nullptr) return std::nullopt;
    // Tests values and not joined, so an empty first value still gets its separator: "" and "a"
    // give ";a".
    if (!values.empty()) joined += ';';
    if (value->is_string()) {
      joined += value->as_string();
    } else if (!value->is_null()) {
      joined += types::to_text(*value);
    }
    values.push_back(*value);
  }
  // The sizes are compared first because this form of std::equal would read past the end of a
  // shorter text.
  const bool same = joined.size() == text.size() &&
                    std::equal(joined.begin(), joined.end(), text.begin(),
                               [](char a, char b) { return ident_char_lower(a) == ident_char_lower(b); });
  if (!same) return std::nullopt;
  return values;
}

}  // namespace

List ident_values_of(const ObjectClass& cls, const Value& ident, const Map& hash) {
  if (ident.is_string()) {
    const std::string& text = ident.as_string();
    const std::size_t parts = static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')) + 1;
    const auto& names = cls.mandatory_constructor_args();
    // With two names, "a;b;c" has three parts; fields "a;b" and "c" join to the same text and are
    // returned whole.
    if (parts != names.size()) {
      if (auto whole = whole_values(names, text, hash)) return std::move(*whole);
    }
  }
  return cls.split_ident(ident);
}

}  // namespace kelm::objects
