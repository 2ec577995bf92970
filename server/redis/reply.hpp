#pragma once
// A reply of the Redis server (RESP2) and the reader that turns the byte stream into replies.
//
// Bulk strings stay byte strings (`std::string` holding the bytes) inside `Reply`; `to_value`
// turns them into `Bytes` values, and `decode_redis_result` (decode.hpp) turns those into text.
// Status replies ("+OK") become text values, nil becomes null.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

struct redisReader;

namespace vozarerid::redis {

struct Reply {
  enum class Type : std::uint8_t { Nil, Status, Error, Integer, String, Array };

  Type type = Type::Nil;
  std::int64_t integer = 0;
  // The bytes of a bulk string, the text of a status or error reply.
  std::string str;
  std::vector<Reply> elements;

  bool is_nil() const noexcept { return type == Type::Nil; }
  bool is_error() const noexcept { return type == Type::Error; }
  bool is_string() const noexcept { return type == Type::String; }
  bool is_array() const noexcept { return type == Type::Array; }
  bool is_integer() const noexcept { return type == Type::Integer; }
  // True for a status reply with exactly this text ("OK", "QUEUED").
  bool is_status(std::string_view text) const noexcept { return type == Type::Status && str == text; }

  // The bytes of a bulk string or the text of a status reply; throws ResponseError for an error
  // reply and RedisError for any other type.
  const std::string& string() const;
  // An integer reply, or a bulk string holding a decimal integer.
  std::int64_t as_int() const;

  // Bulk strings become Bytes, status replies text, integers int, nil null, arrays lists; an error
  // reply anywhere throws its ResponseError.
  kelm::types::Value to_value() const;

  bool operator==(const Reply&) const = default;

  static Reply from_string(std::string bytes);
  static Reply from_integer(std::int64_t n);
};

// "nil", "status", "error", "int", "bytes", "list": the names error messages use.
std::string_view reply_type_name(Reply::Type type) noexcept;

// Incremental parser over hiredis's reply reader: feed it bytes as they arrive and take the
// complete replies. A malformed stream throws ProtocolError; the reader must then be reset.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  void feed(const char* data, std::size_t size);
  // Moves the next complete reply into `out`; false when more bytes are needed.
  bool next(Reply& out);
  // Forgets buffered bytes and any partly read reply.
  void reset();
  // Whether bytes are buffered that `next` has not turned into replies (a reply read in part).
  bool buffered() const noexcept;

 private:
  redisReader* reader_ = nullptr;
};

}  // namespace vozarerid::redis
