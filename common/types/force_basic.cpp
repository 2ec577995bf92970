// Forcing of the general kinds: lists, texts, booleans, maps.
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "common/types/force.hpp"
#include "common/types/force_internal.hpp"

namespace kelm::types {

using force_detail::fail_quoted;

// Any value that is not a list, null included, becomes a list of one element.
List forceList(const Value& value) {
  if (value.is_list()) return value.as_list();
  return List{value};
}

// Bytes pass through unchanged when they are valid UTF-8; otherwise they fall to repr like
// numbers, null and containers, so this never throws for a bad encoding.
std::string forceString(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_bytes()) {
    const std::string& data = value.as_bytes().data;
    if (force_detail::is_valid_utf8(data)) return data;
  }
  return repr(value);
}

// The string case is handled first to spare the copy that forceString would return.
std::string forceStringLower(const Value& value) {
  if (value.is_string()) return lower_text(value.as_string());
  return lower_text(forceString(value));
}

std::string forceStringUpper(const Value& value) {
  if (value.is_string()) return upper_text(value.as_string());
  return upper_text(forceString(value));
}

std::string forceFilename(const Value& value) { return forceString(value); }

std::string forceActionProgress(const Value& value) { return forceString(value); }

bool forceBool(const Value& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) {
    const std::string& text = value.as_string();
    // Every word below is ASCII, so a text of more than five bytes can only be a longer one.
    if (text.size() <= 5) {
      // Folds ASCII letters in a stack buffer, avoiding an allocation and the Unicode mapping.
      // "Off" becomes "off" and gives false.
      char lower[6] = {};
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      const std::string_view word(lower, text.size());
      if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
      if (word == "false" || word == "no" || word == "off" || word == "0") return false;
    }
  }
  // Reached by other kinds and by texts that are none of the eight words, such as "maybe"; these
  // follow the value's own truth rule.
  return value.truthy();
}

Map forceDict(const Value& value) {
  if (value.is_null()) return Map{};
  if (value.is_map()) return value.as_map();
  fail_quoted("Not a dict ", forceString(value));
}

namespace {

// A hash consistent with Value's equality: equal numbers of different kinds hash alike.
struct ValueHash {
  const List* list;
  std::size_t operator()(std::size_t index) const {
    const Value& v = (*list)[index];
    switch (v.kind()) {
      case Kind::Int:
      case Kind::UInt:
      case Kind::Double: {
        // Large integers that round to the same double merely collide here; ValueEqual still tells
        // them apart by the values' own equality.
        const double d = v.as_double();
        if (std::isnan(d)) return 0x9e3779b9u;
        // 0.0 and -0.0 compare equal, so both must hash as 0.0.
        return std::hash<double>{}(d == 0.0 ? 0.0 : d);
      }
      case Kind::String: return std::hash<std::string_view>{}(v.as_string());
      case Kind::Bytes: return std::hash<std::string_view>{}(v.as_bytes().data) ^ 0x5bd1e995u;
      case Kind::Bool: return v.as_bool() ? 0x27d4eb2du : 0x165667b1u;
      // The remaining kinds hash by kind alone, so equal values still agree, but many lists or
      // maps in one input share a bucket and are compared one by one.
      default: return static_cast<std::size_t>(v.kind());
    }
  }
};

struct ValueEqual {
  const List* list;
  bool operator()(std::size_t a, std::size_t b) const { return (*list)[a] == (*list)[b]; }
};

}  // namespace

// Keeps the first of equal elements and the input order on both paths.
List forceUniqueList(const Value& value) {
  if (!value.is_list()) return List{value};
  const List& input = value.as_list();
  List out;
  out.reserve(input.size());
  // Short lists are compared pairwise, at most 120 comparisons for 16 elements, without building a
  // hash set.
  if (input.size() <= 16) {
    for (const Value& element : input) {
      bool seen = false;
      for (const Value& kept : out) {
        if (kept == element) {
          seen = true;
          break;
        }
      }
      if (!seen) out.push_back(element);
    }
    return out;
  }
  // The set stores positions, not copies; hash and equality read the elements through the pointer,
  // so input must stay unchanged while the set lives.
  std::unordered_set<std::size_t, ValueHash, ValueEqual> seen(input.size(), ValueHash{&input}, ValueEqual{&input});
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (seen.insert(i).second) out.push_back(input[i]);
  }
  return out;
}

}  // namespace kelm::types
