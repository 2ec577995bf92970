/*
 * Splits a statement text once into fixed pieces and named gaps, then fills the gaps with question
 * marks on each call. The split depends on the text alone, so it is kept in a process-wide cache
 * and shared read-only between threads; values are looked up afresh for each call, because a
 * list's length changes the resulting text. The scanners step over quoted texts and comments as
 * whole units, so nothing inside them is taken for a parameter or a lock phrase. The first keyword
 * decides the kind, and the lock check counts for queries alone.
 */
#include "server/backend/mysql/statement.hpp"

#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::backend::mysql {

using kelm::exceptions::ValueError;
using kelm::types::Map;
using kelm::types::Value;

namespace {

// Whether the gap follows IN is settled while parsing, but it matters only at binding, when the
// value turns out to be a list or not.
struct Placeholder {
  std::string name;
  bool after_in = false;
};

// A statement text cut at its placeholders: text[0] placeholder[0] text[1] ... text[n].
struct ParsedStatement {
  std::vector<std::string> texts;
  std::vector<Placeholder> placeholders;
  StatementKind kind = StatementKind::other;
  bool locking = false;
};

// The cast matters: passing a negative char to the cctype functions is undefined, and bytes of
// UTF-8 text can be negative.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

// The last word before `end` (ignoring blanks), upper-cased.
std::string word_before(std::string_view text, std::size_t end) {
  std::size_t stop = end;
  while (stop > 0 && std::isspace(static_cast<unsigned char>(text[stop - 1]))) --stop;
  std::size_t start = stop;
  while (start > 0 && is_word_char(text[start - 1])) --start;
  std::string word(text.substr(start, stop - start));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// Expects `pos` on the opening quote and returns the position just after the closing one, or the
// end of the text if the quote is never closed. A backslash hides the next character except in
// backquotes, so 'a\'b' is one text while `a\` ends at its second backquote.
std::size_t skip_quoted(std::string_view sql, std::size_t pos) {
  const char quote = sql[pos++];
  while (pos < sql.size()) {
    const char c = sql[pos++];
    if (c == '\\' && quote != '`') {
      if (pos < sql.size()) ++pos;
    } else if (c == quote) {
      if (pos < sql.size() && sql[pos] == quote) {
        ++pos;  // doubled quote inside
      } else {
        return pos;
      }
    }
  }
  return pos;
}

// Copies everything except parameters unchanged, so the pieces joined again give the caller's text
// with its comments and line breaks.
std::shared_ptr<const ParsedStatement> parse_statement(std::string_view sql) {
  auto parsed = std::make_shared<ParsedStatement>();
  parsed->kind = statement_kind(sql);
  // A write with FOR UPDATE in its inner SELECT is therefore not marked as locking.
  parsed->locking = parsed->kind == StatementKind::query && takes_row_locks(sql);
  std::string current;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = skip_quoted(sql, pos);
      current.append(sql.substr(pos, end - pos));
      pos = end;
    } else if ((c == '-' && sql.substr(pos, 3) == "-- ") || c == '#') {
      const std::size_t end = sql.find('\n', pos);
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
      current.append(sql.substr(pos, stop - pos));
      pos = stop;
    } else if (c == '/' && sql.substr(pos, 2) == "/*") {
      const std::size_t end = sql.find("*/", pos + 2);
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      current.append(sql.substr(pos, stop - pos));
      pos = stop;
    } else if (c == ':' && pos + 1 < sql.size() && is_name_start(sql[pos + 1]) &&
               (pos == 0 || (!is_word_char(sql[pos - 1]) && sql[pos - 1] != ':'))) {
      std::size_t end = pos + 1;
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
      // The word is looked up directly before the colon, across blanks only. In "x IN (:ids)" a
      // parenthesis stands there, so the word is empty and a list value will be refused.
      Placeholder placeholder{std::string(sql.substr(pos + 1, end - pos - 1)), word_before(sql, pos) == "IN"};
      parsed->texts.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next piece is
      // collected.
      current.clear();
      parsed->placeholders.push_back(std::move(placeholder));
      pos = end;
    } else if (c == ':' && pos + 1 < sql.size() && sql[pos + 1] == ':') {
      // Both colons are taken together; a name after them is then ordinary text, as in "::text".
      current.append("::");
      pos += 2;
    } else {
      current += c;
      ++pos;
    }
  }
  // The tail is added even when empty, which keeps one more text than placeholders;
  // `bind_statement` relies on this when it appends the last text.
  parsed->texts.push_back(std::move(current));
  return parsed;
}

// Parses of the texts seen so far. Statements are written in code, so the set is small; it is
// emptied when it grows beyond that, in case some caller builds texts at run time.
struct TextHash {
  using is_transparent = void;
  // The transparent hash, with std::equal_to<>, lets the cache be searched by string_view without
  // building a string. It works because the standard gives equal hashes to a string and a view of
  // the same characters.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

std::shared_ptr<const ParsedStatement> cached_parse(std::string_view sql) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const ParsedStatement>, TextHash, std::equal_to<>> cache;
  constexpr std::size_t kMaxCached = 4096;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(sql); it != cache.end()) return it->second;
  }
  // Parsing happens outside the lock so that a long text does not hold up other threads. Two
  // threads may parse the same text at once; `emplace` keeps the first result and the other thread
  // returns its own equal one.
  auto parsed = parse_statement(sql);
  std::lock_guard lock(mutex);
  // Callers that still hold a parse are unaffected by the clearing, since they share its
  // ownership.
  if (cache.size() >= kMaxCached) cache.clear();
  cache.emplace(std::string(sql), parsed);
  return parsed;
}

// An IN list without elements: a sub-query that yields no row.
constexpr std::string_view kEmptyInList = "(SELECT 1 FROM DUAL WHERE 1 = 0)";

}  // namespace

// Returns an empty word when the text has nothing but blanks and comments or continues with
// something other than a letter; `statement_kind` then answers `other`.
std::string first_keyword(std::string_view sql) {
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      ++pos;
    } else if (sql.substr(pos, 2) == "/*") {
      const std::size_t end = sql.find("*/", pos + 2);
      pos = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (sql.substr(pos, 3) == "-- " || c == '#') {
      const std::size_t end = sql.find('\n', pos);
      pos = end == std::string_view::npos ? sql.size() : end + 1;
    } else {
      break;
    }
  }
  std::size_t end = pos;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(pos, end - pos));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

bool takes_row_locks(std::string_view sql) {
  // The last two words seen, upper-cased; quoted texts and punctuation break a phrase, comments
  // and blanks do not.
  std::string before_last;
  std::string last;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (c == '\'' || c == '"' || c == '`') {
      pos = skip_quoted(sql, pos);
      before_last.clear();
      last.clear();
    } else if ((c == '-' && sql.substr(pos, 3) == "-- ") || c == '#') {
      const std::size_t end = sql.find('\n', pos);
      pos = end == std::string_view::npos ? sql.size() : end;
    } else if (c == '/' && sql.substr(pos, 2) == "/*") {
      const std::size_t end = sql.find("*/", pos + 2);
      pos = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (is_word_char(c)) {
      std::size_t end = pos;
      while (end < sql.size() && is_word_char(sql[end])) ++end;
      std::string word(sql.substr(pos, end - pos));
      for (char& w : word) w = static_cast<char>(std::toupper(static_cast<unsigned char>(w)));
      // Only the last three words of LOCK IN SHARE MODE are compared: at MODE, `before_last` is IN
      // and `last` is SHARE.
      if ((last == "FOR" && (word == "UPDATE" || word == "SHARE")) ||
          (before_last == "IN" && last == "SHARE" && word == "MODE")) {
        return true;
      }
      before_last = std::move(last);
      last = std::move(word);
      pos = end;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        before_last.clear();
        last.clear();
      }
      ++pos;
    }
  }
  return false;
}

StatementKind statement_kind(std::string_view sql) {
  const std::string word = first_keyword(sql);
  if (word == "SELECT" || word == "WITH") return StatementKind::query;
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE") return StatementKind::write;
  return StatementKind::other;
}

// The result holds pointers to the values, not copies, so `params` must outlive it and stay
// unchanged while the values are in use.
BoundStatement bind_statement(std::string_view sql, const Map& params) {
  const auto parsed = cached_parse(sql);
  BoundStatement bound;
  bound.kind = parsed->kind;
  bound.locking = parsed->locking;
  // "KILL :id" is of kind `other`, yet its parameter makes it prepared.
  bound.prepared = parsed->kind != StatementKind::other || !parsed->placeholders.empty();
  bound.sql.reserve(sql.size());
  for (std::size_t i = 0; i < parsed->placeholders.size(); ++i) {
    bound.sql += parsed->texts[i];
    const Placeholder& placeholder = parsed->placeholders[i];
    const Value* value = params.find(placeholder.name);
    // A null pointer here means that the name is absent from the map.
    if (value == nullptr) {
      throw ValueError(fmt::format("A value is required for bind parameter '{}'", placeholder.name));
    }
    if (!value->is_list()) {
      bound.sql += '?';
      bound.values.push_back(value);
      continue;
    }
    if (!placeholder.after_in) {
      throw ValueError(fmt::format("List value of bind parameter '{}' is only allowed after IN", placeholder.name));
    }
    // Set for an empty list too, since its text also differs from that of a filled one.
    bound.expanded = true;
    const auto& list = value->as_list();
    if (list.empty()) {
      // MySQL does not accept "IN ()", hence the sub-query. No value is added, so values and
      // question marks still match in number.
      bound.sql += kEmptyInList;
      continue;
    }
    bound.sql += '(';
    for (std::size_t n = 0; n < list.size(); ++n) {
      if (n > 0) bound.sql += ", ";
      bound.sql += '?';
      bound.values.push_back(&list[n]);
    }
    bound.sql += ')';
  }
  bound.sql += parsed->texts.back();
  // Checked after all lists are expanded, because the limit applies to their sum.
  if (bound.values.size() > kMaxBoundValues) {
    throw ValueError(fmt::format("Too many values in one statement: {}, at most {}", bound.values.size(), kMaxBoundValues));
  }
  return bound;
}

bool is_plain_identifier(std::string_view name) {
  // 64 is MySQL's own limit for the length of such names.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string quote_identifier(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    throw ValueError(fmt::format("Invalid identifier {}", kelm::types::quote(name)));
  }
  std::string out = "`";
  for (const char c : name) {
    // Doubling keeps a backquote from ending the name early: we`ird becomes `we``ird`. A backslash
    // is copied as it is, which agrees with how `skip_quoted` reads backquoted names.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace vozarerid::backend::mysql
