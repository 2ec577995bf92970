/*
 * Parses a Redis URL in one pass: the scheme picks the transport, which decides whether the rest
 * is read as a socket path or as host, port and database number. What does not fit throws
 * ValueError. Time-outs and limits keep their defaults here.
 */
#include "server/redis/url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::redis {

namespace {

using kelm::exceptions::ValueError;

int parse_db(std::string_view text) {
  int db = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  // from_chars stops at the first character it cannot use, so "3x" fails the end check; empty text
  // and overflow are reported in ec, while "-1" parses and needs the sign check.
  if (ec != std::errc() || end != text.data() + text.size() || db < 0) {
    throw ValueError(fmt::format("Invalid Redis database number: '{}'", text));
  }
  return db;
}

}  // namespace

ConnectionParams parse_redis_url(std::string_view url, int db) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ValueError("Invalid Redis URL");
  const boost::urls::url_view& u = *parsed;

  ConnectionParams p;
  const std::string scheme(u.scheme());
  if (scheme == "redis") {
    p.transport = ConnectionParams::Transport::Tcp;
  } else if (scheme == "rediss") {
    p.transport = ConnectionParams::Transport::Tls;
  } else if (scheme == "unix") {
    p.transport = ConnectionParams::Transport::Unix;
  } else {
    throw ValueError("Redis URL must specify one of the following schemes (redis://, rediss://, unix://)");
  }
  if (u.has_userinfo()) {
    p.username = u.user();
    p.password = u.password();
  }
  p.db = db;
  for (auto param : u.params()) {
    if (param.key == "db" && param.has_value) p.db = parse_db(param.value);
  }

  if (p.transport == ConnectionParams::Transport::Unix) {
    p.path = u.path();
    if (p.path.empty()) throw ValueError("Redis unix socket URL without a path");
    // sockaddr_un holds at most 107 bytes and a terminating zero.
    if (p.path.size() > 107) throw ValueError(fmt::format("Redis unix socket path too long: '{}'", p.path));
    p.display = fmt::format("unix://{}?db={}", p.path, p.db);
  } else {
    p.host = u.host_address();
    if (p.host.empty()) throw ValueError("Redis URL without a host");
    if (u.has_port()) {
      // port_number() is also 0 when the number does not fit 16 bits, as in ":70000".
      if (u.port_number() == 0) throw ValueError(fmt::format("Invalid Redis port: '{}'", std::string_view(u.port())));
      p.port = u.port_number();
    }
    std::string_view path = u.encoded_path();
    if (path.starts_with('/')) path.remove_prefix(1);
    if (!path.empty()) p.db = parse_db(path);
    const bool v6 = u.host_type() == boost::urls::host_type::ipv6;
    // host_address() drops the brackets of an IPv6 host; they are put back to keep address and
    // port apart.
    p.display = fmt::format("{}://{}{}{}:{}/{}", scheme, v6 ? "[" : "", p.host, v6 ? "]" : "", p.port, p.db);
  }
  p.pool_key = fmt::format("{}/{}", url, db);
  return p;
}

}  // namespace vozarerid::redis
