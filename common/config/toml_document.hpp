#pragma once
// A TOML text that can be read as values and edited in place. An edit replaces only the source
// span of the changed value, or appends a missing key to its table or a missing table to the end,
// so comments, layout and entries of other programs stay as they were. After every edit the text
// is parsed again and checked; an edit that cannot be made in place (a key defined by a dotted
// key or an inline table, for example) falls back to a full serialisation of the document.
//
// Not thread-safe: callers that share a document hold their own lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::config {

class TomlDocument {
 public:
  // Parses `text`; throws kelm::exceptions::ValueError naming `source_name`, line and column
  // when it is no valid TOML.
  explicit TomlDocument(std::string text, std::string source_name = "<string>");
  ~TomlDocument();
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;

  const std::string& text() const { return text_; }

  // The whole document as a map of plain values; dates and times become their TOML text.
  types::Map to_map() const;
  // The value under `table` and `key`, or nothing when either is missing.
  std::optional<types::Value> get(std::string_view table, std::string_view key) const;
  // Sets `key` of `table` (creating the table when missing). Throws kelm::exceptions::TypeError
  // for values TOML cannot hold (null, bytes, integers beyond 64 signed bits).
  void set(std::string_view table, std::string_view key, const types::Value& value);

 private:
  struct Parsed;
  void reparse();
  bool try_set_in_place(std::string_view table, std::string_view key, const std::string& value_text);
  void set_by_serialising(std::string_view table, std::string_view key, const types::Value& value);

  std::string text_;
  std::string source_name_;
  std::unique_ptr<Parsed> parsed_;
};

// The TOML form of a value: basic strings with escapes, inline arrays and inline tables.
// Throws kelm::exceptions::TypeError for values TOML cannot hold.
std::string toml_value_text(const types::Value& value);
// A key as TOML writes it: bare when it may be, else a quoted basic string.
std::string toml_key_text(std::string_view key);

}  // namespace kelm::config
