#include "common/types/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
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
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t i, std::string_view, ec&) {
    values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, ec&) {
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double d, std::string_view, ec&) {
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
};

}  // namespace

Value parse_json(std::string_view text, const JsonLimits& limits) {
  boost::json::parse_options options;
  options.max_depth = limits.max_depth;
  boost::json::basic_parser<ValueBuilder> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw JsonDecodeError("Invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
  }
  return parser.handler().release();
}

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

template <typename T>
void append_integer(std::string& out, T n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Int: append_integer(out, v.as_int()); break;
    case Kind::UInt: append_integer(out, v.as_uint()); break;
    case Kind::Double: {
      const double d = v.as_double();
      // JSON has no literal for these; null keeps the document readable by every peer.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        append_double(out, d);
      }
      break;
    }
    case Kind::String: write_json_string(v.as_string(), out); break;
    case Kind::Bytes: throw JsonEncodeError("Object of type bytes is not JSON serializable");
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        write_value(e, out);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        write_json_string(key, out);
        out += ':';
        write_value(value, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void write_json(const Value& value, std::string& out) { write_value(value, out); }

std::string to_json(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace kelm::types
