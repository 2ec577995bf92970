/*
 * Exercises the worker's web routes without a socket: requests are built by hand, run through the
 * application on a private event loop and judged by what a recording sink caught. One fixture
 * mounts the core routes and the static files over a temporary directory and changes its options
 * between requests. The other runs the application's set-up twice with depot-server backends, to
 * see that backends and routes come about once. The coroutines run on the test's own thread, and a
 * small thread pool takes the blocking work.
 */
#include "server/webapp/web_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/exceptions/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/core/backend.hpp"
#include "server/jsonrpc/jsonrpc.hpp"
#include "server/main/groups/method_groups.hpp"
#include "common/ssl/issuing.hpp"
#include "server/ssl/certificates.hpp"
#include "server/webapp/static_files.hpp"

namespace vozarerid::webapp {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Response;

// Records the answer: whole, or the head and the chunks of a streamed one.
class RecordingSink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(Response r) override {
    response = std::move(r);
    co_return;
  }
  asio::awaitable<void> send_head(Response r) override {
    response = std::move(r);
    co_return;
  }
  // A streamed answer is kept twice: piece by piece in `chunks`, for tests that count them, and
  // joined in `response.body`, so that a body is compared the same way whether it was streamed or
  // sent whole. The head has to come first, because it replaces the whole response, body included.
  asio::awaitable<void> send_chunk(std::string chunk) override {
    chunks.push_back(chunk);
    response.body += chunk;
    co_return;
  }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }
  Response response;
  std::vector<std::string> chunks;
  std::string error;
};

// Members go in reverse order of declaration: the application with its routes is destroyed before
// the pool whose executor they were given, and the temporary directory goes last, when the pool's
// threads have ended.
class WebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page holds just the values that the login route hands to the template, so the body of an
    // answer shows them directly: the path, the multi-factor setting, and "saml" when that login
    // is on.
    kelm::testing::write_file(root_.path() / "static/templates/login.html",
                              "{{ request.path }} {{ multi_factor_auth }}{% if saml_login_enabled %} saml{% endif %}");
    kelm::testing::write_file(root_.path() / "static/style.css", "body {}");
    // Two full blocks and 5 bytes more, so that sending it in blocks of kFileChunkSize takes three
    // chunks.
    kelm::testing::write_file(root_.path() / "static/big.js", std::string(kFileChunkSize * 2 + 5, 'j'));
    kelm::testing::write_file(root_.path() / "secret.txt", "no");
    options_.templates_dir = root_.path() / "static/templates";
    // Only the path and the subject of the CA are set here; the file itself is written by the
    // certificate test.
    ssl::CaSettings ca;
    ca.ca_cert_file = (root_.path() / "ssl/ca-cert.pem").string();
    ca.ca_subject_cn = "own CA";
    // The options are read through `this` at each request, so a test changes `options_` between
    // two calls without mounting the routes again. Default Redis settings are enough, since the
    // WebSocket routes are only looked up by their path.
    add_core_routes(app_, [this] { return options_; }, std::make_shared<ssl::CaCertCache>(ca),
                    redis::RedisAccess(redis::RedisSettings{}), pool_.get_executor());
    mount_static(app_, root_.path() / "static", pool_.get_executor());
  }

  RecordingSink call(std::string method, std::string path, std::string client = "10.1.2.3") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.scope.client.host = std::move(client);
    RecordingSink sink;
    asio::io_context loop;
    // The coroutine works on the locals of this function by reference. That holds because run()
    // returns only when the coroutine has finished, including any work in the pool it waited for.
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      application::Responder responder(sink);
      // A refusal leaves the handler as an exception; its text is kept, so a test sees an error
      // message together with an empty response.
      try {
        co_await app_.handle(request, responder);
      } catch (const std::exception& error) {
        sink.error = kelm::exceptions::error_text(error);
      }
    }, asio::detached);
    loop.run();
    return sink;
  }

  kelm::testing::TempDir root_;
  asio::thread_pool pool_{2};
  CoreRouteOptions options_;
  application::VozareridApp app_;
};

TEST_F(WebAppTest, RootAndRedirects) {
  const struct {
    const char* method;
    const char* path;
    bool welcome;
    int status;
    const char* header;
    // Null: the header must be absent from the answer.
    const char* value;
  } cases[] = {
      {"GET", "/", true, 307, "Location", "/welcome"},
      {"GET", "/", false, 307, "Location", "/admin"},
      {"OPTIONS", "/", true, 200, "Allow", "OPTIONS, GET, HEAD"},
      {"HEAD", "/", true, 200, "Allow", nullptr},
      {"GET", "/favicon.ico", true, 301, "Location", "/static/favicon.ico"},
      {"POST", "/", true, 405, "Allow", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    options_.welcome_page = c.welcome;
    const auto sink = call(c.method, c.path);
    EXPECT_EQ(sink.response.status, c.status);
    if (c.value != nullptr) {
      EXPECT_EQ(sink.response.headers.get(c.header), c.value);
    } else {
      EXPECT_FALSE(sink.response.headers.contains(c.header));
    }
  }
}

TEST_F(WebAppTest, LoginPageFollowsTheAdminNetworks) {
  options_.multi_factor_auth = "totp_optional";
  options_.saml_login_enabled = true;
  EXPECT_EQ(call("GET", "/login").response.body, "/login totp_optional saml");
  options_.admin_networks = {"192.168.0.0/16", "10.0.0.0/8"};
  EXPECT_EQ(call("POST", "/login").response.status, 200);
  const auto refused = call("GET", "/login", "172.16.1.1");
  EXPECT_TRUE(refused.response.body.empty());
  EXPECT_EQ(refused.error, "Kelm service permission error: No permissions to access login from '172.16.1.1'");
  // Without a client address no network can match, so the request is refused and the message ends
  // before the address part.
  EXPECT_EQ(call("GET", "/login", "").error, "Kelm service permission error: No permissions to access login");
}

TEST_F(WebAppTest, StaticFilesStayBelowTheirDirectory) {
  auto css = call("GET", "/static/style.css");
  EXPECT_EQ(css.response.status, 200);
  EXPECT_EQ(css.response.headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.response.body, "body {}");
  const auto big = call("GET", "/static/big.js");
  EXPECT_EQ(big.chunks.size(), 3u);
  EXPECT_EQ(big.response.body.size(), kFileChunkSize * 2 + 5);
  // The target of the link exists and is readable, so the 404 below comes from where the link
  // leads and not from a missing file.
  std::filesystem::create_symlink(root_.path() / "secret.txt", root_.path() / "static/link.txt");
  // A path that climbs out, a link that leads out, a directory and a missing file all get the same
  // 404.
  for (const char* path : {"/static/../secret.txt", "/static/link.txt", "/static/templates", "/static/none"}) {
    EXPECT_EQ(call("GET", path).response.status, 404) << path;
  }
  EXPECT_EQ(call("PUT", "/static/style.css").response.status, 405);
}

TEST_F(WebAppTest, CertificateDownloadsAndWebSocketRoutes) {
  // The CA file keeps another CA's certificate before the own one.
  const std::string other = kelm::ssl::as_pem(kelm::ssl::create_self_signed_cert("issuer CA", 30, 1024).certificate.get());
  const std::string own = kelm::ssl::as_pem(kelm::ssl::create_self_signed_cert("own CA", 30, 1024).certificate.get());
  const auto ca_file = root_.path() / "ssl/ca-cert.pem";
  // The minutes grow from call to call (1, 2, 3), which puts each write clearly after the one
  // before.
  const auto write_ca_file = [&ca_file](const std::string& text, int minute) {
    kelm::testing::write_file(ca_file, text);
    // A change is told by the modification time; two writes may fall into one clock tick.
    std::filesystem::last_write_time(ca_file, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(minute));
  };
  write_ca_file(other + own, 1);
  const auto download = call("GET", "/ssl/kelm-ca-cert.pem");
  EXPECT_EQ(download.response.status, 200) << download.error;
  EXPECT_EQ(download.response.headers.get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(download.response.headers.get("Content-Disposition"), "attachment; filename=\"kelm-ca-cert.pem\"");
  // The own certificate stands second in the file, so it must have been picked by its subject "own
  // CA" and not by its place; the other download gives the file as a whole.
  EXPECT_EQ(download.response.body, own);
  EXPECT_EQ(call("GET", "/ssl/ca-certs.pem").response.body, other + own);

  // A file without the own CA fails; once the file changes, the new content is served.
  write_ca_file(other, 2);
  const auto missing = call("GET", "/ssl/kelm-ca-cert.pem");
  EXPECT_TRUE(missing.response.body.empty());
  EXPECT_EQ(missing.error, "Failed to load 'own CA' from '" + ca_file.string() + "': Not found");
  write_ca_file(own, 3);
  // The failure just before must not stick: the newer file is read again.
  EXPECT_EQ(call("GET", "/ssl/kelm-ca-cert.pem").response.body, own);
  std::vector<std::string> websockets;
  for (const auto& route : app_.routes) {
    if (route.kind == application::RouteKind::websocket) websockets.push_back(route.path);
  }
  EXPECT_EQ(websockets, (std::vector<std::string>{"/ws/echo", "/ws/log_viewer"}));
}

// Depot-server backends need no database; their connection set-up is a stand-in here.
class ApplicationSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "etc/kelm");
    std::ofstream(root_.path() / "acl.conf") << ".* : all\n";
    // Notes each flavour as it is asked for, which later shows both the order and that nothing was
    // built twice. Each call makes new parts, since they are moved into the backend.
    parts_->build_backend = [this](backend::Flavour flavour, application::VozareridApp& app) {
      built_.push_back(flavour);
      backend::BackendParts parts;
      parts.app = &app;
      parts.groups = main::method_groups();
      parts.mysql = std::make_unique<backend::mysql::MySQLConnection>(backend::mysql::MySQLSettings{});
      parts.depot_server_init = [](backend::Backend&) {};
      return std::make_shared<backend::Backend>(
          flavour,
          backend::BackendSettings{.server_role = "depotserver", .depot_id = "depot.test.local",
                                   .acl_file = root_.path() / "acl.conf", .extension_config_dir = root_.path() / "extend.d"},
          std::make_shared<backend::NoEvents>(), std::move(parts));
    };
  }
  kelm::testing::TempDir root_;
  // Built from the path of `root_`, so it has to be declared after it.
  kelm::testing::ScopedSystemRoot system_root_{root_.path().string()};
  asio::thread_pool pool_{2};
  std::vector<backend::Flavour> built_;
  std::shared_ptr<WorkerParts> parts_ = std::make_shared<WorkerParts>();
};

TEST_F(ApplicationSetupTest, MountsTheRoutersOnceWithTheBackendsCreated) {
  application::VozareridApp app;
  int listed = 0;
  ApplicationSettings settings{.server_role = "depotserver",
                               .pool = pool_.get_executor(),
                               .parts = parts_,
                               .add_routes = [&listed](application::VozareridApp& target, const WorkerParts& parts) {
                                 ++listed;
                                 // The JSON-RPC services must exist by the time the routes are
                                 // added, or the endpoint would be mounted on a null pointer.
                                 jsonrpc::jsonrpc_setup(target, parts.jsonrpc);
                               }};
  asio::io_context loop;
  for (int run = 0; run < 2; ++run) {
    // `app` and `settings` are taken by reference and are used until the loop has run. An
    // exception of the set-up is thrown again out of run() and so fails the test.
    asio::co_spawn(loop, application_setup(app, settings), [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
    // A loop that ran out of work stays stopped; without the restart the second run() would return
    // at once and the second set-up would not be tested.
    loop.restart();
    loop.run();
  }
  EXPECT_TRUE(app.application_setup_done);
  EXPECT_EQ(listed, 1);
  // The core routes are not added in this test, so "/rpc" from the route list is the only one.
  ASSERT_EQ(app.routes.size(), 1u);
  EXPECT_EQ(app.routes[0].path, "/rpc");
  EXPECT_EQ(built_, (std::vector<backend::Flavour>{backend::Flavour::unprotected, backend::Flavour::protected_}));
  // The endpoint and the bus serve from the backends built once.
  ASSERT_TRUE(parts_->jsonrpc);
  EXPECT_EQ(parts_->jsonrpc->backend(), parts_->protected_);
  EXPECT_EQ(parts_->jsonrpc->unprotected_backend(), parts_->unprotected);
  EXPECT_EQ(parts_->unprotected->flavour(), backend::Flavour::unprotected);
  // The backends know the application they serve.
  EXPECT_EQ(parts_->unprotected->app(), &app);
  EXPECT_EQ(parts_->protected_->app(), &app);
}

}  // namespace
}  // namespace vozarerid::webapp
