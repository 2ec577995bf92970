#include "common/types/json.hpp"

#include "common/exceptions/errors.hpp"
#include "common/types/output_buffer.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelm::types {

namespace {

// Builds values bottom-up on one stack: a container's elements are the top n entries when its
// end arrives, so each container is made with one move of its elements.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec = boost::system::error_code;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t n, ec&) {
    List list;
    list.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values_.end(); ++it) list.push_back(std::move(*it));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(list));
    return true;
  }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t n, ec&) {
    Map map;
    map.reserve(n);
    auto vfirst = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto kfirst = keys_.end() - static_cast<std::ptrdiff_t>(n);
    const bool unique = keys_unique(kfirst, keys_.end());
    auto k = kfirst;
    for (auto it = vfirst; it != values_.end(); ++it, ++k) {
      if (unique) {
        map.append_unique(std::move(*k), std::move(*it));
      } else {
        map.insert_or_assign(std::move(*k), std::move(*it));  // a repeated key: the last one wins
      }
    }
    values_.erase(vfirst, values_.end());
    keys_.erase(kfirst, keys_.end());
    values_.emplace_back(std::move(map));
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, ec&) {
    part_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, ec&) {
    values_.emplace_back(take_part(s));
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, ec&) {
    part_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, ec&) {
    keys_.push_back(take_part(s));
    return true;
  }
  bool on_number_part(std::string_view s, ec&) {
    number_.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, ec&) {
    number_.clear();
    values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, ec&) {
    number_.clear();
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double d, std::string_view s, ec&) {
    // Boost.JSON's own conversion is not always correctly rounded (a double written with its
    // shortest digits may come back one bit off); std::from_chars is. Out-of-range numbers keep
    // Boost's result (infinity or zero).
    std::string_view text = s;
    if (!number_.empty()) {
      number_.append(s);
      text = number_;
    }
    double exact = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) d = exact;
    number_.clear();
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, ec&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(ec&) {
    values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }

  Value release() { return std::move(values_.back()); }

 private:
  std::string take_part(std::string_view last) {
    if (part_.empty()) return std::string(last);
    part_.append(last);
    std::string out = std::move(part_);
    part_.clear();
    return out;
  }

  static bool keys_unique(std::vector<std::string>::iterator first, std::vector<std::string>::iterator last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n < 2) return true;
    if (n <= 16) {
      for (auto a = first; a != last; ++a) {
        for (auto b = a + 1; b != last; ++b) {
          if (*a == *b) return false;
        }
      }
      return true;
    }
    std::unordered_map<std::string_view, bool> seen;
    seen.reserve(n);
    for (auto it = first; it != last; ++it) {
      if (!seen.emplace(*it, true).second) return false;
    }
    return true;
  }

  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string part_;
  std::string number_;
};

}  // namespace

Value json_decode(std::string_view text, const JsonLimits& limits) {
  boost::json::parse_options options;
  options.max_depth = limits.max_depth;
  boost::json::basic_parser<ValueBuilder> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw exceptions::JsonDecodeError("Invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
  }
  return parser.handler().release();
}

namespace {

// Whether any of the 8 bytes in `word` must be escaped: a control character, '"' or '\\'. Each
// test is the classic "has a byte below n" bit trick; it checks eight bytes in a few operations.
inline bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t hits = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                             ((backslash - kOnes) & ~backslash);
  return (hits & kHigh) != 0;
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The index of the first character that must be escaped, or text.size(). Whole words are tested;
// the tail shorter than a word is tested as one overlapping word too.
std::size_t first_escape(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint64_t word;
  if (n >= 8) {
    for (; n - i >= 8; i += 8) {
      std::memcpy(&word, text.data() + i, 8);
      if (word_needs_escape(word)) break;
    }
    if (i == n) return n;
    if (n - i < 8) {
      std::memcpy(&word, text.data() + n - 8, 8);
      if (!word_needs_escape(word)) return n;
    }
  } else if (n >= 4) {
    // Two overlapping 4-byte loads make one word; no byte-wise copy that would stall the load.
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, text.data(), 4);
    std::memcpy(&hi, text.data() + n - 4, 4);
    if (!word_needs_escape(lo | (std::uint64_t{hi} << 32))) return n;
  }
  while (i < n && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Writes the rest of a text from its first character that needs an escape, through `write(data,
// size)`.
template <typename Write>
void write_escaped_tail(std::string_view text, Write&& write) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    write(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': write("\\\"", 2); break;
      case '\\': write("\\\\", 2); break;
      case '\n': write("\\n", 2); break;
      case '\r': write("\\r", 2); break;
      case '\t': write("\\t", 2); break;
      case '\b': write("\\b", 2); break;
      case '\f': write("\\f", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        write(u, 6);
      }
    }
  }
  write(text.data() + run, text.size() - run);
}


// Collects output in a buffer on the stack and appends it to the string in 8 KiB pieces (and at
// finish()), so a token costs a bounds check and a few moves rather than a string append. After
// an error the string may hold the first part of the document.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : buf_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void finish() { buf_.flush(); }

  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: literal("null"); break;
      case Kind::Bool:
        if (*v.get_if<bool>()) {
          literal("true");
        } else {
          literal("false");
        }
        break;
      case Kind::Int: integer(*v.get_if<std::int64_t>()); break;
      case Kind::UInt: integer(*v.get_if<std::uint64_t>()); break;
      case Kind::Double: {
        const double d = *v.get_if<double>();
        // JSON has no literal for these; null keeps the document readable by every peer.
        if (!std::isfinite(d)) {
          literal("null");
        } else {
          double_value(d);
        }
        break;
      }
      case Kind::String: string(*v.get_if<std::string>(), 0, 0); break;
      case Kind::Bytes: throw exceptions::JsonEncodeError("Object of type bytes is not JSON serializable");
      case Kind::List: {
        put('[');
        bool first = true;
        for (const auto& e : *v.get_if<List>()) {
          if (!first) put(',');
          first = false;
          value(e);
        }
        put(']');
        break;
      }
      case Kind::Map: {
        put('{');
        bool first = true;
        for (const auto& [key, item] : *v.get_if<Map>()) {
          string(key, first ? 0 : ',', ':');
          first = false;
          value(item);
        }
        put('}');
        break;
      }
    }
  }

  // Writes `lead` (unless 0), the quoted text and `trail` (unless 0).
  void string(std::string_view text, char lead, char trail) {
    const std::size_t clean = first_escape(text);
    if (clean == text.size() && clean <= OutputBuffer::kShort) {
      char* p = buf_.room(clean + 4);
      char* const start = p;
      if (lead != 0) *p++ = lead;
      *p++ = '"';
      OutputBuffer::copy_short(p, text.data(), clean);
      p += clean;
      *p++ = '"';
      if (trail != 0) *p++ = trail;
      buf_.commit(static_cast<std::size_t>(p - start));
      return;
    }
    if (lead != 0) put(lead);
    put('"');
    raw(text.data(), clean);
    if (clean != text.size()) {
      write_escaped_tail(text.substr(clean), [this](const char* data, std::size_t n) { raw(data, n); });
    }
    put('"');
    if (trail != 0) put(trail);
  }

 private:
  void put(char c) { buf_.put(c); }

  template <std::size_t N>
  void literal(const char (&s)[N]) {
    std::memcpy(buf_.room(N - 1), s, N - 1);
    buf_.commit(N - 1);
  }

  void raw(const char* s, std::size_t n) { buf_.append(s, n); }

  // The printed form of a double (append_double): shortest round-trip digits, positional for
  // magnitudes from 1e-4 to below 1e16, always with a fraction or exponent. The usual case is
  // taken straight from std::to_chars when that chose positional digits too.
  void double_value(double d) {
    const double magnitude = std::fabs(d);
    if (magnitude < 1e16 && (magnitude >= 1e-4 || d == 0)) {
      char* p = buf_.room(32);
      char* end = std::to_chars(p, p + 30, d).ptr;
      bool point = false;
      bool exponent = false;
      for (const char* c = p; c != end; ++c) {
        point |= *c == '.';
        exponent |= *c == 'e';
      }
      if (!exponent) {
        if (!point) {
          *end++ = '.';
          *end++ = '0';
        }
        buf_.commit(static_cast<std::size_t>(end - p));
        return;
      }
    }
    scratch_.clear();
    append_double(scratch_, d);
    raw(scratch_.data(), scratch_.size());
  }

  template <typename T>
  void integer(T n) {
    char* p = buf_.room(24);
    buf_.commit(static_cast<std::size_t>(std::to_chars(p, p + 24, n).ptr - p));
  }

  OutputBuffer buf_;
  std::string scratch_;
};

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  const std::size_t clean = first_escape(text);
  out += '"';
  out.append(text.data(), clean);
  if (clean != text.size()) {
    write_escaped_tail(text.substr(clean), [&out](const char* data, std::size_t n) { out.append(data, n); });
  }
  out += '"';
}

void write_json_string_ascii(std::string_view text, std::string& out) {
  std::string plain;
  write_json_string(text, plain);
  const auto escape = [&out](std::uint32_t unit) { out += fmt::format("\\u{:04x}", unit); };
  for (std::size_t i = 0; i < plain.size();) {
    const auto c = static_cast<unsigned char>(plain[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    std::uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0fu : c & 0x1fu;
    bool valid = length > 1 && i + length <= plain.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(plain[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3fu);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      escape(0xfffd);
      ++i;
      continue;
    }
    if (code > 0xffff) {
      code -= 0x10000;
      escape(0xd800 + (code >> 10));
      escape(0xdc00 + (code & 0x3ff));
    } else {
      escape(code);
    }
    i += length;
  }
}

void json_encode(const Value& value, std::string& out) {
  const std::size_t start = out.size();
  try {
    JsonWriter writer(out);
    writer.value(value);
    writer.finish();
  } catch (const exceptions::JsonEncodeError&) {
    out.resize(start);  // leave no half-written document behind
    throw;
  }
}

std::string json_encode(const Value& value) {
  std::string out;
  json_encode(value, out);
  return out;
}

namespace {

void write_indented(const Value& value, int indent, bool ascii, int depth, std::string& out) {
  const auto text = [&](std::string_view s) { ascii ? write_json_string_ascii(s, out) : write_json_string(s, out); };
  const auto line = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent), ' ');
  };
  if (const auto* map = value.get_if<Map>()) {
    if (map->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *map) {
      if (!first) out += ',';
      first = false;
      line(depth + 1);
      text(key);
      out += ": ";
      write_indented(item, indent, ascii, depth + 1, out);
    }
    line(depth);
    out += '}';
  } else if (const auto* list = value.get_if<List>()) {
    if (list->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : *list) {
      if (!first) out += ',';
      first = false;
      line(depth + 1);
      write_indented(item, indent, ascii, depth + 1, out);
    }
    line(depth);
    out += ']';
  } else if (const auto* string = value.get_if<std::string>()) {
    text(*string);
  } else {
    json_encode(value, out);
  }
}

}  // namespace

std::string json_encode_indented(const Value& value, int indent, bool ascii) {
  std::string out;
  write_indented(value, indent, ascii, 0, out);
  return out;
}

}  // namespace kelm::types
