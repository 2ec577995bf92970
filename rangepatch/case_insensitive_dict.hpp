#pragma once
// Text keys whose lookups, assignments and deletions ignore case (HTTP header names). A key is
// kept as last assigned; iteration follows first assignment.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::rangepatch {

class CaseInsensitiveDict {
 public:
  using Item = std::pair<std::string, std::string>;

  CaseInsensitiveDict() = default;
  CaseInsensitiveDict(std::initializer_list<Item> items);
  explicit CaseInsensitiveDict(const std::map<std::string, std::string>& items);

  void set(std::string_view key, std::string value);
  // Null when the key is absent.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // True when the key was there.
  bool erase(std::string_view key);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

  // The form of a plain map of the items: {'Content-Type': 'text/plain'}.
  std::string text() const;

 private:
  std::vector<Item>::iterator position(std::string_view key);
  std::vector<Item> items_;
};

}  // namespace kelm::rangepatch
