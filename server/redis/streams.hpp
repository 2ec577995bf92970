#pragma once
// Reading the replies of the stream commands. Commands themselves go through `Command`:
//   client.command("XADD", key, "*", "field", value)
//   client.command("XREADGROUP", "GROUP", group, consumer, "COUNT", 10, "BLOCK", 1000, "STREAMS", key, ">")
//   client.command("XACK", key, group, id)

#include <string>
#include <utility>
#include <vector>

#include "server/redis/reply.hpp"

namespace vozarerid::redis {

struct StreamEntry {
  std::string id;
  // Field/value pairs in the order the entry holds them.
  std::vector<std::pair<std::string, std::string>> fields;

  bool operator==(const StreamEntry&) const = default;
};

struct StreamMessages {
  std::string stream;
  std::vector<StreamEntry> entries;

  bool operator==(const StreamMessages&) const = default;
};

// The entries of XRANGE/XREVRANGE (and of one stream in an XREAD reply). An entry deleted while
// still pending in a consumer group comes as id with nil fields: it gets no fields.
// The overloads taking a reply to use up move its strings (entries of file chunks are large).
std::vector<StreamEntry> parse_stream_entries(const Reply& reply);
std::vector<StreamEntry> parse_stream_entries(Reply&& reply);
// XREAD/XREADGROUP: one item per stream; nil (a blocking read that timed out) gives none.
std::vector<StreamMessages> parse_stream_read(const Reply& reply);
std::vector<StreamMessages> parse_stream_read(Reply&& reply);

}  // namespace vozarerid::redis
