/*
 * Stores the items in a vector and finds them by comparing keys one after another without case.
 * Both filling constructors go through set(), so no two items have keys that differ in case alone.
 */
#include "rangepatch/case_insensitive_dict.hpp"

#include <algorithm>
#include <cctype>

namespace kelm::rangepatch {
namespace {

// The size check must come first, as std::equal reads as many characters of b as a has. The casts
// are needed because tolower is undefined for most negative values.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    // Quotes and backslashes get a backslash in front: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

CaseInsensitiveDict::CaseInsensitiveDict(std::initializer_list<Item> items) {
  for (const auto& [key, value] : items) set(key, value);
}

// Map order decides between keys that differ in case alone: "A" sorts before "a", so the value of
// "a" wins.
CaseInsensitiveDict::CaseInsensitiveDict(const std::map<std::string, std::string>& items) {
  for (const auto& [key, value] : items) set(key, value);
}

std::vector<CaseInsensitiveDict::Item>::iterator CaseInsensitiveDict::position(std::string_view key) {
  return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return same_key(item.first, key); });
}

void CaseInsensitiveDict::set(std::string_view key, std::string value) {
  auto it = position(key);
  if (it == items_.end()) {
    items_.emplace_back(std::string(key), std::move(value));
  } else {
    it->first = key;
    it->second = std::move(value);
  }
}

const std::string* CaseInsensitiveDict::find(std::string_view key) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return same_key(item.first, key); });
  // The pointer leads into items_, so it must not be used after a set() that adds an item or after
  // an erase().
  return it == items_.end() ? nullptr : &it->second;
}

bool CaseInsensitiveDict::erase(std::string_view key) {
  auto it = position(key);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

std::string CaseInsensitiveDict::text() const {
  std::string out = "{";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items_[i].first);
    out += ": ";
    append_quoted(out, items_[i].second);
  }
  return out + "}";
}

}  // namespace kelm::rangepatch
