#pragma once
// Connection parameters from a Redis URL:
//   redis://[[user]:password@]host[:port][/db]     TCP (port 6379 by default)
//   rediss://...                                   the same over TLS
//   unix://[[user]:password@]/path/to/socket[?db=N]
// A database number in the URL (path or "db" query) wins over the one passed beside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace vozarerid::redis {

struct RedisSettings;

struct ConnectionParams {
  enum class Transport { Tcp, Tls, Unix };

  Transport transport = Transport::Tcp;
  std::string host;
  std::uint16_t port = 6379;
  std::string path;  // unix socket
  std::string username;
  std::string password;
  int db = 0;

  // "<URL>/<db>": identifies the pool. Holds the password: never logged.
  std::string pool_key;
  // The URL without user and password, for messages: "redis://host:port/db", "unix:///path?db=N".
  std::string display;

  double connect_timeout = 10.0;
  double socket_timeout = 0.0;
  std::size_t max_connections = 0;
  double wait_timeout = 0.0;
  // TLS only: made once per pool.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

// Throws kelm::exceptions::ValueError for a URL that is none of the forms above.
ConnectionParams parse_redis_url(std::string_view url, int db = 0);

// The parameters for a pool: the URL's and the settings' time-outs and limits, and for TLS the
// client context (peer verified against the settings' CA file or the default store).
std::shared_ptr<const ConnectionParams> make_connection_params(std::string_view url, int db,
                                                               const RedisSettings& settings);

}  // namespace vozarerid::redis
