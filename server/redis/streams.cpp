/*
 * Turns the nested arrays of stream replies into entries and per-stream lists. streams_of calls
 * entries_of for each stream, and both take strings through text_of, whose template argument
 * decides between copying and moving. A reply of another shape throws, and an error reply throws
 * as the server's error.
 */
#include "server/redis/streams.hpp"

#include <type_traits>
#include <utility>

#include "server/redis/errors.hpp"

namespace vozarerid::redis {

namespace {

void expect_array(const Reply& reply, const char* what) {
  // Checked before the shape, so that an error from the server surfaces as itself and not as an
  // unexpected shape.
  if (reply.is_error()) throw_response_error(reply.str);
  if (!reply.is_array()) throw RedisError(std::string("Unexpected ") + what + " in stream reply");
}

// `R` is Reply (whose strings are moved out) or const Reply (copied).
template <class R>
std::string text_of(R& reply) {
  if constexpr (std::is_const_v<R>) {
    return reply.string();
  } else {
    (void)reply.string();  // checks the type
    return std::move(reply.str);
  }
}

template <class R>
std::vector<StreamEntry> entries_of(R& reply) {
  std::vector<StreamEntry> entries;
  // Nil gives the same empty list as an empty array.
  if (reply.is_nil()) return entries;
  expect_array(reply, "entry list");
  entries.reserve(reply.elements.size());
  for (auto& item : reply.elements) {
    expect_array(item, "entry");
    if (item.elements.size() != 2) throw RedisError("Unexpected entry in stream reply");
    StreamEntry entry;
    entry.id = text_of(item.elements[0]);
    auto& fields = item.elements[1];
    if (!fields.is_nil()) {
      expect_array(fields, "field list");
      entry.fields.reserve(fields.elements.size() / 2);
      // Pairs sit flat as name, value, name, value; with 5 elements two pairs are read and the
      // fifth is left out.
      for (std::size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
        std::string name = text_of(fields.elements[i]);
        entry.fields.emplace_back(std::move(name), text_of(fields.elements[i + 1]));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

template <class R>
std::vector<StreamMessages> streams_of(R& reply) {
  std::vector<StreamMessages> result;
  if (reply.is_nil()) return result;
  expect_array(reply, "stream list");
  for (auto& item : reply.elements) {
    expect_array(item, "stream");
    if (item.elements.size() != 2) throw RedisError("Unexpected stream in stream reply");
    std::string stream = text_of(item.elements[0]);
    result.push_back({std::move(stream), entries_of(item.elements[1])});
  }
  return result;
}

}  // namespace

std::vector<StreamEntry> parse_stream_entries(const Reply& reply) { return entries_of(reply); }
// A named rvalue reference is an lvalue, so `R` is deduced as Reply and the strings are moved out.
std::vector<StreamEntry> parse_stream_entries(Reply&& reply) { return entries_of(reply); }
std::vector<StreamMessages> parse_stream_read(const Reply& reply) { return streams_of(reply); }
std::vector<StreamMessages> parse_stream_read(Reply&& reply) { return streams_of(reply); }

}  // namespace vozarerid::redis
