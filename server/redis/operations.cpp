/*
 * Turns commands into requests on a connection and Redis replies into results or exceptions. A
 * single command goes through call, which SCAN, scripts and INFO build on; pipeline and
 * transaction instead join many commands into one request and count the replies they expect.
 * scan_pages repeats scan, feeding the cursor of one page into the next. INFO text is split into
 * sections by parse_info, which leaves the typing of each value to convert_info_value.
 */
#include "server/redis/operations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "common/utils/text.hpp"
#include "server/redis/errors.hpp"

namespace vozarerid::redis {

namespace {

std::string sha1_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Sets size to the real digest length, 20 bytes for SHA1, so the loop below writes 40 hex digits
  // and ignores the rest of the larger buffer.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA1 digest failed");
  }
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

using kelm::utils::trim;
Command script_command(std::string_view name, std::string_view script, std::span<const std::string> keys,
                       std::span<const std::string> args) {
  // The key count goes before the keys because the server uses it to tell KEYS from ARGV: two keys
  // and one argument give name, script, 2, k1, k2, a1.
  Command c(name, script, keys.size());
  c.args(keys);
  c.args(args);
  return c;
}

}  // namespace

// The hash is taken from source_, not from the parameter, which has been moved from by then. This
// relies on source_ being declared before sha_, since members are initialised in declaration
// order.
Script::Script(std::string source) : source_(std::move(source)), sha_(sha1_hex(source_)) {}

std::string escape_glob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped as well, or one in the key name would act as an escape for the
    // character after it. For example, a*b becomes a\*b.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace ops {

awaitable<Reply> call(Connection& connection, Command command) {
  std::vector<Reply> replies;
  co_await connection.exchange(command.wire(), 1, replies);
  if (replies.front().is_error()) throw_response_error(replies.front().str);
  co_return std::move(replies.front());
}

awaitable<std::vector<Reply>> pipeline(Connection& connection, std::span<const Command> commands) {
  std::vector<Reply> replies;
  // With no commands there is no reply to wait for, so the connection is left untouched.
  if (commands.empty()) co_return replies;
  std::string request;
  for (const Command& c : commands) c.append_to(request);
  co_await connection.exchange(request, commands.size(), replies);
  co_return replies;
}

awaitable<std::vector<Reply>> transaction(Connection& connection, std::span<const Command> commands) {
  std::string request;
  Command("MULTI").append_to(request);
  for (const Command& c : commands) c.append_to(request);
  Command("EXEC").append_to(request);
  std::vector<Reply> replies;
  // Two replies more than commands: MULTI and EXEC answer too. Three commands give five replies:
  // OK, three times QUEUED, then the result of EXEC.
  co_await connection.exchange(request, commands.size() + 2, replies);

  // Looks at everything before EXEC's reply first. A command refused while queued makes EXEC fail
  // with a general abort error, so checking in this order throws the error that names the cause.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].is_error()) throw_response_error(replies[i].str);
  }
  Reply& exec = replies.back();
  if (exec.is_error()) throw_response_error(exec.str);
  // EXEC answers nil when a watched key was modified, and then none of the queued commands ran.
  if (exec.is_nil()) throw WatchError("Watched variable changed.");
  if (!exec.is_array()) throw RedisError(fmt::format("Unexpected EXEC reply of type {}", reply_type_name(exec.type)));
  // Errors that commands met while EXEC ran them stay in the elements as error replies; the caller
  // has to check for them.
  co_return std::move(exec.elements);
}

awaitable<ScanPage> scan(Connection& connection, std::string cursor, std::string match, std::size_t count) {
  Command command("SCAN", cursor);
  // An empty match and a zero count are left out of the command, so the scan covers all keys with
  // the server's default step size.
  if (!match.empty()) command.arg("MATCH").arg(match);
  if (count != 0) command.arg("COUNT").arg(count);
  Reply reply = co_await call(connection, command);
  if (!reply.is_array() || reply.elements.size() != 2 || !reply.elements[1].is_array()) {
    throw RedisError("Unexpected SCAN reply");
  }
  ScanPage page;
  page.cursor = std::move(reply.elements[0].str);
  page.keys.reserve(reply.elements[1].elements.size());
  for (Reply& key : reply.elements[1].elements) page.keys.push_back(std::move(key.str));
  co_return page;
}

awaitable<void> scan_pages(Connection& connection, std::string match, std::size_t count,
                           std::function<awaitable<void>(std::vector<std::string>&)> on_page) {
  std::string cursor = "0";
  // The cursor "0" both starts a scan and marks its end, so the test can only come after the first
  // step.
  do {
    ScanPage page = co_await scan(connection, cursor, match, count);
    cursor = std::move(page.cursor);
    // A page without keys is normal in the middle of a scan and doesn't end it. SCAN may also
    // return a key more than once, so on_page has to cope with repeats.
    if (!page.keys.empty()) co_await on_page(page.keys);
  } while (cursor != "0");
}

awaitable<Reply> run_script(Connection& connection, const Script& script, std::span<const std::string> keys,
                            std::span<const std::string> args) {
  bool unknown = false;
  try {
    co_return co_await call(connection, script_command("EVALSHA", script.sha(), keys, args));
  } catch (const NoScriptError&) {
    // C++ forbids co_await inside a catch handler, so the handler only notes the miss and the EVAL
    // is sent after it.
    unknown = true;
  }
  // EVAL also loads the script, so later calls find it by its SHA1.
  if (unknown) co_return co_await call(connection, script_command("EVAL", script.source(), keys, args));
  co_return Reply();
}

awaitable<kelm::types::Map> info(Connection& connection, std::string section) {
  Command command("INFO");
  if (!section.empty()) command.arg(section);
  Reply reply = co_await call(connection, command);
  co_return parse_info(reply.string());
}

}  // namespace ops

kelm::types::Value convert_info_value(std::string_view name, std::string_view value) {
  using kelm::types::Value;
  // Without this test a version such as 7.2 would become a double, and 7.10 would turn into 7.1.
  if (name == "ver" || name.find("version") != std::string_view::npos) return Value(value);
  if (value.find('=') != std::string_view::npos) {
    kelm::types::Map map;
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      const std::size_t eq = pair.find('=');
      // One piece without "=" makes the whole value text: "a=1,b" is returned unchanged and the
      // map begun so far is dropped.
      if (eq == std::string_view::npos) return Value(value);
      const std::string_view inner = pair.substr(0, eq);
      // Only the first "=" of a pair splits it, and the rest is converted in turn, so "a=b=c"
      // gives a map within a map.
      map.insert_or_assign(std::string(inner), convert_info_value(inner, pair.substr(eq + 1)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return Value(std::move(map));
  }
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  if (value.find('.') != std::string_view::npos) {
    double d = 0;
    auto [p, ec] = std::from_chars(begin, end, d);
    // The number must use up the whole value; "1.50M" parses as 1.5 but leaves the M, so it stays
    // text.
    if (ec == std::errc() && p == end) return Value(d);
    return Value(value);
  }
  std::int64_t n = 0;
  if (auto [p, ec] = std::from_chars(begin, end, n); ec == std::errc() && p == end) return Value(n);
  // Reached by values that don't fit a signed 64-bit integer, such as 9223372036854775808, one
  // above its maximum.
  std::uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(begin, end, u); ec == std::errc() && p == end) return Value(u);
  return Value(value);
}

kelm::types::Map parse_info(std::string_view text) {
  kelm::types::Map result;
  // Fields that come before the first section line land directly in the result.
  kelm::types::Map* section = &result;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // for ever.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    if (line.starts_with('#')) {
      std::string name(trim(line.substr(1)));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      kelm::types::Value& slot = result[name];
      // A section named twice keeps filling its first map, while a plain field of the same name is
      // replaced by a map.
      if (!slot.is_map()) slot = kelm::types::Map();
      section = &slot.as_map();
      continue;
    }
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped. Others split at the first one, so "a:b:c" gives field a
    // with the text "b:c".
    if (colon == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, colon);
    section->insert_or_assign(std::string(field), convert_info_value(field, line.substr(colon + 1)));
  }
  return result;
}

}  // namespace vozarerid::redis
