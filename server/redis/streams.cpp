#include "server/redis/streams.hpp"

#include "server/redis/errors.hpp"

namespace vozarerid::redis {

namespace {

void expect_array(const Reply& reply, const char* what) {
  if (reply.is_error()) throw_response_error(reply.str);
  if (!reply.is_array()) throw RedisError(std::string("Unexpected ") + what + " in stream reply");
}

}  // namespace

std::vector<StreamEntry> parse_stream_entries(const Reply& reply) {
  std::vector<StreamEntry> entries;
  if (reply.is_nil()) return entries;
  expect_array(reply, "entry list");
  entries.reserve(reply.elements.size());
  for (const Reply& item : reply.elements) {
    expect_array(item, "entry");
    if (item.elements.size() != 2) throw RedisError("Unexpected entry in stream reply");
    StreamEntry entry;
    entry.id = item.elements[0].string();
    const Reply& fields = item.elements[1];
    if (!fields.is_nil()) {
      expect_array(fields, "field list");
      entry.fields.reserve(fields.elements.size() / 2);
      for (std::size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
        entry.fields.emplace_back(fields.elements[i].string(), fields.elements[i + 1].string());
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<StreamMessages> parse_stream_read(const Reply& reply) {
  std::vector<StreamMessages> result;
  if (reply.is_nil()) return result;
  expect_array(reply, "stream list");
  for (const Reply& item : reply.elements) {
    expect_array(item, "stream");
    if (item.elements.size() != 2) throw RedisError("Unexpected stream in stream reply");
    result.push_back({item.elements[0].string(), parse_stream_entries(item.elements[1])});
  }
  return result;
}

}  // namespace vozarerid::redis
