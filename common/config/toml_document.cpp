/*
 * Changes single keys of a TOML text while keeping its comments and layout where possible. The
 * text is the master copy; the toml++ tree and the line offsets are derived from it, so every
 * change of the text is followed by reparse(). set() first splices the new value into the text and
 * reads it back as a check; if that fails, it restores the old text and writes the whole tree out
 * anew. Values pass between the program's own type and toml++ nodes by recursive conversion in
 * both directions.
 */
#include "common/config/toml_document.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"

namespace kelm::config {

using kelm::exceptions::TypeError;
using kelm::exceptions::ValueError;
using types::Kind;
using types::List;
using types::Map;
using types::Value;

// Both members describe one state of the text and become stale together when it changes. The
// offsets serve to turn toml++ line and column positions into byte positions.
struct TomlDocument::Parsed {
  toml::table root;
  // Byte offset of the first character of each line (line 1 at index 0).
  std::vector<std::size_t> line_starts;
};

namespace {

// Decides whether a key may stand without quotes. "a.b" may not, because TOML would read the bare
// dot as a path of two keys; an empty key needs quotes too.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The lead byte gives the sequence length and the top bits, and each continuation byte adds six
// more: C3 A9 starts with 3 and becomes 3 * 64 + 41 = 233, which is U+00E9.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length, this holds the smallest code point that needs that many bytes.
    // It rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
    // 0x10FFFF are refused as well.
    const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void append_basic_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) throw ValueError("TOML text is not valid UTF-8: " + types::quote(text));
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Writes lists and maps inline on one line, so the result can stand directly after "key = ". An
// unsupported kind throws even when it is nested deep inside, and `out` then holds partial text.
void append_value_text(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::String: append_basic_string(out, value.as_string()); return;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(value.as_int()); return;
    case Kind::Double: {
      const double d = value.as_double();
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        types::append_double(out, d);
      }
      return;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& element : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_value_text(out, element);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      if (value.as_map().empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [key, element] : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += toml_key_text(key);
        out += " = ";
        append_value_text(out, element);
      }
      out += " }";
      return;
    }
    case Kind::UInt:
    case Kind::Null:
    case Kind::Bytes:
      break;
  }
  throw TypeError(fmt::format("TOML cannot hold a value of type '{}': {}", types::kind_name(value.kind()),
                              types::repr(value)));
}

Value node_to_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return Value(*node.value<std::string>());
    case toml::node_type::integer: return Value(*node.value<std::int64_t>());
    case toml::node_type::floating_point: return Value(*node.value<double>());
    case toml::node_type::boolean: return Value(*node.value<bool>());
    case toml::node_type::array: {
      List list;
      for (const auto& element : *node.as_array()) list.push_back(node_to_value(element));
      return Value(std::move(list));
    }
    case toml::node_type::table: {
      Map map;
      for (const auto& [key, element] : *node.as_table()) map.append_unique(std::string(key.str()), node_to_value(element));
      return Value(std::move(map));
    }
    case toml::node_type::date:
    case toml::node_type::time:
    // Dates and times are handed on as strings in the form toml++ prints them.
    case toml::node_type::date_time: {
      std::ostringstream out;
      node.visit([&out](const auto& n) {
        // The visitor is instantiated for every node type, so the compile-time test is needed to
        // stream only the date and time ones.
        if constexpr (toml::is_date<decltype(n)> || toml::is_time<decltype(n)> || toml::is_date_time<decltype(n)>) {
          out << *n;
        }
      });
      return Value(out.str());
    }
    case toml::node_type::none: break;
  }
  return Value();
}

// Adds `value` to a toml++ container; used when an edit falls back to full serialisation.
template <typename Insert>
void insert_native(const Value& value, Insert&& insert);

toml::array to_toml_array(const List& list) {
  toml::array array;
  for (const auto& element : list) insert_native(element, [&array](auto&& v) { array.push_back(std::move(v)); });
  return array;
}

toml::table to_toml_table(const Map& map) {
  toml::table table;
  for (const auto& [key, element] : map) {
    insert_native(element, [&table, &key](auto&& v) { table.insert_or_assign(key, std::move(v)); });
  }
  return table;
}

// Calls `insert` once with the toml++ form of the value, whose C++ type differs by kind; that is
// why the callers pass generic lambdas. It recurses through the two container helpers above, hence
// the earlier declaration.
template <typename Insert>
void insert_native(const Value& value, Insert&& insert) {
  switch (value.kind()) {
    case Kind::String: insert(std::string(value.as_string())); return;
    case Kind::Bool: insert(value.as_bool()); return;
    case Kind::Int: insert(value.as_int()); return;
    case Kind::Double: insert(value.as_double()); return;
    case Kind::List: insert(to_toml_array(value.as_list())); return;
    case Kind::Map: {
      auto table = to_toml_table(value.as_map());
      // Without this flag the formatter would give a nested map a header section of its own; with
      // it the map is written in braces, as append_value_text() does.
      table.is_inline(true);
      insert(std::move(table));
      return;
    }
    default: {
      std::string unused;
      append_value_text(unused, value);  // throws the type error
    }
  }
}

// Lines and columns count from 1. A line of 0 or one beyond the last gives the end of the text.
// With a line starting at byte 10 whose first character takes two bytes, column 3 is byte 10 + 2 +
// 1 = 13.
std::size_t offset_of(const TomlDocument& doc, const std::vector<std::size_t>& line_starts,
                      const toml::source_position& pos) {
  const auto& text = doc.text();
  if (pos.line == 0 || pos.line > line_starts.size()) return text.size();
  std::size_t offset = line_starts[pos.line - 1];
  // toml++ counts columns in code points.
  for (toml::source_index col = 1; col < pos.column && offset < text.size(); ++col) {
    ++offset;
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  }
  return offset;
}

// True for a table not written in braces, so its content may be spread over several lines or
// sections.
bool is_header_table(const toml::node& node) {
  const auto* table = node.as_table();
  return table != nullptr && !table->is_inline();
}

// An empty array counts as an ordinary value, and testing for it first also protects the access to
// element 0. An array of brace tables, "[{...}]", is an ordinary value too.
bool is_array_of_tables(const toml::node& node) {
  const auto* array = node.as_array();
  return array != nullptr && !array->empty() && array->is_array_of_tables() &&
         !(*array)[0].as_table()->is_inline();
}

}  // namespace

std::string toml_value_text(const Value& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

std::string toml_key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out;
  append_basic_string(out, key);
  return out;
}

TomlDocument::TomlDocument(std::string text, std::string source_name)
    : text_(std::move(text)), source_name_(std::move(source_name)) {
  reparse();
}

// The destructor and the moves are defaulted here, where Parsed is a complete type, since
// destroying it needs the full definition.
TomlDocument::~TomlDocument() = default;
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;

void TomlDocument::reparse() {
  // The new tree is built aside and takes its place only after parsing succeeded. On an error the
  // old tree remains while text_ already holds the new text, so set() has to put the old text
  // back.
  auto parsed = std::make_unique<Parsed>();
  try {
    parsed->root = toml::parse(text_, source_name_);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    throw ValueError(fmt::format("Invalid TOML in {} at line {}, column {}: {}", source_name_, begin.line,
                                 begin.column, error.description()));
  }
  // "a\nb" gives offsets 0 and 2. A text ending in a line break gets one more entry, equal to its
  // size, and the insertion in try_set_in_place() relies on that.
  parsed->line_starts.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') parsed->line_starts.push_back(i + 1);
  }
  parsed_ = std::move(parsed);
}

Map TomlDocument::to_map() const { return node_to_value(parsed_->root).as_map(); }

// Looks exactly one level deep: `table` is a single key, not a dotted path. A missing table, a
// value that is not a table and a missing key all give no value.
std::optional<Value> TomlDocument::get(std::string_view table, std::string_view key) const {
  const auto* table_node = parsed_->root.get(table);
  if (table_node == nullptr || !table_node->is_table()) return std::nullopt;
  const auto* node = table_node->as_table()->get(key);
  if (node == nullptr) return std::nullopt;
  return node_to_value(*node);
}

void TomlDocument::set(std::string_view table, std::string_view key, const Value& value) {
  // Converting first means that an unsupported value throws before the text is touched.
  const std::string value_text = toml_value_text(value);
  // An equal value keeps its present spelling; setting 16 where the text says 0x10 changes
  // nothing.
  if (get(table, key) == std::optional<Value>(value)) return;
  const std::string old_text = text_;
  bool done = false;
  try {
    // Reading the value back catches a splice that still parses but did not put the value where
    // get() finds it.
    done = try_set_in_place(table, key, value_text) && get(table, key) == std::optional<Value>(value);
  } catch (const ValueError&) {
    done = false;
  }
  if (!done) {
    // The tree must match the old text again, because set_by_serialising() starts from it and not
    // from text_.
    text_ = old_text;
    reparse();
    set_by_serialising(table, key, value);
  }
}

// Returns false, with the text unchanged, for layouts it does not handle; true means the text was
// edited and parsed again. The references into the tree and the line offsets are dead after
// reparse(), so nothing may use them past that call.
bool TomlDocument::try_set_in_place(std::string_view table, std::string_view key, const std::string& value_text) {
  const auto& root = parsed_->root;
  const auto& lines = parsed_->line_starts;
  const auto* table_node = root.get(table);

  if (table_node == nullptr) {
    std::string addition;
    if (!text_.empty()) {
      // Leaves one blank line before the new section: "a = 1" gets two line breaks, a text ending
      // in one gets one more, and a text already ending in a blank line gets none.
      if (text_.back() != '\n') addition += '\n';
      if (!(text_ + addition).ends_with("\n\n")) addition += '\n';
    }
    addition += "[" + toml_key_text(table) + "]\n" + toml_key_text(key) + " = " + value_text + "\n";
    text_ += addition;
    reparse();
    return true;
  }
  if (!is_header_table(*table_node)) return false;
  const auto& tbl = *table_node->as_table();

  if (const auto* node = tbl.get(key)) {
    // Such a node has no single stretch of value text that could be swapped for an inline value.
    if (is_header_table(*node) || is_array_of_tables(*node)) return false;
    const auto begin = offset_of(*this, lines, node->source().begin);
    const auto end = offset_of(*this, lines, node->source().end);
    if (begin >= end || end > text_.size()) return false;
    // Only the value's own range is replaced, so "port = 1 # main" set to 2 becomes "port = 2 #
    // main".
    text_.replace(begin, end - begin, value_text);
    reparse();
    return true;
  }

  // The table must have a header of its own ("[name]"), not only subtables or dotted keys.
  const auto header_offset = offset_of(*this, lines, tbl.source().begin);
  if (header_offset >= text_.size() || text_[header_offset] != '[' || text_.compare(header_offset, 2, "[[") == 0) {
    return false;
  }
  const auto close = text_.find(']', header_offset);
  if (close == std::string::npos) return false;
  const std::string name(
      utils::trim(std::string_view(text_).substr(header_offset + 1, close - header_offset - 1), " \t"));
  // A header such as [a.b] may stand for table "a" without being its own, and a key added there
  // would land in the subtable. The name is compared in its bare or escaped form and in both
  // quoted forms. A "]" inside a quoted name ends the search early, so the comparison fails and
  // set() falls back.
  if (name != toml_key_text(table) && name != "\"" + std::string(table) + "\"" && name != "'" + std::string(table) + "'") {
    return false;
  }

  // Insert after the last line of the table's own values, indented like that value's line.
  toml::source_index last_line = tbl.source().begin.line;
  toml::source_index last_key_line = 0;
  for (const auto& [child_key, child] : tbl) {
    // Subtables have sections of their own; a key inserted after one of them would belong to that
    // subtable.
    if (is_header_table(child) || is_array_of_tables(child)) continue;
    if (child.source().end.line >= last_line) {
      last_line = child.source().end.line;
      // The two lines differ for a value spanning several: the new line goes after its end, but
      // the indentation comes from the line where its key begins.
      last_key_line = child_key.source().begin.line;
    }
  }
  std::string indent;
  if (last_key_line > 0 && last_key_line <= lines.size()) {
    const auto start = lines[last_key_line - 1];
    const auto first = text_.find_first_not_of(" \t", start);
    if (first != std::string::npos) indent = text_.substr(start, first - start);
  }
  std::string line = indent + toml_key_text(key) + " = " + value_text + "\n";
  if (last_line < lines.size()) {
    text_.insert(lines[last_line], line);
  } else {
    if (!text_.empty() && text_.back() != '\n') line.insert(line.begin(), '\n');
    text_ += line;
  }
  reparse();
  return true;
}

// Fallback that works for any layout, at the price of the comments and original formatting, which
// the toml++ tree does not hold. It edits a copy of the tree, and reparse() then builds the
// current one from the new text.
void TomlDocument::set_by_serialising(std::string_view table, std::string_view key, const Value& value) {
  toml::table root = parsed_->root;
  auto* table_node = root.get(table);
  // A value of another type under the table's name is replaced by an empty table.
  if (table_node == nullptr || !table_node->is_table()) {
    root.insert_or_assign(table, toml::table{});
    table_node = root.get(table);
  }
  auto& tbl = *table_node->as_table();
  insert_native(value, [&tbl, key](auto&& v) { tbl.insert_or_assign(key, std::move(v)); });
  std::ostringstream out;
  out << toml::toml_formatter(root);
  text_ = out.str();
  // Makes sure the written text ends with a line break, whatever the formatter left at its end.
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  reparse();
}

}  // namespace kelm::config
