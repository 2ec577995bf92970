#pragma once
// The SELECT texts of object reads, kept per thread. A read's text depends on its table, the
// class's ident attributes, the attributes asked for, the aggregates, the entries' attribute rules
// and the shape of its filter (which attributes, which operators), never on the filter's values:
// a repeated read finds its column layout and its statement here and only binds the new values.
//
// Each layout keeps the table map it was built from alive and is found only with that map, so a
// schema read anew never meets an old text. The cache is bounded: the least recently used
// layouts go first, and a layout keeps a few filter shapes.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend::mysql::query {

// What a read's text depends on apart from its filter.
struct SelectKey {
  const std::shared_ptr<const TableMap>& tables;
  std::string_view table;
  std::span<const std::string> idents;
  // Only the ident attributes are read.
  bool ident_only;
  const SelectOptions& options;
};

// The parts of a read's statement that do not depend on its filter, and the statements built for
// the filter shapes seen so far.
class SelectLayout {
 public:
  SelectLayout(const SelectKey& key, std::size_t hash, ColumnMap columns, std::string head, std::string group_by);

  bool matches(const SelectKey& key, std::size_t hash) const;
  // The statement of a filter shape, or nullptr.
  const std::string* statement(std::string_view filter_shape) const;
  void keep_statement(std::string filter_shape, std::string sql);

  // The columns under their attribute names, as `get_columns` gives them.
  ColumnMap columns;
  // "SELECT <expressions> FROM <tables>".
  std::string head;
  // " GROUP BY ..." or empty.
  std::string group_by;

 private:
  struct Entry {
    bool self = false;
    std::set<std::string, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
  };
  std::shared_ptr<const TableMap> tables_;
  std::string table_;
  std::vector<std::string> idents_;
  bool ident_only_ = false;
  std::optional<std::vector<std::string>> attributes_;
  std::vector<std::pair<std::string, std::string>> aggregates_;
  std::vector<Entry> ace_;
  std::size_t hash_ = 0;
  std::vector<std::pair<std::string, std::string>> statements_;
};

// This thread's layout for `key`, or nullptr.
SelectLayout* find_select_layout(const SelectKey& key);
// Keeps the layout the caller built for `key` in this thread's cache; nullptr once the thread's
// cache is gone (while the thread ends).
SelectLayout* keep_select_layout(const SelectKey& key, ColumnMap columns, std::string head, std::string group_by);

struct SelectCacheCounts {
  // Statements found in the cache and built anew, by this thread.
  std::size_t hits = 0;
  std::size_t misses = 0;
};
SelectCacheCounts select_cache_counts();
void count_select_statement(bool hit);
// Empties this thread's cache (its counts stay).
void clear_select_cache();

}  // namespace vozarerid::backend::mysql::query
