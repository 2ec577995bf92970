/*
 * Keeps a small list of SELECT layouts for each thread, most recently used first, each with the
 * statements built for the filter shapes it has met. A caller asks `find_select_layout` first and,
 * on nullptr, builds the parts and hands them to `keep_select_layout`; the statement for a filter
 * shape is then looked up in, or added to, that layout. All state is thread-local, so there is no
 * locking, and the returned pointers belong to the cache: they end when their layout is evicted or
 * the cache is cleared.
 */
#include "server/backend/mysql/select_cache.hpp"

#include <algorithm>
#include <functional>

namespace vozarerid::backend::mysql::query {
namespace {

// A pool thread serves a handful of read kinds over and over; these bounds keep a thread's share
// to some hundred kilobytes whatever the callers send.
constexpr std::size_t kMaxLayouts = 32;
// This bound applies per layout, so a thread holds at most 32 * 16 = 512 statements.
constexpr std::size_t kMaxStatements = 16;

// The running hash is shifted into itself, so the order of the mixed values matters. Unsigned
// overflow simply wraps.
void mix(std::size_t& hash, std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); }
void mix(std::size_t& hash, std::string_view text) { mix(hash, std::hash<std::string_view>{}(text)); }

// Must agree with `SelectLayout::matches`: whatever that treats as equal has to hash equally here,
// or a kept layout is never found. List sizes are mixed in before the elements so that a string
// moving from one list to the next changes the hash.
std::size_t key_hash(const SelectKey& key) {
  std::size_t hash = std::hash<const void*>{}(key.tables.get());
  mix(hash, key.table);
  mix(hash, key.idents.size());
  for (const std::string& ident : key.idents) mix(hash, ident);
  mix(hash, key.ident_only ? 1U : 2U);
  // An absent list mixes in nothing, while an empty one mixes in 1, which keeps "not given" apart
  // from "none".
  if (key.options.attributes) {
    mix(hash, key.options.attributes->size() + 1);
    for (const std::string& attribute : *key.options.attributes) mix(hash, attribute);
  }
  mix(hash, key.options.aggregates.size());
  for (const auto& [name, expression] : key.options.aggregates) {
    mix(hash, name);
    mix(hash, expression);
  }
  mix(hash, key.options.ace.size());
  for (const acl::RPCACE& entry : key.options.ace) {
    mix(hash, entry.type == acl::AceType::self ? 1U : 2U);
    mix(hash, entry.allowed_attributes.size());
    for (const std::string& attribute : entry.allowed_attributes) mix(hash, attribute);
    mix(hash, entry.denied_attributes.size());
    for (const std::string& attribute : entry.denied_attributes) mix(hash, attribute);
  }
  return hash;
}

// Set when this thread's cache is destroyed at its end; trivially destructible, so a read made
// by a later destructor of the same thread still sees it and builds its statement uncached.
thread_local bool cache_gone = false;

struct ThreadCache {
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() { cache_gone = true; }

  // Most recently used first.
  std::vector<std::unique_ptr<SelectLayout>> layouts;
  SelectCacheCounts counts;
};

// The flag is tested before the thread-local is touched, because using the cache after its
// destructor ran would be undefined. Callers must handle nullptr.
ThreadCache* thread_cache() {
  if (cache_gone) return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}

}  // namespace

// The key only refers to the caller's data, so everything is copied here. Holding `tables_` also
// keeps the map's address from being reused by a newer map, which matters because maps are
// compared by address.
SelectLayout::SelectLayout(const SelectKey& key, std::size_t hash, ColumnMap layout_columns, std::string layout_head,
                           std::string layout_group_by)
    : columns(std::move(layout_columns)),
      head(std::move(layout_head)),
      group_by(std::move(layout_group_by)),
      tables_(key.tables),
      table_(key.table),
      idents_(key.idents.begin(), key.idents.end()),
      ident_only_(key.ident_only),
      attributes_(key.options.attributes),
      aggregates_(key.options.aggregates),
      hash_(hash) {
  for (const acl::RPCACE& entry : key.options.ace) {
    ace_.push_back({entry.type == acl::AceType::self, entry.allowed_attributes, entry.denied_attributes});
  }
}

// The hash only rejects quickly; the full comparison after it keeps a collision from returning
// another read's layout.
bool SelectLayout::matches(const SelectKey& key, std::size_t hash) const {
  if (hash != hash_ || key.tables.get() != tables_.get() || key.table != table_ || key.ident_only != ident_only_ ||
      !std::equal(key.idents.begin(), key.idents.end(), idents_.begin(), idents_.end()) ||
      key.options.attributes != attributes_ || key.options.aggregates != aggregates_ ||
      key.options.ace.size() != ace_.size()) {
    return false;
  }
  // The sizes were found equal above, so indexing both lists is in range. Entry types count only
  // as self or not self.
  for (std::size_t i = 0; i < ace_.size(); ++i) {
    const acl::RPCACE& entry = key.options.ace[i];
    if ((entry.type == acl::AceType::self) != ace_[i].self || entry.allowed_attributes != ace_[i].allowed ||
        entry.denied_attributes != ace_[i].denied) {
      return false;
    }
  }
  return true;
}

// The pointer is good until the next `keep_statement`, which may move or erase the stored texts.
const std::string* SelectLayout::statement(std::string_view filter_shape) const {
  for (const auto& [shape, sql] : statements_) {
    if (shape == filter_shape) return &sql;
  }
  return nullptr;
}

// Drops the statement kept longest, not the one least used, as lookups do not reorder the list.
// Look the shape up first: a second text under the same shape would be hidden by the earlier one.
void SelectLayout::keep_statement(std::string filter_shape, std::string sql) {
  if (statements_.size() >= kMaxStatements) statements_.erase(statements_.begin());
  statements_.emplace_back(std::move(filter_shape), std::move(sql));
}

SelectLayout* find_select_layout(const SelectKey& key) {
  ThreadCache* cache = thread_cache();
  if (cache == nullptr) return nullptr;
  std::vector<std::unique_ptr<SelectLayout>>& layouts = cache->layouts;
  const std::size_t hash = key_hash(key);
  for (auto it = layouts.begin(); it != layouts.end(); ++it) {
    if (!(*it)->matches(key, hash)) continue;
    // Moves the hit to the front and shifts those before it back by one: A, B, C with a hit on C
    // becomes C, A, B. Only the owning pointers move, so layout addresses stay valid.
    std::rotate(layouts.begin(), it, it + 1);
    return layouts.front().get();
  }
  return nullptr;
}

SelectLayout* keep_select_layout(const SelectKey& key, ColumnMap columns, std::string head, std::string group_by) {
  ThreadCache* cache = thread_cache();
  if (cache == nullptr) return nullptr;
  std::vector<std::unique_ptr<SelectLayout>>& layouts = cache->layouts;
  // The last layout is the least recently used. Removing it ends any pointer to it and releases
  // its hold on the table map.
  if (layouts.size() >= kMaxLayouts) layouts.pop_back();
  layouts.insert(layouts.begin(), std::make_unique<SelectLayout>(key, key_hash(key), std::move(columns),
                                                                 std::move(head), std::move(group_by)));
  return layouts.front().get();
}

// Returns a copy of the counts, or zeros once the thread's cache is gone.
SelectCacheCounts select_cache_counts() {
  const ThreadCache* cache = thread_cache();
  return cache == nullptr ? SelectCacheCounts{} : cache->counts;
}

// The conditional selects the counter itself, so the increment lands in the cache. Nothing is
// counted after the cache is gone.
void count_select_statement(bool hit) {
  if (ThreadCache* cache = thread_cache()) ++(hit ? cache->counts.hits : cache->counts.misses);
}

// Layout pointers obtained earlier on this thread are invalid afterwards; other threads keep their
// layouts.
void clear_select_cache() {
  if (ThreadCache* cache = thread_cache()) cache->layouts.clear();
}

}  // namespace vozarerid::backend::mysql::query
