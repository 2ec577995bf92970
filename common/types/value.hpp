#pragma once
// The dynamic value that travels through the system: JSON-RPC parameters and results, object
// field maps, message-bus messages, options and settings files all become `Value`s.
//
// A `Value` owns its contents; copies are deep. Maps keep insertion order, and assigning to an
// existing key keeps the key's first position. Integers that fit in int64 are kept signed; only
// larger positive numbers are unsigned. Numbers compare by value across the three number kinds.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelm::types {

class Value;

// A byte string: kept apart from text so that codecs can tell them apart (MessagePack bin vs str).
struct Bytes {
  std::string data;

  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  Bytes(const void* p, std::size_t n) : data(static_cast<const char*>(p), n) {}
  bool operator==(const Bytes&) const = default;
};

using List = std::vector<Value>;

// Insertion-ordered map from text to value. Lookups are linear: the maps of this system are
// small (object fields, message fields); parsers deduplicate keys once per map.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  // Defined below `Value`: they need the entry type complete.
  bool empty() const;
  std::size_t size() const;
  void reserve(std::size_t n);
  void clear();

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws std::out_of_range naming the key when it is missing.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // Inserts null at the end when the key is missing.
  Value& operator[](std::string_view key);
  void insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  // Appends without looking for an existing key; the caller guarantees the key is new.
  void append_unique(std::string key, Value value);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  bool operator==(const Map& other) const;

 private:
  std::vector<Entry> entries_;
};

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Bytes, List, Map };

// The name of a kind as messages show it ("null", "bool", "int", "float", "str", "bytes", "list",
// "dict").
std::string_view kind_name(Kind kind);

class Value {
 public:
  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      v_.template emplace<std::int64_t>(n);
    } else if (static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_.template emplace<std::int64_t>(static_cast<std::int64_t>(n));
    } else {
      v_.template emplace<std::uint64_t>(n);
    }
  }
  Value(double d) noexcept : v_(d) {}
  Value(float d) noexcept : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) noexcept : v_(std::move(b)) {}
  Value(List l) noexcept : v_(std::move(l)) {}
  Value(Map m) noexcept : v_(std::move(m)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  // Signed or unsigned integer (not bool).
  bool is_int() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_double() const noexcept { return kind() == Kind::Double; }
  bool is_number() const noexcept { return is_int() || is_double(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
  bool is_list() const noexcept { return kind() == Kind::List; }
  bool is_map() const noexcept { return kind() == Kind::Map; }

  bool as_bool() const;
  // Integers, also an unsigned one that fits; throws exceptions::ValueKindError otherwise.
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  // Any number as double.
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Bytes& as_bytes() const;
  Bytes& as_bytes();
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  template <typename T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }
  template <typename T>
  T* get_if() noexcept { return std::get_if<T>(&v_); }

  // Python truth value: null, false, zero, empty text, bytes or collection are false.
  bool truthy() const noexcept;

  // Map member access; throws exceptions::ValueKindError when this is no map.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  bool operator==(const Value& other) const noexcept;

  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                               Bytes, List, Map>;
  const Storage& storage() const noexcept { return v_; }

 private:
  [[noreturn]] void kind_error(Kind wanted) const;
  Storage v_;
};

inline bool Map::empty() const { return entries_.empty(); }
inline std::size_t Map::size() const { return entries_.size(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }
inline void Map::clear() { entries_.clear(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }

// The printed form of a value as the system's messages quote it: None, True, 1.5, 'text',
// b'bytes', [1, 'x'], {'a': 1}.
std::string repr(const Value& value);
// The text form: a text is itself, everything else its printed form.
std::string to_text(const Value& value);
// Shortest text that reads back as the same double, in the printed form (1.0, 1e+16, inf, nan).
std::string format_double(double d);
void append_double(std::string& out, double d);
// A text in single quotes (or double quotes when it holds only single ones), escaped as printed.
std::string quote(std::string_view text);

}  // namespace kelm::types
