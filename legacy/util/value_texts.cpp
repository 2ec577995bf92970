/*
 * Turns a value tree into indented JSON, HTML or shell array texts. The public functions first
 * convert their object with objects::to_value, so the recursive writers deal with Value alone. The
 * JSON and HTML writers append to one string that is passed down the recursion. The shell writer
 * instead collects one text per list or map, because a parent refers to a nested collection by its
 * variable name.
 */
#include "legacy/util/value_texts.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"

namespace kelm::legacy::util {
namespace {

using types::Value;

// The next code point of UTF-8 text at `i`, which moves past it; U+FFFD for a bad sequence.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  // The lead byte is consumed before any check, so even a bad sequence moves `i` on and the
  // caller's loop ends. `i` must be below the text size on entry.
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  // Counts the continuation bytes that must follow; -1 marks a byte from 0x80 to 0xBF, which
  // cannot start a character.
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  // The sign is tested first, since -1 cast to size_t would become a huge number. The second test
  // catches a sequence cut off by the end of the text.
  if (extra < 0 || i + static_cast<std::size_t>(extra) > text.size()) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F,
  // which leaves 3; the loop then gives 3 << 6 | 0x29 = 0xE9.
  std::uint32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The offending byte is not consumed and is read next as a start of its own: C3 followed by
    // "A" gives U+FFFD and then "A".
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (c & 0x3F);
    ++i;
  }
  return cp;
}

void write_ascii_json_string(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp >= 0x10000) {
          // Four hex digits end at U+FFFF, so higher characters become a surrogate pair. For
          // U+1F600, v is 0xF600, which gives D800 + 3D = D83D and DC00 + 200 = DE00.
          const std::uint32_t v = cp - 0x10000;
          out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
          out += fmt::format("\\u{:04x}", cp);
        }
    }
  }
  out += '"';
}

// `level` is the depth of the value itself: members are indented one step deeper and the closing
// bracket returns to it. The caller has already written whatever stands before the value, so no
// indent is put before the opening bracket.
void write_beautified(const Value& value, int level, std::string& out) {
  const std::string indent(static_cast<std::size_t>(level + 1) * 4, ' ');
  const std::string closing_indent(static_cast<std::size_t>(level) * 4, ' ');
  if (value.is_list()) {
    const auto& list = value.as_list();
    // Without this an empty list would be spread over two lines.
    if (list.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += indent;
      write_beautified(list[i], level + 1, out);
      out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += closing_indent + "]";
  } else if (value.is_map()) {
    const auto& map = value.as_map();
    if (map.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [key, member] : map) {
      out += indent;
      write_ascii_json_string(key, out);
      out += ": ";
      write_beautified(member, level + 1, out);
      // `i` is raised before the comparison, so the last member gets a line end without a comma.
      out += ++i < map.size() ? ",\n" : "\n";
    }
    out += closing_indent + "}";
  } else if (value.is_string()) {
    write_ascii_json_string(value.as_string(), out);
  } else if (value.is_double()) {
    const double d = value.as_double();
    // Strict JSON has no form for these values; the names are the ones Python's json module
    // writes.
    out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : types::format_double(d);
  } else if (value.is_bytes()) {
    // Tested before the last branch, so bytes never get to the general encoder.
    throw exceptions::TypeError("Object of type bytes is not JSON serializable");
  } else {
    types::json_encode(value, out);
  }
}

void write_html(const Value& value, std::string& out) {
  static constexpr std::string_view kDivision = "<div style=\"padding-left: 3em;\">";
  if (value.is_list()) {
    out += '[';
    const auto& list = value.as_list();
    if (!list.empty()) {
      // The division is opened only when there are elements, so an empty list stays "[]".
      out += kDivision;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ",<br />\n";
        write_html(list[i], out);
      }
      out += "</div>";
    }
    out += ']';
  } else if (value.is_map()) {
    out += '{';
    const auto& map = value.as_map();
    if (!map.empty()) {
      out += kDivision;
      std::size_t i = 0;
      for (const auto& [key, member] : map) {
        if (i++ > 0) out += ",<br />\n";
        out += "<font class=\"json_key\">";
        // Wrapping the key in a Value sends it through the string branch, which quotes and escapes
        // it like any other string.
        write_html(Value(key), out);
        out += "</font>: ";
        write_html(member, out);
      }
      out += "</div>";
    }
    out += '}';
  } else if (value.is_bool()) {
    // Booleans and null are spelled out here, so their form does not depend on to_text() in the
    // last branch.
    out += value.as_bool() ? "true" : "false";
  } else if (value.is_null()) {
    out += "null";
  } else if (value.is_string()) {
    // The outer quotes are added after the replacement and so stay plain, while quotes inside the
    // text become &quot;.
    out += '"' + replaceSpecialHTMLCharacters(value.as_string()) + '"';
  } else {
    out += replaceSpecialHTMLCharacters(types::to_text(value));
  }
}

// Gives each list or map a variable of its own, since a shell array cannot hold another array.
// Parents and children share the counter and the map of results.
class BashWriter {
 public:
  std::map<std::string, std::string> write(const Value& value) {
    write_into("RESULT", value);
    // Moves the results out while the counter keeps its value, so a writer serves for one call.
    return std::move(variables_);
  }

 private:
  static std::string scalar(const Value& value) {
    if (value.is_null()) return "\"\"";
    return '"' + types::to_text(value) + '"';
  }

  // The nested collection in a variable of its own; returns its name.
  std::string nested(const Value& value) {
    // The number is taken before descending, so a collection has a lower number than those inside
    // it: for {"b": ["x", [2]]} the outer list is RESULT1 and the inner one RESULT2.
    std::string name = "RESULT" + std::to_string(++counter_);
    write_into(name, value);
    return name;
  }

  void write_into(const std::string& name, const Value& value) {
    std::string text;
    if (value.is_list()) {
      text = "(\n";
      for (const auto& element : value.as_list()) {
        if (element.is_list() || element.is_map()) {
          const std::string child = nested(element);
          // A list element has no key, so the child's variable name stands in its place.
          text += child + "=${" + child + "[*]}\n";
        } else {
          text += scalar(element) + "\n";
        }
      }
      text += ")";
    } else if (value.is_map()) {
      text = "(\n";
      for (const auto& [key, member] : value.as_map()) {
        text += key + "=";
        text += (member.is_list() || member.is_map()) ? "${" + nested(member) + "[*]}" : scalar(member);
        text += "\n";
      }
      text += ")";
    } else {
      text = scalar(value);
    }
    // Stored only once complete; by then the nested collections have stored their own texts.
    variables_[name] = std::move(text);
  }

  std::map<std::string, std::string> variables_;
  int counter_ = 0;
};

}  // namespace

std::string objectToBeautifiedText(const objects::ObjectValue& obj) {
  std::string out;
  // Starting at level 0 puts the last bracket at the left margin, with no line end after it.
  write_beautified(objects::to_value(obj), 0, out);
  return out;
}

std::string objectToHtml(const objects::ObjectValue& obj) {
  std::string out;
  write_html(objects::to_value(obj), out);
  return out;
}

std::string replaceSpecialHTMLCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not replaced again. Bytes of
  // multi-byte characters match no case and pass through unchanged.
  for (char c : text) {
    switch (c) {
      // Dropping the carriage return makes CR LF give one break, the same as a bare line feed.
      case '\r': break;
      case '\t': out += "&nbsp;&nbsp;&nbsp;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case ' ': out += "&nbsp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "<br />\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> objectToBash(const objects::ObjectValue& obj) {
  return BashWriter().write(objects::to_value(obj));
}

}  // namespace kelm::legacy::util
