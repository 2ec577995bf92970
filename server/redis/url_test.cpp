/*
 * Exercises parse_redis_url with a table of accepted URLs, compared field by field, and a list of
 * URLs that must throw ValueError. Nothing connects to a server.
 */
#include "server/redis/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"

namespace vozarerid::redis {
namespace {

using Transport = ConnectionParams::Transport;

TEST(RedisUrl, Forms) {
  struct Case {
    std::string url;
    int db;
    Transport transport;
    std::string host;
    int port;
    std::string path;
    std::string username;
    std::string password;
    int expected_db;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"redis://localhost", 0, Transport::Tcp, "localhost", 6379, "", "", "", 0, "redis://localhost:6379/0"},
      {"redis://127.0.0.1:16379/3", 0, Transport::Tcp, "127.0.0.1", 16379, "", "", "", 3, "redis://127.0.0.1:16379/3"},
      {"redis://host", 5, Transport::Tcp, "host", 6379, "", "", "", 5, "redis://host:6379/5"},
      {"redis://host/2", 5, Transport::Tcp, "host", 6379, "", "", "", 2, "redis://host:6379/2"},
      {"rediss://user:p%40ss@[::1]:7000", 0, Transport::Tls, "::1", 7000, "", "user", "p@ss", 0,
       "rediss://[::1]:7000/0"},
      {"redis://:secret@h", 0, Transport::Tcp, "h", 6379, "", "", "secret", 0, "redis://h:6379/0"},
      {"unix:///run/redis/redis.sock?db=4", 0, Transport::Unix, "", 6379, "/run/redis/redis.sock", "", "", 4,
       "unix:///run/redis/redis.sock?db=4"},
  };
  for (const Case& c : cases) {
    // Adds the URL to failure messages, as the checks below are shared by the whole table.
    SCOPED_TRACE(c.url);
    const ConnectionParams p = parse_redis_url(c.url, c.db);
    EXPECT_EQ(p.transport, c.transport);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.username, c.username);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.db, c.expected_db);
    EXPECT_EQ(p.display, c.display);
    // The key ends in the argument, not in the database number finally chosen.
    EXPECT_EQ(p.pool_key, c.url + "/" + std::to_string(c.db));
    EXPECT_EQ(p.display.find("secret"), std::string::npos);
  }
}

TEST(RedisUrl, RefusedForms) {
  // The path is 201 bytes with its slash, over the limit of 107.
  EXPECT_THROW(parse_redis_url("unix:///" + std::string(200, 'x')), kelm::exceptions::ValueError);
  // These fail at different steps: unknown scheme, non-numeric database, empty host, empty path,
  // text that is no URI, and a negative database.
  for (const char* url : {"http://localhost", "redis://localhost/x", "redis://", "unix://", "not a url",
                          "redis://h/-1"}) {
    EXPECT_THROW(parse_redis_url(url), kelm::exceptions::ValueError) << url;
  }
}

}  // namespace
}  // namespace vozarerid::redis
