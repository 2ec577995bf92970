/*
 * Turns a `Value` into body bytes and back, with the codec picked by name at run time. Header text
 * goes through serialization_of and compression_of, whose results are names that the encode and
 * decode functions take. Decoding decompresses first and parses second; encoding runs the other
 * way, with compress_body as a separate step after encode_body. Nothing is kept between calls
 * here.
 */
#include "common/utils/body_codec.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"

namespace kelm::utils {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Being [[noreturn]], this can end the decode_body that returns a value without a return statement
// after it.
[[noreturn]] void unhandled_serialization(std::string_view serialization) {
  throw exceptions::ValueError(fmt::format("Unhandled serialization '{}'", serialization));
}

}  // namespace

std::optional<std::string> serialization_of(std::string_view header) {
  const std::string text = to_lower(header);
  // The order decides when both names occur: kAcceptedMediaTypes itself, sent as an Accept header,
  // gives "msgpack".
  if (contains(text, "msgpack")) return "msgpack";
  if (contains(text, "json")) return "json";
  return std::nullopt;
}

std::optional<std::string> compression_of(std::string_view header) {
  if (header.empty()) return std::nullopt;
  const std::string text = to_lower(header);
  // Only the whole text counts here: "identity, gzip" goes on to the loop and gives "gzip".
  if (text == "identity") return std::nullopt;
  for (const char* name : {"lz4", "deflate", "gzip"}) {
    if (contains(text, name)) return std::string(name);
  }
  throw exceptions::ValueError(fmt::format("Unhandled Content-Encoding '{}'", text));
}

std::string media_type(std::string_view serialization) { return fmt::format("application/{}", serialization); }

types::Value decode_body(std::string_view data, std::string_view serialization) {
  return decode_body(data, serialization, MsgpackLimits{});
}

types::Value decode_body(std::string_view data, std::string_view serialization, const MsgpackLimits& limits) {
  if (serialization == "msgpack") return msgpack_decode(data, limits);
  if (serialization == "json") return types::json_decode(data);
  unhandled_serialization(serialization);
}

types::Value decode_body(std::string_view data, std::string_view serialization, std::string_view compression,
                         std::size_t max_size) {
  if (compression.empty()) return decode_body(data, serialization);
  // The decompressed string is a temporary that lives until the inner decode returns, so the view
  // of it stays valid while parsing.
  return decode_body(decompress_data(data, compression, max_size), serialization);
}

types::Value decode_body(std::string_view data, std::string_view serialization, std::string_view compression,
                         std::size_t max_size, const MsgpackLimits& limits) {
  if (compression.empty()) return decode_body(data, serialization, limits);
  return decode_body(decompress_data(data, compression, max_size), serialization, limits);
}

void encode_body(const types::Value& value, std::string_view serialization, std::string& out) {
  if (serialization == "msgpack") return msgpack_encode(value, out);
  if (serialization == "json") return types::json_encode(value, out);
  unhandled_serialization(serialization);
}

std::string encode_body(const types::Value& value, std::string_view serialization) {
  std::string out;
  encode_body(value, serialization, out);
  return out;
}

bool compress_body(std::string& body, std::string_view compression, std::size_t min_size, bool lz4_block_linked) {
  // An unknown compression name passes unnoticed on a short body, because the name is checked only
  // in compress_data_into.
  if (compression.empty() || !worth_compressing(body.size(), min_size)) return false;
  std::string compressed;
  // Writing to a second string leaves `body` unchanged if compression throws.
  compress_data_into(body, compression, compressed, 0, lz4_block_linked);
  body.swap(compressed);
  return true;
}

}  // namespace kelm::utils
