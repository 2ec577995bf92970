#pragma once
// The protocol operations, written once as coroutines over a `Connection`. The asynchronous
// client awaits them on its loop; the synchronous client runs them on a connection's private loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"
#include "server/redis/command.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/reply.hpp"

namespace vozarerid::redis {

// One SCAN step: the next cursor ("0" when the scan is complete) and the keys of this step.
struct ScanPage {
  std::string cursor;
  std::vector<std::string> keys;
};

// A Lua script, sent by its SHA1 and loaded with EVAL when the server does not know it yet.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const noexcept { return source_; }
  // Lower-case hexadecimal SHA1 of the source, as the server names the script.
  const std::string& sha() const noexcept { return sha_; }

 private:
  std::string source_;
  std::string sha_;
};

// Writes `text` with every glob character of SCAN's MATCH escaped, so that a key name is
// matched literally.
std::string escape_glob(std::string_view text);

namespace ops {

using boost::asio::awaitable;

// Parameters are taken by value except the connection and spans: a coroutine may start after the
// full expression that made it, e.g. when a lambda returns it to `RedisClient::run`.

// One command; an error reply is thrown as its ResponseError.
awaitable<Reply> call(Connection& connection, Command command);
// All commands in one write; the replies as they came, error replies included.
awaitable<std::vector<Reply>> pipeline(Connection& connection, std::span<const Command> commands);
// MULTI, the commands, EXEC in one write; EXEC's replies. A watched key that changed throws
// WatchError; a command refused while queued throws its ResponseError.
awaitable<std::vector<Reply>> transaction(Connection& connection, std::span<const Command> commands);
awaitable<ScanPage> scan(Connection& connection, std::string cursor, std::string match, std::size_t count);
// Every page of a full SCAN over `match`, handed to `on_page` as it arrives.
awaitable<void> scan_pages(Connection& connection, std::string match, std::size_t count,
                           std::function<awaitable<void>(std::vector<std::string>&)> on_page);
// EVALSHA, and EVAL when the server answers NOSCRIPT.
awaitable<Reply> run_script(Connection& connection, const Script& script, std::span<const std::string> keys,
                            std::span<const std::string> args);
// INFO [section], parsed (see parse_info).
awaitable<kelm::types::Map> info(Connection& connection, std::string section);

}  // namespace ops

// INFO's text: "# Section" lines open a section (its name trimmed and lower-cased), every other
// non-blank line is "field:value". Values become numbers or maps as described at convert_info_value.
kelm::types::Map parse_info(std::string_view text);
// "ver" and fields whose name contains "version" stay text; "a=1,b=x" becomes a map whose values
// follow the same rules; a value with "." becomes a double, any other an integer; what does not
// parse stays text.
kelm::types::Value convert_info_value(std::string_view name, std::string_view value);

}  // namespace vozarerid::redis
