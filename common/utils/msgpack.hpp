#pragma once
// MessagePack codec for `Value`. Text travels as str, byte strings as bin, lists as arrays and maps
// as maps in their order; integers take their smallest form, doubles are always float64.
//
// Decoding takes outside input: every declared length and count is checked against the limits
// and against the bytes that are left before anything is allocated, nesting is bounded without
// recursion, str data must be valid UTF-8, map keys must be str (a repeated key keeps its first
// position and its last value), and extension types are refused unless timestamps are asked for
// (MsgpackLimits::timestamps). All functions are thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"

namespace kelm::utils {

// Malformed, truncated or over-limit MessagePack data; the message names the offset and the fault.
class MsgpackDecodeError : public exceptions::ValueError {
 public:
  using exceptions::ValueError::ValueError;
};

struct MsgpackLimits {
  // Levels of nested arrays and maps; the outermost container is level 1.
  std::size_t max_depth = 512;
  // Size of the whole input.
  std::size_t max_input_size = std::size_t{128} << 20;
  // Elements of one array or entries of one map.
  std::size_t max_container_size = std::size_t{16} << 20;
  // Bytes of one str (map keys included) and of one bin.
  std::size_t max_string_size = std::size_t{128} << 20;
  std::size_t max_bin_size = std::size_t{128} << 20;
  // Reads the timestamp extension (type -1, its 4-, 8- and 12-byte forms) as RFC 3339 text in
  // UTC ("2024-05-01T12:00:00Z", a fraction of a second only when there is one, without trailing
  // zeros); every other extension type is still refused. For documents whose schema has date-times.
  bool timestamps = false;
};

// A point in time as the timestamp extension holds it: seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second (below 10^9).
struct MsgpackTimestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// Appends the timestamp extension (type -1) in its smallest form. ValueError for nanoseconds of
// 10^9 or more.
void msgpack_write_timestamp(const MsgpackTimestamp& timestamp, std::string& out);
// The RFC 3339 UTC text of a timestamp, as the decoder gives it; ValueError outside the years
// 0001 to 9999.
std::string msgpack_timestamp_text(const MsgpackTimestamp& timestamp);

// Throws exceptions::ValueError for a str, bin, array or map above 2^32 - 1 bytes or elements.
std::string msgpack_encode(const types::Value& value);
// Appends the encoding of `value` to `out`; on failure `out` is left as it was.
void msgpack_encode(const types::Value& value, std::string& out);
// The pieces of a list or map written element by element (object writers, streamed answers):
// the smallest head for `count` elements or entries, and a str. ValueError above 2^32 - 1.
void msgpack_write_array_head(std::size_t count, std::string& out);
void msgpack_write_map_head(std::size_t count, std::string& out);
void msgpack_write_str(std::string_view text, std::string& out);
// The number of bytes that msgpack_encode writes for `value` (for a value it can encode).
std::size_t msgpack_encoded_size(const types::Value& value);

// Decodes exactly one value that must fill `data` completely.
types::Value msgpack_decode(std::string_view data, const MsgpackLimits& limits = {});

}  // namespace kelm::utils
