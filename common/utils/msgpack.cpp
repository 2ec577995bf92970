/*
 * Turns values into MessagePack bytes and back. Encoding walks the value recursively, picks the
 * shortest integer and length forms and writes through a buffer into the caller's string;
 * encoded_size() repeats the same choices without writing, so the two must be changed together.
 * Decoding is a loop with its own stack of open containers: one step reads a value into a slot,
 * the next finds the slot for the value that follows. Lengths, counts and depth are checked
 * against the limits and the bytes left before memory is taken. Timestamps are written as an
 * extension and read back as text.
 */
#include "common/utils/msgpack.hpp"

#include "common/types/output_buffer.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelm::utils {

using types::OutputBuffer;

using types::Bytes;
using types::Kind;
using types::List;
using types::Map;
using types::Value;

namespace {

// ---------------------------------------------------------------------------------------------
// Encoding


// Collects output in a buffer on the stack and appends it to the string in pieces, so a value
// costs a bounds check and a few moves rather than a string append. Call finish() at the end.
class Encoder {
 public:
  explicit Encoder(std::string& out) : buf_(out) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void finish() { buf_.flush(); }

  // Writes only the header, so the caller must follow it with exactly n values, or n pairs of key
  // and value for a map. A list of 3 gives the single byte 0x93.
  void array_head(std::size_t n) { header(n, 0x90, 0xdc, "list"); }
  void map_head(std::size_t n) { header(n, 0x80, 0xde, "dict"); }
  void text(std::string_view s) { str(s); }

  // Calls itself once per nesting level of lists and maps, so the depth of the value is the depth
  // of the stack used here.
  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: byte(0xc0); return;
      case Kind::Bool: byte(*v.get_if<bool>() ? 0xc3 : 0xc2); return;
      case Kind::Int: integer(*v.get_if<std::int64_t>()); return;
      case Kind::UInt: unsigned_integer(*v.get_if<std::uint64_t>()); return;
      // The bits are copied unchanged and a double is never narrowed to the 32-bit form, so it
      // takes 9 bytes whatever its value.
      case Kind::Double: tagged(0xcb, std::bit_cast<std::uint64_t>(*v.get_if<double>())); return;
      case Kind::String: str(*v.get_if<std::string>()); return;
      case Kind::Bytes: bin(v.get_if<Bytes>()->data); return;
      case Kind::List: {
        const List& list = *v.get_if<List>();
        header(list.size(), 0x90, 0xdc, "list");
        for (const Value& e : list) value(e);
        return;
      }
      case Kind::Map: {
        const Map& map = *v.get_if<Map>();
        header(map.size(), 0x80, 0xde, "dict");
        // Entries go out in the map's own order, which the decoder keeps when it reads them back.
        for (const auto& [key, item] : map) {
          str(key);
          value(item);
        }
        return;
      }
    }
    throw exceptions::TypeError("can not serialize '" + std::string(types::kind_name(v.kind())) + "' object");
  }

 private:
  void byte(std::uint8_t b) { buf_.put(static_cast<char>(b)); }

  // A tag byte followed by `T` in big-endian order.
  template <typename T>
  void tagged(std::uint8_t tag, T v) {
    // The shift starts at the highest byte and ends at 0. For the 16-bit value 0x0102 it is 8 and
    // then 0, which writes 01 02 after the tag on a machine of either byte order.
    char* p = buf_.room(1 + sizeof(T));
    p[0] = static_cast<char>(tag);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      p[1 + i] = static_cast<char>(v >> (8 * (sizeof(T) - 1 - i)));
    }
    buf_.commit(1 + sizeof(T));
  }

  void raw(std::string_view s) { buf_.append(s.data(), s.size()); }

  void unsigned_integer(std::uint64_t n) {
    // Takes the shortest form that holds the number: 127 is the single byte 7f, 128 becomes cc 80
    // and 256 becomes cd 01 00.
    if (n <= 0x7f) {
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
      tagged(0xcc, static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      tagged(0xcd, static_cast<std::uint16_t>(n));
    } else if (n <= 0xffffffff) {
      tagged(0xce, static_cast<std::uint32_t>(n));
    } else {
      tagged(0xcf, n);
    }
  }

  void integer(std::int64_t n) {
    // Non-negative numbers use the unsigned forms, so a signed 5 and an unsigned 5 give the same
    // byte.
    if (n >= 0) {
      unsigned_integer(static_cast<std::uint64_t>(n));
    } else if (n >= -32) {
      // The low byte of -32 to -1 is 0xe0 to 0xff, which is the tag and the value in one. Below
      // that a tag is needed: -100 becomes d0 9c.
      byte(static_cast<std::uint8_t>(n));
    } else if (n >= INT8_MIN) {
      tagged(0xd0, static_cast<std::uint8_t>(n));
    } else if (n >= INT16_MIN) {
      tagged(0xd1, static_cast<std::uint16_t>(n));
    } else if (n >= INT32_MIN) {
      tagged(0xd2, static_cast<std::uint32_t>(n));
    } else {
      tagged(0xd3, static_cast<std::uint64_t>(n));
    }
  }

  // The length header of arrays and maps: fix form below 16, else the 16- or 32-bit form whose
  // tags follow each other (`tag16`, `tag16 + 1`).
  void header(std::size_t n, std::uint8_t fix, std::uint8_t tag16, const char* kind) {
    if (n <= 15) {
      // A count up to 15 fits in the low four bits, which are zero in both fix tags.
      byte(static_cast<std::uint8_t>(fix | n));
    } else if (n <= 0xffff) {
      tagged(tag16, static_cast<std::uint16_t>(n));
    } else if (n <= 0xffffffff) {
      tagged(static_cast<std::uint8_t>(tag16 + 1), static_cast<std::uint32_t>(n));
    } else {
      too_large(kind);
    }
  }

  void str(std::string_view s) {
    const std::size_t n = s.size();
    if (n <= 31) {
      // The short form has five bits for the length, hence the bound of 31: "abc" is written as a3
      // 61 62 63.
      byte(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      tagged(0xd9, static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      tagged(0xda, static_cast<std::uint16_t>(n));
    } else if (n <= 0xffffffff) {
      tagged(0xdb, static_cast<std::uint32_t>(n));
    } else {
      too_large("str");
    }
    raw(s);
  }

  void bin(std::string_view s) {
    const std::size_t n = s.size();
    // There is no short form for byte strings, so even an empty one takes two bytes, c4 00.
    if (n <= 0xff) {
      tagged(0xc4, static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      tagged(0xc5, static_cast<std::uint16_t>(n));
    } else if (n <= 0xffffffff) {
      tagged(0xc6, static_cast<std::uint32_t>(n));
    } else {
      too_large("bytes");
    }
    raw(s);
  }

  [[noreturn]] static void too_large(const char* kind) {
    throw exceptions::ValueError(std::string("'") + kind + "' object is too large to serialize");
  }

  OutputBuffer buf_;
};

// The bytes the encoder writes for a value, by the same choice of forms.
std::size_t unsigned_size(std::uint64_t n) {
  // One tag byte plus 1, 2, 4 or 8 bytes of payload; up to 0x7f the number is its own tag.
  if (n <= 0x7f) return 1;
  if (n <= 0xff) return 2;
  if (n <= 0xffff) return 3;
  return n <= 0xffffffff ? 5 : 9;
}

std::size_t integer_size(std::int64_t n) {
  if (n >= 0) return unsigned_size(static_cast<std::uint64_t>(n));
  if (n >= -32) return 1;
  if (n >= INT8_MIN) return 2;
  if (n >= INT16_MIN) return 3;
  return n >= INT32_MIN ? 5 : 9;
}

// Headers of str (fix form up to 31), bin (no fix form) and containers (fix form up to 15).
std::size_t str_size(std::size_t n) { return n + (n <= 31 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5); }
// A length above 0xffffffff still counts a 5-byte header here, while the encoder refuses it, so
// the size holds only for values that can be encoded.
std::size_t bin_size(std::size_t n) { return n + (n <= 0xff ? 2 : n <= 0xffff ? 3 : 5); }
std::size_t container_header_size(std::size_t n) { return n <= 15 ? 1 : n <= 0xffff ? 3 : 5; }

// Adds up headers and contents recursively. A map with the key "a" and the value 1 gives 1 for the
// header, 2 for the key and 1 for the number, 4 bytes in all.
std::size_t encoded_size(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Bool: return 1;
    case Kind::Int: return integer_size(*v.get_if<std::int64_t>());
    case Kind::UInt: return unsigned_size(*v.get_if<std::uint64_t>());
    case Kind::Double: return 9;
    case Kind::String: return str_size(v.get_if<std::string>()->size());
    case Kind::Bytes: return bin_size(v.get_if<Bytes>()->data.size());
    case Kind::List: {
      const List& list = *v.get_if<List>();
      std::size_t size = container_header_size(list.size());
      for (const Value& e : list) size += encoded_size(e);
      return size;
    }
    case Kind::Map: {
      const Map& map = *v.get_if<Map>();
      std::size_t size = container_header_size(map.size());
      for (const auto& [key, item] : map) size += str_size(key.size()) + encoded_size(item);
      return size;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Whether all bytes are ASCII, tested a word at a time (overlapping at the end).
bool all_ascii(const unsigned char* s, std::size_t n) {
  // The highest bit of each byte. ASCII bytes have it clear, so all bytes can be or-ed together
  // and tested once at the end.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, s + i, 8);
      seen |= word;
    }
    // Covers the tail by reading the last 8 bytes again where needed: with 11 bytes the loop reads
    // 0 to 7 and this reads 3 to 10. It needs n >= 8, or it would start before the text.
    std::memcpy(&word, s + n - 8, 8);
    seen |= word;
  } else if (n >= 4) {
    // The same overlap with two 4-byte reads: for 6 bytes they cover 0 to 3 and 2 to 5.
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, s, 4);
    std::memcpy(&hi, s + n - 4, 4);
    seen = lo | hi;
  } else {
    for (std::size_t i = 0; i < n; ++i) seen |= s[i];
  }
  return (seen & kHigh) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  if (all_ascii(s, n)) return true;
  std::size_t i = 0;
  while (i < n) {
    // Skips eight ASCII bytes at once between other characters. The check of the bytes left keeps
    // the read inside the text.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Reads ahead without a bounds check of its own, so the conditions below must test the
    // remaining length first.
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xc0) == 0x80; };
    // 0x80 to 0xbf are continuation bytes with no start before them, and 0xc0 and 0xc1 could only
    // start overlong forms.
    if (c < 0xc2) return false;
    if (c < 0xe0) {
      if (n - i < 2 || !cont(1)) return false;
      i += 2;
    } else if (c < 0xf0) {
      if (n - i < 3 || !cont(1) || !cont(2)) return false;
      if (c == 0xe0 && s[i + 1] < 0xa0) return false;  // overlong
      if (c == 0xed && s[i + 1] > 0x9f) return false;  // surrogate
      i += 3;
    } else if (c < 0xf5) {
      if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xf0 && s[i + 1] < 0x90) return false;  // overlong
      if (c == 0xf4 && s[i + 1] > 0x8f) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A repeated key keeps its first position and takes the last value, as a map assignment does.
void merge_repeated_keys(Map& map) {
  // The decoder appends entries without looking for an equal key, so this runs once per map, when
  // its last value has been read.
  auto& entries = map.entries();
  const std::size_t n = entries.size();
  if (n < 2) return;
  bool unique = true;
  // Small maps are compared pair by pair, at most 120 comparisons for 16 entries, which needs no
  // memory. Larger ones use a hash set so that the cost does not grow with the square of the
  // count.
  if (n <= 16) {
    for (std::size_t a = 0; a < n && unique; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) {
        if (entries[a].first == entries[b].first) {
          unique = false;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& e : entries) {
      if (!seen.insert(e.first).second) {
        unique = false;
        break;
      }
    }
  }
  if (unique) return;
  // Reached only when a key repeats. The entries a:1, b:2, a:3 become a:3, b:2.
  std::vector<Map::Entry> merged;
  merged.reserve(n);  // no reallocation: the views below point into `merged`
  std::unordered_map<std::string_view, std::size_t> position;
  for (auto& e : entries) {
    if (auto it = position.find(e.first); it != position.end()) {
      merged[it->second].second = std::move(e.second);
    } else {
      // The entry is moved first and the view is taken from its new place, because the characters
      // of a short string lie inside the string object and move with it.
      merged.push_back(std::move(e));
      position.emplace(merged.back().first, merged.size() - 1);
    }
  }
  entries = std::move(merged);
}

class Decoder {
 public:
  // Keeps pointers into the data and a reference to the limits, so both must outlive the decoder.
  Decoder(std::string_view data, const MsgpackLimits& limits)
      : begin_(reinterpret_cast<const unsigned char*>(data.data())), p_(begin_), end_(begin_ + data.size()),
        limits_(limits) {}

  Value run() {
    if (static_cast<std::size_t>(end_ - begin_) > limits_.max_input_size) {
      fail("MessagePack data of " + std::to_string(end_ - begin_) + " bytes exceeds the limit of " +
           std::to_string(limits_.max_input_size) + " bytes");
    }
    Value root;
    Value* slot = &root;
    // For the bytes 92 01 02, the first round opens a list with 2 elements to come, the next two
    // fill them, and next_slot() then closes the list and returns null. Nesting costs entries in
    // frames_ and no deeper calls.
    for (;;) {
      read_into(*slot);
      slot = next_slot();
      if (slot == nullptr) break;
    }
    if (p_ != end_) fail("Extra data after the MessagePack value at offset " + std::to_string(offset()));
    return root;
  }

 private:
  // An array or map whose elements are still being read.
  struct Frame {
    // Points into the enclosing container, or at the root. That container gets its next element
    // only after this frame is popped, so it cannot grow and move the value while the pointer is
    // in use.
    Value* container;
    std::size_t remaining;
  };

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  [[noreturn]] static void fail(const std::string& message) { throw MsgpackDecodeError(message); }

  [[noreturn]] void truncated(std::size_t at, const char* what) const {
    fail("Truncated MessagePack data: " + std::string(what) + " at offset " + std::to_string(at) +
         " goes past the end of the data (" + std::to_string(end_ - begin_) + " bytes)");
  }

  // Builds the number from the highest byte down, so 01 02 gives 258. `at` is where the whole
  // value began and serves only the message.
  template <typename T>
  T read_be(std::size_t at, const char* what) {
    if (left() < sizeof(T)) truncated(at, what);
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p_[i]);
    p_ += sizeof(T);
    return v;
  }

  // Checks a declared length against its limit and the bytes left, then takes the bytes.
  std::string_view take(std::size_t n, std::size_t limit, std::size_t at, const char* what) {
    if (n > limit) {
      fail(std::string("MessagePack ") + what + " of " + std::to_string(n) + " bytes at offset " + std::to_string(at) +
           " exceeds the limit of " + std::to_string(limit) + " bytes");
    }
    if (left() < n) truncated(at, what);
    // The view refers to the input and is copied by the callers that store it.
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  std::string_view take_str(std::size_t n, std::size_t at) {
    std::string_view s = take(n, limits_.max_string_size, at, "str");
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size())) {
      fail("Invalid UTF-8 in MessagePack str at offset " + std::to_string(at));
    }
    return s;
  }

  void open(Value& slot, std::size_t n, bool is_map, std::size_t at) {
    const char* what = is_map ? "map" : "array";
    // Only containers still being filled are on the stack. The test comes before the count is
    // looked at, so an empty container at the deepest level is refused as well.
    if (frames_.size() >= limits_.max_depth) {
      fail("MessagePack nesting deeper than " + std::to_string(limits_.max_depth) + " levels at offset " +
           std::to_string(at));
    }
    if (n > limits_.max_container_size) {
      fail(std::string("MessagePack ") + what + " of " + std::to_string(n) + " elements at offset " +
           std::to_string(at) + " exceeds the limit of " + std::to_string(limits_.max_container_size) + " elements");
    }
    // Every element takes at least one byte (a map entry two), so a count beyond that cannot be
    // real and is refused before memory is reserved for it.
    if (n > left() / (is_map ? 2 : 1)) truncated(at, what);
    if (is_map) {
      Map map;
      map.reserve(n);
      slot = Value(std::move(map));
    } else {
      List list;
      list.reserve(n);
      slot = Value(std::move(list));
    }
    // An empty container is complete already and gets no frame.
    if (n > 0) frames_.push_back({&slot, n});
  }

  [[noreturn]] void ext(std::size_t at) {
    fail("MessagePack extension types are not supported (offset " + std::to_string(at) + ")");
  }

  // An extension of `length` data bytes whose type byte comes next: a timestamp when asked for.
  void extension(std::size_t length, Value& slot, std::size_t at) {
    if (!limits_.timestamps) ext(at);
    // The type is a signed byte, so 0xff reads as -1, the type MessagePack reserves for
    // timestamps. They come in three lengths: 4, 8 and 12 bytes.
    const auto type = static_cast<std::int8_t>(read_be<std::uint8_t>(at, "extension type"));
    if (type != -1 || (length != 4 && length != 8 && length != 12)) ext(at);
    MsgpackTimestamp timestamp;
    if (length == 4) {
      timestamp.seconds = read_be<std::uint32_t>(at, "timestamp");
    } else if (length == 8) {
      const std::uint64_t both = read_be<std::uint64_t>(at, "timestamp");
      // The upper 30 bits are the nanoseconds and the lower 34 bits the seconds.
      timestamp.nanoseconds = static_cast<std::uint32_t>(both >> 34);
      timestamp.seconds = static_cast<std::int64_t>(both & 0x3ffffffffULL);
    } else {
      timestamp.nanoseconds = read_be<std::uint32_t>(at, "timestamp");
      timestamp.seconds = static_cast<std::int64_t>(read_be<std::uint64_t>(at, "timestamp"));
    }
    // Thirty bits reach 1073741823 and the 12-byte form has a full 32 bits, so either can hold
    // more than a second's worth.
    if (timestamp.nanoseconds >= 1000000000U) {
      fail("MessagePack timestamp at offset " + std::to_string(at) + " has more than 999999999 nanoseconds");
    }
    try {
      // The slot gets a string, so encoding the decoded value again writes a str and no timestamp.
      slot = Value(msgpack_timestamp_text(timestamp));
    } catch (const exceptions::ValueError& error) {
      fail(std::string(error.what()) + " (offset " + std::to_string(at) + ")");
    }
  }

  void read_into(Value& slot) {
    // Taken before the type byte is consumed, so that error messages point at the start of the
    // value.
    const std::size_t at = offset();
    if (p_ == end_) truncated(at, "value");
    const std::uint8_t b = *p_++;
    if (b <= 0x7f) {
      slot = Value(static_cast<std::int64_t>(b));
      return;
    }
    if (b >= 0xe0) {
      slot = Value(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
      return;
    }
    // Only 0x80 to 0xdf are left here. The short str form spans two of these groups because its
    // length has five bits: 0xb2 means 0x12, or 18 bytes.
    switch (b & 0xf0) {
      case 0x80: open(slot, b & 0x0f, true, at); return;
      case 0x90: open(slot, b & 0x0f, false, at); return;
      case 0xa0:
      case 0xb0: slot = Value(std::string(take_str(b & 0x1f, at))); return;
      default: break;
    }
    switch (b) {
      case 0xc0: slot = Value(); return;
      case 0xc2: slot = Value(false); return;
      case 0xc3: slot = Value(true); return;
      case 0xc4: bin(read_be<std::uint8_t>(at, "bin"), slot, at); return;
      case 0xc5: bin(read_be<std::uint16_t>(at, "bin"), slot, at); return;
      case 0xc6: bin(read_be<std::uint32_t>(at, "bin"), slot, at); return;
      case 0xca: slot = Value(std::bit_cast<float>(read_be<std::uint32_t>(at, "float 32"))); return;
      case 0xcb: slot = Value(std::bit_cast<double>(read_be<std::uint64_t>(at, "float 64"))); return;
      case 0xcc: slot = Value(read_be<std::uint8_t>(at, "uint 8")); return;
      case 0xcd: slot = Value(read_be<std::uint16_t>(at, "uint 16")); return;
      case 0xce: slot = Value(read_be<std::uint32_t>(at, "uint 32")); return;
      case 0xcf: slot = Value(read_be<std::uint64_t>(at, "uint 64")); return;
      // The cast to the signed type of the same width restores the sign: d0 9c is -100, where the
      // plain byte would be 156.
      case 0xd0: slot = Value(static_cast<std::int8_t>(read_be<std::uint8_t>(at, "int 8"))); return;
      case 0xd1: slot = Value(static_cast<std::int16_t>(read_be<std::uint16_t>(at, "int 16"))); return;
      case 0xd2: slot = Value(static_cast<std::int32_t>(read_be<std::uint32_t>(at, "int 32"))); return;
      case 0xd3: slot = Value(static_cast<std::int64_t>(read_be<std::uint64_t>(at, "int 64"))); return;
      case 0xd9: slot = Value(std::string(take_str(read_be<std::uint8_t>(at, "str"), at))); return;
      case 0xda: slot = Value(std::string(take_str(read_be<std::uint16_t>(at, "str"), at))); return;
      case 0xdb: slot = Value(std::string(take_str(read_be<std::uint32_t>(at, "str"), at))); return;
      case 0xdc: open(slot, read_be<std::uint16_t>(at, "array"), false, at); return;
      case 0xdd: open(slot, read_be<std::uint32_t>(at, "array"), false, at); return;
      case 0xde: open(slot, read_be<std::uint16_t>(at, "map"), true, at); return;
      case 0xdf: open(slot, read_be<std::uint32_t>(at, "map"), true, at); return;
      case 0xc7: extension(read_be<std::uint8_t>(at, "extension"), slot, at); return;
      case 0xd6: extension(4, slot, at); return;
      case 0xd7: extension(8, slot, at); return;
      // None of these is a form that timestamps use, so they are refused whether timestamps are
      // asked for or not.
      case 0xc8:
      case 0xc9:
      case 0xd4:
      case 0xd5:
      case 0xd8: ext(at);
      default: break;
    }
    // Only 0xc1 gets here, which the format never assigns.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", b);
    fail(std::string("Invalid MessagePack type byte ") + hex + " at offset " + std::to_string(at));
  }

  void bin(std::size_t n, Value& slot, std::size_t at) {
    slot = Value(Bytes(std::string(take(n, limits_.max_bin_size, at, "bin"))));
  }

  std::string_view read_key() {
    const std::size_t at = offset();
    if (p_ == end_) truncated(at, "map key");
    const std::uint8_t b = *p_++;
    // The mask keeps the top three bits, so this matches 0xa0 to 0xbf, the same short strings that
    // read_into() accepts.
    if ((b & 0xe0) == 0xa0) return take_str(b & 0x1f, at);
    switch (b) {
      case 0xd9: return take_str(read_be<std::uint8_t>(at, "str"), at);
      case 0xda: return take_str(read_be<std::uint16_t>(at, "str"), at);
      case 0xdb: return take_str(read_be<std::uint32_t>(at, "str"), at);
      default: break;
    }
    fail("MessagePack map key at offset " + std::to_string(at) + " is no str; only str keys are supported");
  }

  // The slot that the next value goes to, after closing every container that is complete; null
  // when the outermost value is complete.
  Value* next_slot() {
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.remaining == 0) {
        // All values of the map are finished at this point, so entries can be moved or dropped
        // without a slot pointing at them.
        if (Map* map = top.container->get_if<Map>()) merge_repeated_keys(*map);
        frames_.pop_back();
        continue;
      }
      // Counted before the element is read. A frame found with 0 remaining has therefore had its
      // last element completed, nested containers included.
      --top.remaining;
      if (List* list = top.container->get_if<List>()) return &list->emplace_back();
      auto& entries = top.container->get_if<Map>()->entries();
      std::string_view key = read_key();
      // The key is copied out of the input and its value starts as null, to be filled by the next
      // read_into().
      return &entries.emplace_back(std::string(key), Value()).second;
    }
    return nullptr;
  }

  // The order of these three matters: members are set in the order of declaration, and p_ and end_
  // are computed from begin_.
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const MsgpackLimits& limits_;
  std::vector<Frame> frames_;
};

}  // namespace

void msgpack_encode(const Value& value, std::string& out) {
  const std::size_t start = out.size();
  try {
    // Lives inside the try block, so it is destroyed before the handler cuts the string back and
    // cannot add anything after that.
    Encoder encoder(out);
    encoder.value(value);
    encoder.finish();
  } catch (...) {
    out.resize(start);  // leave no half-written value behind
    throw;
  }
}

// For writing a list piece by piece, without building it as a value first; the caller appends the
// elements. A count above 0xffffffff throws before any byte is put.
void msgpack_write_array_head(std::size_t count, std::string& out) {
  Encoder encoder(out);
  encoder.array_head(count);
  encoder.finish();
}

void msgpack_write_map_head(std::size_t count, std::string& out) {
  Encoder encoder(out);
  encoder.map_head(count);
  encoder.finish();
}

// The text is not checked here, but the decoder accepts only valid UTF-8, so the caller must pass
// that.
void msgpack_write_str(std::string_view text, std::string& out) {
  Encoder encoder(out);
  encoder.text(text);
  encoder.finish();
}

void msgpack_write_timestamp(const MsgpackTimestamp& timestamp, std::string& out) {
  if (timestamp.nanoseconds >= 1000000000U) throw exceptions::ValueError("Timestamp nanoseconds must be below 10^9");
  const auto put = [&out](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Seconds from 0 to 2^34 - 1 fit the packed forms. Negative or later times take the 12-byte form
  // below.
  if (timestamp.seconds >= 0 && (static_cast<std::uint64_t>(timestamp.seconds) >> 34) == 0) {
    const std::uint64_t both = (std::uint64_t{timestamp.nanoseconds} << 34) | static_cast<std::uint64_t>(timestamp.seconds);
    // The upper half is zero only without nanoseconds and with seconds below 2^32, so 4 bytes are
    // enough. Second 1 gives d6 ff 00 00 00 01; with 1 nanosecond added it becomes d7 ff 00 00 00
    // 04 00 00 00 01.
    if ((both & 0xffffffff00000000ULL) == 0) {
      out.append("\xd6\xff");
      put(both, 4);
    } else {
      out.append("\xd7\xff");
      put(both, 8);
    }
    return;
  }
  // Length 12 and type -1, then the nanoseconds before the seconds. Negative seconds go out in
  // two's complement, which extension() casts back.
  out.append("\xc7\x0c\xff");
  put(timestamp.nanoseconds, 4);
  put(static_cast<std::uint64_t>(timestamp.seconds), 8);
}

std::string msgpack_timestamp_text(const MsgpackTimestamp& timestamp) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  std::int64_t days = timestamp.seconds / 86400;
  std::int64_t rest = timestamp.seconds % 86400;
  // Division rounds toward zero, so times before 1970 need the day lowered by one. Second -1 gives
  // day 0 and rest -1, corrected to day -1 and rest 86399, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 1 March of year 0. With years starting in March the leap day comes last, so
  // month lengths do not depend on the year.
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days; the adjustment makes the division round down for negative
  // days. Day 0 gives z 719468, era 4, day 135080 of the era, year 369 of it and day 306 of that
  // year.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March. In the same example mp is 10, so the month is January, and the year is 369 +
  // 1600 + 1 = 1970, because January and February belong to the year that began the March before.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Keeps the year at four digits.
  if (year < 1 || year > 9999) throw exceptions::ValueError("Timestamp outside the years 1 to 9999");
  char text[48];
  int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(year),
                        static_cast<long long>(month), static_cast<long long>(day),
                        static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                        static_cast<long long>(rest % 60));
  std::string out(text, static_cast<std::size_t>(n));
  if (timestamp.nanoseconds != 0) {
    // Nine digits with leading zeros, then trailing zeros removed: 500000000 ends as .5. The loop
    // stops at a digit because the number is not zero.
    n = std::snprintf(text, sizeof text, ".%09u", static_cast<unsigned>(timestamp.nanoseconds));
    std::string fraction(text, static_cast<std::size_t>(n));
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::string msgpack_encode(const Value& value) {
  std::string out;
  msgpack_encode(value, out);
  return out;
}

std::size_t msgpack_encoded_size(const Value& value) { return encoded_size(value); }

// The decoder is a temporary that lives until run() returns, and strings are copied into the
// result, so the value does not depend on `data` afterwards.
Value msgpack_decode(std::string_view data, const MsgpackLimits& limits) { return Decoder(data, limits).run(); }

}  // namespace kelm::utils
