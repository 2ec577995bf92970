// Requests with a valid session cookie to a path that needs authentication, beside the same
// requests to a public path, on one HTTPS server of ours with the session middleware in the same
// run; wrk sends both (both are answered 404 by the router after the middleware), in interleaved
// rounds whose order flips each round. Prints the median request rate of each and the median ratio
// of the rounds with its lowest and highest (aim: the session path at least 0.8 times the public one).
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_session_middleware
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/redis/redis_access.hpp"
#include "server/auth/session_middleware.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/settings.hpp"
#include "server/session/session_manager.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr double kAim = 0.8;
constexpr const char* kUserAgent = "wrk-bench";
constexpr const char* kDuration = "3s";

void use_redis(const std::string& url, const std::string& prefix) {
  vozarerid::redis::RedisSettings settings;
  settings.internal_url = url;
  settings.prefix = prefix;
  vozarerid::redis::set_redis_settings(settings);
}

vozarerid::session::SessionManagerSettings session_settings() {
  vozarerid::session::SessionManagerSettings settings;
  settings.redis = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings());
  settings.options = [] {
    vozarerid::session::SessionOptions options;
    options.max_session_per_ip = 0;
    return options;
  };
  return settings;
}

// The server side: one HTTPS server with the session middleware in this process, until SIGTERM.
int serve(const std::string& cert, const std::string& key, std::uint16_t port, const std::string& redis_url,
          const std::string& prefix) {
  use_redis(redis_url, prefix);
  asio::io_context loop(1);
  auto server_sessions = session_settings();
  // As the daemon's workers run it: versions kept current by Redis's key tracking.
  server_sessions.cache_versions = true;
  vozarerid::session::SessionManager sessions(std::move(server_sessions));
  vozarerid::auth::AuthenticatorParts parts;
  parts.options = [] { return vozarerid::auth::AuthOptions{}; };
  parts.redis = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings());
  parts.sessions = &sessions;
  vozarerid::auth::Authenticator authenticator(std::move(parts));
  vozarerid::auth::SessionMiddlewareSettings middleware_settings;
  middleware_settings.public_path = vozarerid::auth::default_public_paths({});
  middleware_settings.sessions = &sessions;
  middleware_settings.authenticator = &authenticator;
  middleware_settings.networks = [] { return std::vector<std::string>{}; };
  middleware_settings.file_admin_group = [] { return std::string("kelmfileadmins"); };
  auto middleware = std::make_shared<const vozarerid::auth::SessionMiddleware>(std::move(middleware_settings));

  vozarerid::application::VozareridApp app;
  app.add_middleware("session", [middleware](vozarerid::application::Request& request,
                                             vozarerid::application::Responder& responder,
                                             const vozarerid::application::Endpoint& next) {
    return (*middleware)(request, responder, next);
  });
  vozarerid::http::HttpServerSettings settings;
  settings.tls = vozarerid::http::TlsSettings{key, "", cert, "", "", false};
  vozarerid::http::HttpServer server(loop, app, settings);
  server.listen(vozarerid::http::bind_listening_socket("127.0.0.1", port, 4096));
  asio::signal_set signals(loop, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  loop.run();
  return 0;
}

// An authenticated client session of 127.0.0.1 stored in Redis; its id.
std::string stored_session() {
  asio::io_context loop;
  vozarerid::session::SessionManager sessions(session_settings());
  std::string id;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    const vozarerid::session::HeaderFields headers{{"User-Agent", kUserAgent}};
    auto session = co_await sessions.get_session("127.0.0.1", &headers);
    session->set_max_age(86400);
    session->set_username("client1.bench.local");
    session->set_host_id(std::string("client1.bench.local"));
    session->set_host_type(std::string(vozarerid::session::kClientType));
    session->set_authenticated(true);
    co_await sessions.store(session);
    id = *session->session_id;
  }, asio::detached);
  loop.run();
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--serve") {
    return serve(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])), argv[5], argv[6]);
  }
  const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "VOZARERID_REDIS_INTERNAL_URL is not set\n");
    return 1;
  }
  const char* path = std::getenv("PATH");
  if (!kelm::system::find_program("wrk", path == nullptr ? "/usr/bin:/bin" : path)) {
    std::fprintf(stderr, "wrk is not installed (scripts/install-deps)\n");
    return 1;
  }
  const std::string prefix = fmt::format("vozarerid-bench-{}", ::getpid());
  use_redis(url, prefix);
  const kelm::utils::TempDir dir = kelm::utils::make_temp_dir(fs::temp_directory_path());
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  kelm::system::execute({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days",
                         "1", "-keyout", key, "-out", cert});
  const std::uint16_t port = vozarerid::bench::free_port();
  kelm::system::ProcessOptions options;
  options.args = {fs::read_symlink("/proc/self/exe").string(), "--serve", cert, key, std::to_string(port), url, prefix};
  options.stdout_mode = kelm::system::Stdio::null;
  kelm::system::Popen server =
      vozarerid::bench::ServerLayout::get().start_server([&] { return kelm::system::Popen(std::move(options)); });
  vozarerid::bench::wait_for_port(port);

  const std::string session_id = stored_session();
  // Rounds of both, the order flipping each round, so that a change of the machine's load meets
  // both alike; the median counts.
  const vozarerid::bench::InterleavedRates rates = vozarerid::bench::interleaved_rates(
      [&] {
        return vozarerid::bench::wrk_rate(port, "/rpc-bench", kUserAgent, kDuration,
                                          "Cookie: vozarerid-session=" + session_id, true);
      },
      [&] { return vozarerid::bench::wrk_rate(port, "/welcome-bench", kUserAgent, kDuration, "", true); });
  server.terminate();
  server.wait();
  {
    auto client = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings()).client();
    vozarerid::redis::delete_recursively(client, prefix);
  }

  if (rates.ours.empty()) return 1;
  std::printf("medians of %zu interleaved rounds, %s\n", rates.ours.size(), vozarerid::bench::load_average_text().c_str());
  vozarerid::bench::print_ratio("session path", vozarerid::bench::round_ratios(rates.ours, rates.peer), kAim,
                                fmt::format("session {:.0f} requests/s, public {:.0f} requests/s",
                                            vozarerid::bench::median(rates.ours), vozarerid::bench::median(rates.peer)));
  return 0;
}
