// A handler served by an add-on below "/addons/<id>" beside the same handler mounted as a route of
// the daemon, on one HTTPS server of ours behind the session middleware (which asks the add-on's
// request hook first), in the same run; wrk sends both in interleaved rounds whose order flips each
// round. Prints the median request rate of each and the median ratio of the rounds with its
// lowest and highest (aim: the add-on route at least 0.9 times the built-in one).
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_addon_route
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/redis/redis_access.hpp"
#include "server/addon/addon_manager.hpp"
#include "server/auth/session_middleware.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/settings.hpp"
#include "server/session/session_manager.hpp"

// The test add-on reports what happens to it here.
extern "C" __attribute__((visibility("default"))) void test_addon_event(const char*) {}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Lower bound handed to print_ratio for the add-on rate divided by the built-in rate: 9000 against
// 10000 requests/s gives 0.9 and just reaches it.
constexpr double kAim = 0.9;
constexpr const char* kUserAgent = "wrk-bench";
constexpr const char* kDuration = "3s";

// Stores the Redis settings for the whole process. serve() and main() dereference redis_settings()
// without a check, so this has to run before either of them builds a RedisAccess.
void use_redis(const std::string& url, const std::string& prefix) {
  vozarerid::redis::RedisSettings settings;
  settings.internal_url = url;
  settings.prefix = prefix;
  vozarerid::redis::set_redis_settings(settings);
}

// The server side, until SIGTERM: the add-on of `addon_dir` and the built-in twin of its route.
int serve(const std::string& cert, const std::string& key, std::uint16_t port, const std::string& redis_url,
          const std::string& prefix, const std::string& addon_dir) {
  use_redis(redis_url, prefix);
  asio::io_context loop(1);
  vozarerid::session::SessionManagerSettings session_settings;
  session_settings.redis = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings());
  session_settings.options = [] {
    vozarerid::session::SessionOptions options;
    options.max_session_per_ip = 0;
    return options;
  };
  // The authenticator and the middleware keep a plain pointer to this object. It is declared
  // before them so that it is destroyed after them.
  vozarerid::session::SessionManager sessions(std::move(session_settings));
  vozarerid::auth::AuthenticatorParts parts;
  parts.options = [] { return vozarerid::auth::AuthOptions{}; };
  parts.redis = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings());
  parts.sessions = &sessions;
  vozarerid::auth::Authenticator authenticator(std::move(parts));

  vozarerid::application::VozareridApp app;
  vozarerid::addon::AddonManager addons(app, vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings()),
                                         [addon_dir] { return std::vector<std::string>{addon_dir}; });
  vozarerid::auth::SessionMiddlewareSettings middleware_settings;
  // Both prefixes join the public paths together, so the middleware treats the two routes alike.
  // With only one of them listed, the ratio would also measure the difference in access checks.
  middleware_settings.public_path = vozarerid::auth::default_public_paths({});
  middleware_settings.public_path.push_back("/addons");
  middleware_settings.public_path.push_back("/builtin");
  middleware_settings.sessions = &sessions;
  middleware_settings.authenticator = &authenticator;
  middleware_settings.networks = [] { return std::vector<std::string>{}; };
  middleware_settings.file_admin_group = [] { return std::string("kelmfileadmins"); };
  // The lookup runs for requests to either route, so its cost is part of both rates. The lambda
  // holds `addons` by reference, which is sound because requests are served only while loop.run()
  // is active, inside this scope.
  middleware_settings.addons = [&addons](std::string_view path) -> std::shared_ptr<vozarerid::auth::AddonRequestHandler> {
    return addons.get_addon_by_path(path);
  };
  // Held by shared pointer, so copies of the callback stored by the app all use one middleware
  // object.
  auto middleware = std::make_shared<const vozarerid::auth::SessionMiddleware>(std::move(middleware_settings));
  app.add_middleware("session", [middleware](vozarerid::application::Request& request,
                                             vozarerid::application::Responder& responder,
                                             const vozarerid::application::Endpoint& next) {
    return (*middleware)(request, responder, next);
  });
  // The add-on's handler, word for word.
  app.add_route("/builtin/hello", [id = std::string("test")](vozarerid::application::Request&,
                                                             vozarerid::application::Responder& responder) {
    // The id is captured as a string and joined for each request, so the body "hello from test a"
    // is built anew every time, as in the add-on.
    return responder.send(vozarerid::application::text_response(200, "hello from " + id + " a"));
  });
  // Loading comes before the port is bound. If no add-on loaded, the process ends here; otherwise
  // wrk would measure whatever answer an unknown path below /addons gets.
  addons.load_addons();
  if (addons.addons().empty()) {
    std::fprintf(stderr, "the test add-on did not load\n");
    return 1;
  }
  vozarerid::http::HttpServerSettings settings;
  // The fields are set by position, with the key before the certificate, the reverse of the order
  // of serve()'s parameters.
  settings.tls = vozarerid::http::TlsSettings{key, "", cert, "", "", false};
  vozarerid::http::HttpServer server(loop, app, settings);
  server.listen(vozarerid::http::bind_listening_socket("127.0.0.1", port, 4096));
  // The handler turns the SIGTERM of the parent's terminate() into a normal return from
  // loop.run(), so the destructors run. Without it the signal would end the process at once. The
  // pending wait also keeps run() from returning for lack of work.
  asio::signal_set signals(loop, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  loop.run();
  return 0;
}

// An add-on folder with the test add-on's code, as the loader wants it (not writable by others).
std::string install_addon(const fs::path& dir) {
  // Builds addons/test/<code entry> below `dir` and returns the path of "addons", the folder that
  // holds add-on folders, not the add-on's own folder.
  const fs::path folder = dir / "addons" / "test";
  const fs::path code = folder / vozarerid::addon::kAddonCodeEntry;
  fs::create_directories(code.parent_path());
  // The modes are set explicitly because create_directories applies the umask: with umask 002 the
  // folders would be 0775, writable by the group.
  for (const fs::path& path : {dir / "addons", folder, code.parent_path()}) fs::permissions(path, fs::perms(0755));
  fs::copy_file(VOZARERID_TEST_ADDON_A, code, fs::copy_options::overwrite_existing);
  fs::permissions(code, fs::perms(0644));
  return (dir / "addons").string();
}

}  // namespace

// One program plays two roles. With "--serve" and exactly six values after it (argc 8) it is the
// server child; with anything else it prepares the files, starts itself as that child, measures
// and cleans up.
int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--serve") {
    return serve(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])), argv[5], argv[6], argv[7]);
  }
  const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
  // An empty variable counts as unset.
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "VOZARERID_REDIS_INTERNAL_URL is not set\n");
    return 1;
  }
  const char* path = std::getenv("PATH");
  if (!kelm::system::find_program("wrk", path == nullptr ? "/usr/bin:/bin" : path)) {
    std::fprintf(stderr, "wrk is not installed (scripts/install-deps)\n");
    return 1;
  }
  // The process id keeps runs apart: process 4242 uses "vozarerid-bench-4242", and the deletion at
  // the end covers that prefix alone.
  const std::string prefix = fmt::format("vozarerid-bench-{}", ::getpid());
  // Holds the certificate, the key and the add-on folder. The child receives paths into it, so it
  // has to live until the child has ended.
  const kelm::utils::TempDir dir = kelm::utils::make_temp_dir(fs::temp_directory_path());
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  // -nodes leaves the key without a passphrase, so the server can load it unattended.
  kelm::system::execute({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days",
                         "1", "-keyout", key, "-out", cert});
  const std::string addon_dir = install_addon(dir.path());
  const std::uint16_t port = vozarerid::bench::free_port();
  kelm::system::ProcessOptions options;
  // /proc/self/exe names the running binary whatever argv[0] or the working directory is. The
  // order of the values must match the argv indexes that main() passes to serve().
  options.args = {fs::read_symlink("/proc/self/exe").string(), "--serve", cert, key, std::to_string(port), url, prefix,
                  addon_dir};
  options.stdout_mode = kelm::system::Stdio::null;
  // The callback moves `options` away, so it can start one process only.
  kelm::system::Popen server =
      vozarerid::bench::ServerLayout::get().start_server([&] { return kelm::system::Popen(std::move(options)); });
  // The child has to load the add-on and bind first; without this wait the first round could hit a
  // closed port.
  vozarerid::bench::wait_for_port(port);

  // The first callback fills rates.ours and the second rates.peer. Swapping them would turn the
  // ratio upside down.
  const vozarerid::bench::InterleavedRates rates = vozarerid::bench::interleaved_rates(
      [&] { return vozarerid::bench::wrk_rate(port, "/addons/test/hello", kUserAgent, kDuration); },
      [&] { return vozarerid::bench::wrk_rate(port, "/builtin/hello", kUserAgent, kDuration); });
  // The server is stopped and waited for before its keys are deleted, since a running one could
  // write new session keys afterwards.
  server.terminate();
  server.wait();
  use_redis(url, prefix);
  {
    auto client = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings()).client();
    vozarerid::redis::delete_recursively(client, prefix);
  }

  // Checked only after the cleanup, so a run without results still stops the server and removes
  // its keys.
  if (rates.ours.empty()) return 1;
  std::printf("medians of %zu interleaved rounds, %s\n", rates.ours.size(), vozarerid::bench::load_average_text().c_str());
  // Ratios are taken round by round, since the two runs of a round see similar machine load: 900
  // against 1000 and 1000 against 1250 give 0.9 and 0.8. The medians of the rates are only shown
  // beside them.
  vozarerid::bench::print_ratio("add-on route", vozarerid::bench::round_ratios(rates.ours, rates.peer), kAim,
                                fmt::format("add-on {:.0f} requests/s, built-in {:.0f} requests/s",
                                            vozarerid::bench::median(rates.ours), vozarerid::bench::median(rates.peer)));
  return 0;
}
