/*
 * Parses the server's byte stream into `Reply` trees and converts those to C++ values. `feed`
 * hands bytes to hiredis's reader; `next` lets it parse them, and the reader calls the create
 * functions, which fill the tree as each element is read. The accessors then work on the finished
 * tree and throw for an error reply or a type that does not fit. After a ProtocolError the reader
 * needs `reset` before it can go on.
 */
#include "server/redis/reply.hpp"

#include <hiredis/read.h>

#include <charconv>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "server/redis/errors.hpp"

namespace vozarerid::redis {

namespace {

// The reader builds replies straight into our tree: a root is allocated here, every element is
// constructed in the slot that its parent array reserved for it.
Reply* slot_for(const redisReadTask* task) {
  // Does not throw, because the create functions report a failed allocation to hiredis by
  // returning null.
  if (task->parent == nullptr) return new (std::nothrow) Reply();
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

void* create_string(const redisReadTask* task, char* data, size_t size) {
  Reply* r = slot_for(task);
  if (r == nullptr) return nullptr;
  switch (task->type) {
    case REDIS_REPLY_STATUS: r->type = Reply::Type::Status; break;
    case REDIS_REPLY_ERROR: r->type = Reply::Type::Error; break;
    default: r->type = Reply::Type::String; break;
  }
  // The size decides, not a terminator: a bulk string may contain zero bytes.
  r->str.assign(data, size);
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  Reply* r = slot_for(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::Array;
  // All slots are made at once, so "*2" gives slots 0 and 1. Growing the vector later would move
  // elements whose addresses the reader still holds as parents of nested arrays.
  r->elements.resize(static_cast<std::size_t>(elements));
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply* r = slot_for(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::Integer;
  r->integer = value;
  return r;
}

void* create_nil(const redisReadTask* task) {
  Reply* r = slot_for(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::Nil;
  return r;
}

// Only roots are ever freed by the reader.
void free_object(void* object) { delete static_cast<Reply*>(object); }

// Static, since each reader keeps a pointer to this table for as long as it lives.
redisReplyObjectFunctions kFunctions = {create_string, create_array, create_integer, create_nil, free_object};

// The reader's buffer is kept between replies up to this size (hiredis frees it above 16 KiB),
// so that a connection reading large stream entries does not allocate and grow it for each.
constexpr std::size_t kKeptBufferSize = 1 << 20;

redisReader* make_reader() {
  redisReader* r = redisReaderCreateWithFunctions(&kFunctions);
  if (r == nullptr) throw std::bad_alloc();
  r->maxbuf = kKeptBufferSize;
  return r;
}

}  // namespace

std::string_view reply_type_name(Reply::Type type) noexcept {
  switch (type) {
    case Reply::Type::Nil: return "nil";
    case Reply::Type::Status: return "status";
    case Reply::Type::Error: return "error";
    case Reply::Type::Integer: return "int";
    case Reply::Type::String: return "bytes";
    case Reply::Type::Array: return "list";
  }
  // Reached only when `type` holds a value outside the enumeration.
  return "unknown";
}

const std::string& Reply::string() const {
  if (type == Type::String || type == Type::Status) return str;
  if (type == Type::Error) throw_response_error(str);
  throw RedisError(fmt::format("Expected a string reply, got {}", reply_type_name(type)));
}

std::int64_t Reply::as_int() const {
  if (type == Type::Integer) return integer;
  if (type == Type::String) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(str.data(), str.data() + str.size(), n);
    // The whole string must be a number: "12" gives 12, while "12a", an empty string and a number
    // beyond 64 bits are refused.
    if (ec == std::errc() && end == str.data() + str.size()) return n;
    throw RedisError(fmt::format("Expected an integer reply, got {}", kelm::types::repr(kelm::types::Bytes(str))));
  }
  if (type == Type::Error) throw_response_error(str);
  throw RedisError(fmt::format("Expected an integer reply, got {}", reply_type_name(type)));
}

kelm::types::Value Reply::to_value() const {
  using kelm::types::Value;
  switch (type) {
    case Type::Nil: return Value();
    case Type::Status: return Value(str);
    // Throws, so control does not fall into the next case. As arrays convert their elements
    // through this function, an error nested at any depth ends the whole conversion.
    case Type::Error: throw_response_error(str);
    case Type::Integer: return Value(integer);
    case Type::String: return Value(kelm::types::Bytes(str));
    case Type::Array: {
      kelm::types::List list;
      list.reserve(elements.size());
      for (const Reply& e : elements) list.push_back(e.to_value());
      return Value(std::move(list));
    }
  }
  return Value();
}

Reply Reply::from_string(std::string bytes) {
  Reply r;
  r.type = Type::String;
  r.str = std::move(bytes);
  return r;
}

Reply Reply::from_integer(std::int64_t n) {
  Reply r;
  r.type = Type::Integer;
  r.integer = n;
  return r;
}

ReplyReader::ReplyReader() : reader_(make_reader()) {}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

void ReplyReader::feed(const char* data, std::size_t size) {
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) throw std::bad_alloc();
}

// One `feed` may complete several replies, so callers repeat this until it returns false. `out` is
// left as it was when the reply is incomplete or the stream malformed.
bool ReplyReader::next(Reply& out) {
  void* object = nullptr;
  if (redisReaderGetReply(reader_, &object) != REDIS_OK) {
    throw ProtocolError(fmt::format("Protocol error: {}", reader_->errstr));
  }
  if (object == nullptr) return false;
  // The root was allocated by `slot_for` and now belongs to the caller; its contents are moved out
  // and the empty shell is deleted here.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(object));
  out = std::move(*reply);
  return true;
}

bool ReplyReader::buffered() const noexcept {
  // An idle reader that was asked for a reply keeps an empty task on its stack (type -1).
  return reader_->len > reader_->pos || (reader_->ridx >= 0 && reader_->rstack[0].type != -1);
}

void ReplyReader::reset() {
  // Made before the old reader is freed: if the allocation throws, `reader_` still points to a
  // live reader for the destructor.
  redisReader* fresh = make_reader();
  redisReaderFree(reader_);
  reader_ = fresh;
}

}  // namespace vozarerid::redis
