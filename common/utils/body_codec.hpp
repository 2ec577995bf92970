#pragma once
// The one codec of request and answer bodies and of bus frames: a `Value` encoded as named by a
// media type ("json" or "msgpack"), compressed as named by a content coding ("lz4", "deflate",
// "gzip"), with the choice read from the peer's headers the same way by every endpoint.
//
// Decoding takes outside input: decompression is bounded (compression.hpp) and the decoders refuse
// damaged data with their own ValueError kinds. Encoding appends to the caller's buffer, so an
// answer is written where it is sent from. All functions are thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::utils {

// A body is compressed only when it is longer than this.
inline constexpr std::size_t kCompressMinSize = 10000;

// What answers list in their "accept" and "accept-encoding" headers.
inline constexpr std::string_view kAcceptedMediaTypes = "application/msgpack,application/json";
inline constexpr std::string_view kAcceptedEncodings = "lz4,gzip";

// The encoding that a Content-Type or Accept header names: "msgpack" when its lower-cased text
// contains "msgpack", else "json" when it contains "json", else none.
std::optional<std::string> serialization_of(std::string_view header);

// The compression that a Content-Encoding or Accept-Encoding header names: none for an empty
// header or "identity"; else the first of "lz4", "deflate", "gzip" that the lower-cased text
// contains (quality values are not read: "gzip, deflate" gives "deflate"); anything else fails with
// exceptions::ValueError "Unhandled Content-Encoding '<lower-cased header>'".
std::optional<std::string> compression_of(std::string_view header);

// "application/<serialization>".
std::string media_type(std::string_view serialization);

// The value of a body. exceptions::ValueError "Unhandled serialization '<name>'" for a name other
// than "json" and "msgpack"; the decoder's errors for damaged data.
types::Value decode_body(std::string_view data, std::string_view serialization);
// The same after decompressing `data` (when `compression` is not empty) to at most `max_size`
// bytes.
types::Value decode_body(std::string_view data, std::string_view serialization, std::string_view compression,
                         std::size_t max_size = kDefaultMaxDecompressedSize);
// The same with the MessagePack decoder's limits and options (documents with timestamps).
types::Value decode_body(std::string_view data, std::string_view serialization, const MsgpackLimits& limits);
types::Value decode_body(std::string_view data, std::string_view serialization, std::string_view compression,
                         std::size_t max_size, const MsgpackLimits& limits);

// Appends the encoding of `value` to `out`; the same errors for an unknown name.
void encode_body(const types::Value& value, std::string_view serialization, std::string& out);
std::string encode_body(const types::Value& value, std::string_view serialization);

// Whether a body of `size` bytes is to be compressed.
constexpr bool worth_compressing(std::size_t size, std::size_t min_size = kCompressMinSize) { return size > min_size; }

// Compresses `body` in place when `compression` is not empty and the body is longer than
// `min_size`; true when it did. `lz4_block_linked` as for compress_data (level 0).
bool compress_body(std::string& body, std::string_view compression, std::size_t min_size = kCompressMinSize,
                   bool lz4_block_linked = true);

}  // namespace kelm::utils
