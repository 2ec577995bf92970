#pragma once
// Named durations (milliseconds) of one request, kept in the order their names were first entered:
// the Server-Timing header lists the steps in the order they ran. A request records a handful of
// steps, so a lookup walks the list. Entries are never erased but by clear(), and a new one never
// moves the others: a reference to a duration stays valid while the table lives.

#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::utils {

class TimingTable {
 public:
  using Entry = std::pair<std::string, double>;

  // The duration of `name`, entered as 0 at the end of the list when new.
  double& operator[](std::string_view name) {
    for (Entry& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    return entries_.emplace_back(std::string(name), 0.0).second;
  }

  const double& at(std::string_view name) const {
    for (const Entry& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    throw std::out_of_range("no timing named " + std::string(name));
  }

  std::size_t count(std::string_view name) const {
    for (const Entry& entry : entries_) {
      if (entry.first == name) return 1;
    }
    return 0;
  }

  bool contains(std::string_view name) const { return count(name) == 1; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  std::deque<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::deque<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::deque<Entry> entries_;
};

}  // namespace kelm::utils
