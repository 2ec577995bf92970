// The service client against an HTTPS server of the daemon's own HTTP layer, run in this process
// with a throwaway CA: login, verification, the CA trust file, JSON-RPC with its version gates,
// the request layer's failure mapping and WebDAV transfers.

#include "common/client/service_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "common/client/service_client_factory.hpp"
#include "common/config/kelm_config.hpp"
#include "common/config/vozarerid_config.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "common/ssl/issuing.hpp"

namespace vozarerid {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using application::Response;
using kelm::client::ServiceClient;
using kelm::client::ServiceClientOptions;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
namespace exceptions = kelm::exceptions;
using namespace std::chrono_literals;

// options() sends these credentials and rpc() compares them with the Authorization header, so both
// sides must keep using the same constants.
constexpr std::string_view kUser = "depot.test.local";
constexpr std::string_view kPassword = "0123456789abcdef0123456789abcdef";

// What the server answers and what it saw; shared between the loop thread and the test.
struct ServerState {
  // Held by the handlers while they touch the fields below. A test must release it before it makes
  // a client call, or the handler on the loop thread waits for the lock while the test waits for
  // the handler.
  std::mutex mutex;
  // Sent as the Server header of the login answer. With nullopt the header is not set, which
  // leaves the client without a server version.
  std::optional<std::string> server_header = "vozarerid 4.3.55.1 (test)";
  // Body of both CA routes. A test can replace it to serve something that is not a certificate;
  // SetUp puts the CA back.
  std::string ca_pem;
  // Paths of the CA files that clients asked for, in order, so a test can tell which of the two
  // routes was used and how often.
  std::vector<std::string> fetched;
  // Not restored by SetUp, so a test that requests /unavailable has to set it first.
  std::string retry_after = "100";
  // The last JSON-RPC request: its Content-Type, Content-Encoding and params.
  std::string rpc_type;
  std::string rpc_encoding;
  Value rpc_params;
  // PUT bodies by full request path. SetUp leaves them in place, so each test should upload to a
  // path of its own.
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
};

// The first entry has an optional parameter and a keyword map, for the mapping of named parameters
// to positions. The last one lacks args, varargs and keywords, so creating a method from it fails
// while the other two still work.
const char* kInterface = R"([
  {"name": "host_getObjects", "params": ["*attributes", "**filter"], "args": ["self", "attributes"],
   "varargs": null, "keywords": "filter", "defaults": [null]},
  {"name": "backend_getInterface", "params": [], "args": ["self"], "varargs": null, "keywords": null,
   "defaults": null},
  {"name": "broken_method", "params": []}
])";

// A collection's listing starts with the collection itself, which the client has to leave out of
// its result. What remains is one file of 10 bytes and one subdirectory.
const char* kListing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/repository/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
 </D:prop></D:propstat></D:response>
 <D:response><D:href>/repository/a.txt</D:href><D:propstat><D:prop><D:resourcetype/>
 <D:getcontentlength>10</D:getcontentlength></D:prop></D:propstat></D:response>
 <D:response><D:href>/repository/sub/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
 </D:prop></D:propstat></D:response>
</D:multistatus>)";

// Besides itself and one file, this listing names the parent directory. A recursive download that
// followed that entry would walk back up and loop between the two collections.
const char* kSubListing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/repository/sub/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
 </D:prop></D:propstat></D:response>
 <D:response><D:href>/repository/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>
 </D:prop></D:propstat></D:response>
 <D:response><D:href>/repository/sub/b.bin</D:href><D:propstat><D:prop><D:getcontentlength>20000</D:getcontentlength>
 </D:prop></D:propstat></D:response>
</D:multistatus>)";

// The answer when a file is listed as if it were a directory: the single entry is the file itself,
// without a collection type.
const char* kFileListing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/repository/a.txt</D:href><D:propstat><D:prop><D:getcontentlength>10</D:getcontentlength>
 </D:prop></D:propstat></D:response>
</D:multistatus>)";

// Builds a response with its Content-Type set. Handlers that need more headers, such as
// Retry-After or Location, add them to the result before sending it.
Response answer(int status, std::string body = {}, std::string type = "text/plain") {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.set("Content-Type", std::move(type));
  return response;
}

// One HTTPS server serves the whole suite: it runs on its own loop thread and the tests call it
// with the blocking client from the main thread. The two sides meet in state_, under its mutex.
// Each test gets a fresh home directory, because the client keeps its learned CA files below HOME.
class ServiceClientServerTest : public ::testing::Test {
 protected:
  // The order matters: state_ and the routes exist before the server can answer, and the socket is
  // listening before port_ is read and the loop thread starts.
  static void SetUpTestSuite() {
    dir_ = new kelm::testing::TempDir();
    ca_ = new kelm::testing::TestCa(kelm::testing::make_test_ca("vozarerid test CA"));
    auto issued = kelm::ssl::create_server_cert(Map{{"CN", "localhost"}}, 1, {"127.0.0.1"}, {"localhost"}, ca_->key.get(),
                                          ca_->cert.get(), nullptr, 2048);
    kelm::testing::write_file(*dir_ / "server-key.pem", kelm::ssl::as_pem(issued.key.get()));
    kelm::testing::write_file(*dir_ / "server-cert.pem", kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(*dir_ / "ca.pem", ca_->pem());
    // A second, unrelated CA that clients get as the maker's CA. Its common name is what a test
    // later looks for in the trust file.
    kelm::testing::write_file(*dir_ / "maker.pem", kelm::testing::make_test_ca("JOV KELM CA").pem());
    state_ = new ServerState();
    state_->ca_pem = ca_->pem();
    loop_ = new asio::io_context();
    app_ = new application::VozareridApp();
    add_routes(*app_);
    http::HttpServerSettings settings;
    settings.tls = http::TlsSettings{*dir_ / "server-key.pem", "", *dir_ / "server-cert.pem", "", "", false};
    server_ = new http::HttpServer(*loop_, *app_, settings);
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. The number is
    // known once the socket is bound.
    server_->listen(http::bind_listening_socket("127.0.0.1", 0, 16));
    port_ = server_->port();
    thread_ = new std::thread([] {
      // Without the guard, run() would return as soon as the loop had no pending work, and the
      // server would stop answering.
      auto guard = asio::make_work_guard(*loop_);
      loop_->run();
    });
  }
  static void TearDownTestSuite() {
    // stop() ends run() in spite of the work guard. The join must come before the deletes because
    // the thread still uses these objects, and the server goes before the app and the loop it was
    // built on.
    loop_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    delete app_;
    delete loop_;
    delete state_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    // Copied into a string, since the pointer from getenv may become invalid once HOME is set
    // below.
    previous_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    // The loop thread is already running here, so the reset needs the lock as well. The header,
    // the CA and the two logs are reset; files, retry_after and the rpc fields carry over from the
    // previous test.
    std::lock_guard lock(state_->mutex);
    state_->server_header = "vozarerid 4.3.55.1 (test)";
    state_->ca_pem = ca_->pem();
    state_->fetched.clear();
    state_->requests.clear();
  }
  void TearDown() override {
    if (previous_home_) ::setenv("HOME", previous_home_->c_str(), 1);
  }

  // Takes effect at the next login, because the header is sent with the answer to HEAD; a client
  // that is already connected keeps what it has read.
  static void set_server_header(std::optional<std::string> header) {
    std::lock_guard lock(state_->mutex);
    state_->server_header = std::move(header);
  }

  // Each test gets its own address text (the trust-file path is cached per address).
  static ServiceClientOptions options(std::string host = "127.0.0.1") {
    ServiceClientOptions result;
    result.address = {"https://" + host + ":" + std::to_string(port_)};
    result.username = std::string(kUser);
    result.password = std::string(kPassword);
    // Trusting the test CA up front lets tests that are not about verification simply connect. The
    // others reset this path or point it at a file in their home directory.
    result.ca_cert_file = *dir_ / "ca.pem";
    result.maker_ca_cert_file = *dir_ / "maker.pem";
    return result;
  }

  // The handlers run on the loop thread, so they reach the shared fields through state_->mutex.
  static void add_routes(application::VozareridApp& app) {
    app.add_route("/rpc", [](Request& request, Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(rpc(request));
    });
    app.add_route("/ssl/ca-certs.pem", [](Request& request, Responder& responder) -> asio::awaitable<void> {
      std::lock_guard lock(state_->mutex);
      state_->fetched.push_back(request.path);
      co_await responder.send(answer(200, state_->ca_pem));
    });
    app.add_route("/ssl/kelm-ca-cert.pem", [](Request& request, Responder& responder) -> asio::awaitable<void> {
      std::lock_guard lock(state_->mutex);
      state_->fetched.push_back(request.path);
      co_await responder.send(answer(200, state_->ca_pem));
    });
    // Also the target of the redirect from /old.
    app.add_route("/session/logout", [](Request&, Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(answer(200));
    });
    app.add_route("/unavailable", [](Request&, Responder& responder) -> asio::awaitable<void> {
      Response response = answer(503, "Maintenance mode, please try again later");
      std::lock_guard lock(state_->mutex);
      response.headers.set("Retry-After", state_->retry_after);
      co_await responder.send(std::move(response));
    });
    app.add_route("/forbidden", [](Request&, Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(answer(403, "no"));
    });
    // The answer carries 301 and a relative Location, so a client that reports 200 for this path
    // must have followed the redirect.
    app.add_route("/old", [](Request&, Responder& responder) -> asio::awaitable<void> {
      Response response = answer(301);
      response.headers.set("Location", "/session/logout");
      co_await responder.send(std::move(response));
    });
    app.add_route("/slow", [](Request&, Responder& responder) -> asio::awaitable<void> {
      // An asynchronous wait keeps the loop thread free for other requests. 30 seconds is far
      // beyond the 0.5 second read timeout of the test that uses this route.
      asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
      co_await timer.async_wait(asio::use_awaitable);
      co_await responder.send(answer(200, "late"));
    });
    app.add_route("/auth/session_id", [](Request&, Responder& responder) -> asio::awaitable<void> {
      // The body is a JSON string, quotes included. The client has to decode it before it can put
      // the session id into the login URL.
      co_await responder.send(answer(200, "\"sso-session\"", "application/json"));
    });
    app.add_route("/auth/wait_authenticated", [](Request& request, Responder& responder) -> asio::awaitable<void> {
      // The comparison is byte for byte, including the space after the colon. A body that is
      // formatted differently gets "false", so the login does not count as authenticated.
      Response response = answer(200, request.body == R"({"wait_time": 60})" ? "true" : "false", "application/json");
      // This name differs from the one rpc() sends, so the test can see that the client took its
      // server name from this answer.
      response.headers.set("Server", "vozarerid 4.3.55.1 (sso)");
      co_await responder.send(std::move(response));
    });
    app.mount("/repository", [](Request& request, Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(dav(request));
    });
  }

  // Paths are matched exactly. PROPFIND answers exist for paths with a trailing slash, while GET
  // expects the plain file path; whatever else arrives gets 404.
  static Response dav(Request& request) {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(request.method + " " + request.path);
    if (request.method == "PROPFIND") {
      if (request.path == "/repository/") return answer(207, kListing, "application/xml");
      if (request.path == "/repository/sub/") return answer(207, kSubListing, "application/xml");
      if (request.path == "/repository/a.txt/") return answer(207, kFileListing, "application/xml");
      return answer(404);
    }
    if (request.method == "PUT") {
      state_->files[request.path] = request.body;
      return answer(201);
    }
    if (request.method == "GET") {
      if (request.path == "/repository/a.txt") return answer(200, "0123456789");
      // The size agrees with the length announced in kSubListing. It is also larger than 8192
      // bytes, so the download test can tell progress reported on the way from a single report at
      // the end.
      if (request.path == "/repository/sub/b.bin") return answer(200, std::string(20000, 'b'));
    }
    return answer(404);
  }

  // Answers both the login, a HEAD request, and the JSON-RPC calls. The credentials are checked
  // first, so a wrong password gets 401 for either kind and leaves the shared state untouched.
  static Response rpc(Request& request) {
    const std::string expected =
        "Basic " + kelm::utils::base64_encode(std::string(kUser) + ":" + std::string(kPassword));
    if (request.headers.get("Authorization").value_or("") != expected) return answer(401, "Authentication required");
    std::lock_guard lock(state_->mutex);
    if (request.method == "HEAD") {
      Response response = answer(200);
      if (state_->server_header) response.headers.set("Server", *state_->server_header);
      // add() keeps both cookies, where set() would replace the first with the second. The login
      // test expects the client to choose the later one.
      response.headers.add("Set-Cookie", "vozarerid-session=first; Path=/");
      response.headers.add("Set-Cookie", "vozarerid-session2=abcdef0123; Path=/; Secure");
      response.headers.set("x-kelm-new-host-id", "client.test.local");
      // Text that is no key: the client is expected to log an error and leave the new host key
      // unset, without failing the login.
      response.headers.set("x-kelm-new-host-key", "not a key");
      // A server clock far behind, for the clock adjustment.
      response.headers.set("x-date-unix-timestamp", "1000000000");
      return response;
    }
    state_->rpc_type = std::string(request.headers.get("Content-Type").value_or(""));
    state_->rpc_encoding = std::string(request.headers.get("Content-Encoding").value_or(""));
    std::string body = request.body;
    // An empty encoding means the body was sent uncompressed and is decoded as it is.
    if (!state_->rpc_encoding.empty()) body = kelm::utils::decompress_data(body, state_->rpc_encoding);
    // Only the exact MessagePack type selects that decoder; every other Content-Type, a missing
    // one included, is read as JSON.
    const Value call = state_->rpc_type == "application/msgpack" ? kelm::utils::msgpack_decode(body)
                                                                 : kelm::types::json_decode(body);
    const std::string method = call.as_map().at("method").as_string();
    state_->rpc_params = call.as_map().at("params");
    // The id is copied from the call, so the reply can be matched to its request.
    Map reply{{"jsonrpc", "2.0"}, {"id", call.as_map().at("id")}};
    int status = 200;
    if (method == "backend_getInterface") {
      reply.insert_or_assign("result", kelm::types::json_decode(kInterface));
    } else if (method == "host_getObjects") {
      reply.insert_or_assign("result", List{Value(Map{{"type", "KelmClient"}, {"id", "client.test.local"}})});
    } else if (method == "raise_error") {
      // An HTTP error whose body is still a well-formed JSON-RPC reply: the client should report
      // the message from the body, not the status text.
      status = 500;
      reply.insert_or_assign("error", Map{{"message", "Method failed"}, {"code", 0}});
    } else if (method == "garbage") {
      // The byte 0xff never occurs in valid UTF-8, so this body cannot be decoded although its
      // type says JSON. The client is left with the status line for its error text.
      return answer(500, "\xff not decodable", "application/json");
    } else {
      // A method without a case of its own succeeds with a null result.
      reply.insert_or_assign("result", Value());
    }
    Response response = answer(status, {}, state_->rpc_type);
    response.body = state_->rpc_type == "application/msgpack" ? kelm::utils::msgpack_encode(Value(reply))
                                                              : kelm::types::json_encode(Value(reply));
    // An lz4 request gets an lz4 reply. A gzip request is answered uncompressed, so the client
    // must go by the reply's own Content-Encoding and not by what it sent.
    if (state_->rpc_encoding == "lz4") {
      response.body = kelm::utils::compress_data(response.body, "lz4");
      response.headers.set("Content-Encoding", "lz4");
    }
    return response;
  }

  // Runs `f` on the server's loop thread and waits for it.
  template <typename F>
  static auto on_loop(F f) {
    // The task lives in this stack frame and is posted by reference, which works because get()
    // blocks until it has run. An exception from the function is rethrown here. Calling this from
    // the loop thread would deadlock, as the thread would wait for itself.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(*loop_, [&task] { task(); });
    return result.get();
  }

  kelm::testing::TempDir home_;
  std::optional<std::string> previous_home_;

  // Static because SetUpTestSuite runs without a fixture object. Plain pointers let
  // TearDownTestSuite fix the order of destruction.
  static inline kelm::testing::TempDir* dir_ = nullptr;
  static inline kelm::testing::TestCa* ca_ = nullptr;
  static inline ServerState* state_ = nullptr;
  static inline asio::io_context* loop_ = nullptr;
  static inline application::VozareridApp* app_ = nullptr;
  static inline http::HttpServer* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(ServiceClientServerTest, LoginWithBasicAuthentication) {
  ServiceClient client(options());
  // Started before connect() so that the error about the unusable host key is caught.
  kelm::testing::LogCapture capture;
  client.connect();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.server_name(), "vozarerid 4.3.55.1 (test)");
  EXPECT_EQ(client.server_version(), "4.3.55.1");
  EXPECT_TRUE(client.messagebus_available());
  // The last of several cookies becomes the session cookie.
  EXPECT_EQ(client.session_cookie(), "vozarerid-session2=abcdef0123");
  EXPECT_EQ(client.new_host_id(), "client.test.local");
  EXPECT_EQ(client.new_host_key(), std::nullopt);
  EXPECT_FALSE(capture.at_least(kelm::logging::ERROR).empty());
  client.disconnect();
  EXPECT_FALSE(client.connected());
  // Disconnecting resets the version to the value for an unknown server.
  EXPECT_EQ(client.server_version(), "0");

  ServiceClientOptions wrong = options();
  wrong.password = "wrong-password";
  ServiceClient refused(wrong);
  EXPECT_THROW(refused.connect(), exceptions::KelmServiceAuthenticationError);
}

// Two dead addresses come before the real one, so connect() has to move on twice before it
// succeeds.
TEST_F(ServiceClientServerTest, FailoverToTheThirdAddress) {
  struct Listener : kelm::client::ServiceConnectionListener {
    void address_changed(ServiceClient&, const std::string& address) override { addresses.push_back(address); }
    void connection_established(ServiceClient&) override { established = true; }
    std::vector<std::string> addresses;
    std::atomic<bool> established = false;
  };
  auto listener = std::make_shared<Listener>();
  {
    ServiceClientOptions given = options();
    // Nothing is expected to listen on port 1, so the first two connections should be refused
    // quickly. The real address has index 2, counted from zero.
    given.address = {"https://127.0.0.1:1", "https://localhost:1", given.address[0]};
    ServiceClient client(given);
    // Declared after the client, so the registration is destroyed first, while the client it
    // refers to still exists.
    kelm::client::ListenerRegistration registration(client, listener);
    client.connect();
    EXPECT_EQ(client.address_index(), 2u);
    EXPECT_TRUE(client.connected());
  }
  // The first address is not reported as a change, so three addresses give two notifications.
  EXPECT_EQ(listener->addresses, (std::vector<std::string>{"https://localhost:1", options().address[0]}));
  EXPECT_TRUE(listener->established);
}

TEST_F(ServiceClientServerTest, VerificationAgainstTheDefaultStoreFails) {
  ServiceClientOptions given = options();
  // Without a CA file the client falls back to its default store, which does not hold the
  // throwaway CA.
  given.ca_cert_file.reset();
  ServiceClient client(given);
  EXPECT_THROW(client.connect(), exceptions::KelmServiceVerificationError);
  given.verify = {"accept_all"};
  ServiceClient unverified(given);
  unverified.connect();
  EXPECT_TRUE(unverified.connected());
}

TEST_F(ServiceClientServerTest, KelmCaLearnsTheServicesCa) {
  // The other host name gives this test its own address text, and so its own trust file path.
  ServiceClientOptions given = options("localhost");
  given.ca_cert_file.reset();
  given.verify = {"kelm_ca"};
  {
    ServiceClient client(given);
    kelm::testing::LogCapture capture;
    client.connect();
    const std::string file = *client.ca_cert_file();
    // The directory name is the host and the port joined by an underscore, below the test's own
    // HOME. Services on different ports of one host therefore get separate trust files.
    EXPECT_EQ(file, (home_ / (".config/kelm/services/localhost_" + std::to_string(port_) + "/ca-certs.pem")).string());
    EXPECT_EQ(kelm::testing::read_file(file), ca_->pem());
    // Accepting a CA on first contact must leave a trace: a warning that contains the fingerprint,
    // which an administrator can compare.
    bool warned = false;
    for (const auto& record : capture.at_least(kelm::logging::WARNING)) {
      if (record.message.find(kelm::ssl::sha256_fingerprint(ca_->cert.get())) != std::string::npos) warned = true;
    }
    EXPECT_TRUE(warned);
  }
  std::lock_guard lock(state_->mutex);
  // Comparing the whole list proves that the CA was fetched exactly once and under the newer path.
  EXPECT_EQ(state_->fetched, std::vector<std::string>{"/ssl/ca-certs.pem"});
}

// An existing file with a valid but different CA must not be overwritten by what the server
// offers, or a changed CA would go unnoticed.
TEST_F(ServiceClientServerTest, KelmCaWithAnotherCaInTheFileRefusesTheServer) {
  ServiceClientOptions given = options();
  given.ca_cert_file = home_ / "trust.pem";
  given.verify = {"kelm_ca"};
  kelm::testing::write_file(home_ / "trust.pem", kelm::testing::make_test_ca("other CA").pem());
  ServiceClient client(given);
  EXPECT_THROW(client.connect(), exceptions::KelmServiceVerificationError);
  // An expired CA in the file is replaced when replace_expired_ca allows it.
  kelm::testing::write_file(home_ / "trust.pem", kelm::testing::make_test_ca("old CA", -48h, -1h).pem());
  // The CA now in the file was valid from 48 hours ago until one hour ago. With this flag the
  // client may fetch a new one, and the file then holds the server's CA alone.
  given.verify = {"kelm_ca", "replace_expired_ca"};
  ServiceClient replacing(given);
  replacing.connect();
  EXPECT_EQ(kelm::testing::read_file(home_ / "trust.pem"), ca_->pem());
}

TEST_F(ServiceClientServerTest, FailedCaFetchFailsTheLogin) {
  {
    std::lock_guard lock(state_->mutex);
    // The route still answers 200, so the failure has to come from looking at the content and not
    // from the status.
    state_->ca_pem = "no certificates here";
  }
  ServiceClientOptions given = options();
  given.ca_cert_file = home_ / "trust.pem";
  given.verify = {"kelm_ca"};
  ServiceClient client(given);
  // The text shows how the errors nest: the reason from the fetch is kept inside the verification
  // error that ends the login.
  EXPECT_EQ(kelm::testing::error_of<exceptions::KelmServiceVerificationError>([&] { client.connect(); }),
            "Kelm service verification error: Failed to fetch CA certs: Kelm service error: Failed to fetch "
            "ca-certs.pem: No certificates in response");
  EXPECT_FALSE(client.connected());
}

TEST_F(ServiceClientServerTest, OlderServersAreAskedForTheOldCaFile) {
  // A version below the one that introduced ca-certs.pem, so the client must choose the other
  // route.
  set_server_header("kelm 4.3.18.14");
  ServiceClientOptions given = options();
  given.ca_cert_file = home_ / "trust.pem";
  // The second flag adds the maker's CA to the trust file: the fetched certificate comes first and
  // the maker's second.
  given.verify = {"kelm_ca", "jov_kelm_ca"};
  ServiceClient client(given);
  client.connect();
  const auto stored = client.read_ca_cert_file();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(kelm::ssl::common_name(stored[1].get()), "JOV KELM CA");
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->fetched, std::vector<std::string>{"/ssl/kelm-ca-cert.pem"});
}

TEST_F(ServiceClientServerTest, JsonRpcEncodingFollowsTheServerVersion) {
  struct Case {
    std::optional<std::string> server;
    const char* type;
    const char* encoding;
  };
  // The first two versions differ by one in the last part, 170 against 171, which pins the exact
  // step from JSON with gzip to MessagePack with lz4. Without a Server header the client has to
  // assume the least: plain JSON, uncompressed.
  const Case cases[] = {{"vozarerid 4.2.0.170", "application/json", "gzip"},
                        {"kelm-server 4.2.0.171", "application/msgpack", "lz4"},
                        {std::nullopt, "application/json", ""}};
  for (const auto& c : cases) {
    set_server_header(c.server);
    ServiceClient client(options());
    // There is no connect() before this call, so the client has to log in by itself, and the
    // version from that login must already decide the encoding.
    const auto result = client.jsonrpc("host_getObjects", Value(List{Value(List{}), Value(Map{{"id", "x"}})}));
    EXPECT_EQ(kelm::types::repr(kelm::objects::to_value(result)),
              kelm::types::repr(Value(List{Value(Map{{"type", "KelmClient"}, {"id", "client.test.local"}})})));
    // Taken after the call has returned; holding it during the call would block the handler. The
    // scope ends with the loop body, so set_server_header can lock again in the next round.
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->rpc_type, c.type);
    EXPECT_EQ(state_->rpc_encoding, c.encoding);
  }
}

TEST_F(ServiceClientServerTest, JsonRpcNamedParametersAndProxies) {
  ServiceClientOptions given = options();
  given.jsonrpc_create_methods = true;
  given.jsonrpc_create_objects = true;
  ServiceClient client(given);
  kelm::testing::LogCapture capture;
  client.connect();
  // A faulty interface entry costs one method and an error in the log, while the login goes
  // through.
  EXPECT_TRUE(capture.contains(kelm::logging::ERROR, "Failed to create instance method '{'name': 'broken_method', "
                                                     "'params': []}': Interface entry without 'varargs'"));
  // The broken entry stays in the interface description, although no method was made from it.
  EXPECT_EQ(client.jsonrpc_interface().size(), 3u);
  // Named parameters are placed by the interface: "attributes" was not given and takes its default
  // null, "filter" goes second, so the server sees [null, {"id": ...}].
  const auto objects = client.jsonrpc("host_getObjects", Value(Map{{"filter", Map{{"id", "client.test.local"}}}}));
  ASSERT_EQ(objects.objects().size(), 1u);
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->rpc_params, Value(List{Value(), Value(Map{{"id", "client.test.local"}})}));
  }
  // In a map of named parameters the keys must be declared parameters. "id" belongs inside
  // "filter" and is refused.
  EXPECT_EQ(kelm::testing::error_of<exceptions::ValueError>(
                [&] { client.jsonrpc("host_getObjects", Value(Map{{"id", "x"}})); }),
            "Invalid param 'id' for method 'host_getObjects'");
  EXPECT_EQ(kelm::testing::error_of<exceptions::ValueError>([&] { client.jsonrpc("nothing", Value(Map{})); }),
            "Method 'nothing' not found in interface description");
  // call() follows the generated method's signature: the unknown keyword "id" is collected into
  // "filter", so the server gets the same list as above. This is the difference from jsonrpc()
  // with a map.
  client.call("host_getObjects", {}, Map{{"id", "client.test.local"}});
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->rpc_params, Value(List{Value(), Value(Map{{"id", "client.test.local"}})}));
  }
  EXPECT_EQ(kelm::objects::to_value(client.call("backend_getInterface")).as_list().size(), 3u);
  // The hash methods keep their maps.
  kelm::client::JsonRpcOptions hashes;
  // The option of the single call overrides the client-wide setting, so the result stays a plain
  // value.
  hashes.create_objects = false;
  EXPECT_TRUE(client.jsonrpc("host_getObjects", Value(), hashes).is_value());
}

TEST_F(ServiceClientServerTest, JsonRpcErrors) {
  ServiceClient client(options());
  EXPECT_EQ(kelm::testing::error_of<exceptions::KelmRpcError>([&] { client.jsonrpc("raise_error"); }),
            "Kelm rpc error: Method failed");
  // The body cannot be decoded, so the message is built from the status code and its reason
  // phrase.
  EXPECT_EQ(kelm::testing::error_of<exceptions::KelmRpcError>([&] { client.jsonrpc("garbage"); }),
            "Kelm rpc error: 500 - Internal Server Error");
  kelm::client::JsonRpcOptions whole;
  // With the whole reply requested, an error inside it is returned as data and does not throw.
  whole.return_result_only = false;
  const Value answer = kelm::objects::to_value(client.jsonrpc("raise_error", {}, whole));
  EXPECT_EQ(answer.as_map().at("error").as_map().at("message"), Value("Method failed"));
}

TEST_F(ServiceClientServerTest, StatusErrorsAndBackOff) {
  ServiceClient client(options());
  client.connect();
  EXPECT_THROW(client.get("/forbidden"), exceptions::KelmServicePermissionError);
  EXPECT_THROW(client.get("/missing"), exceptions::KelmServiceError);
  // The status is that of the redirect's target, not the 301 itself.
  EXPECT_EQ(client.get("/old").status_code, 200);
  struct RetryCase {
    const char* header;
    double seconds;
  };
  // The three values cover the limits of Retry-After: 100000 seconds is cut to 7200, text that is
  // not a number counts as 60, and 0 is raised to 1.
  for (const RetryCase& c : {RetryCase{"100000", 7200.0}, RetryCase{"soon", 60.0}, RetryCase{"0", 1.0}}) {
    // A new client for each case, because the back-off stays with the client that received the
    // 503.
    ServiceClient blocked(options());
    blocked.connect();
    {
      std::lock_guard lock(state_->mutex);
      state_->retry_after = c.header;
    }
    std::optional<double> until;
    try {
      blocked.get("/unavailable");
    } catch (const exceptions::KelmServiceUnavailableError& error) {
      until = error.until();
      EXPECT_EQ(error.status_code(), 503);
    }
    ASSERT_TRUE(until.has_value());
    // until() is a point on the steady clock in seconds, so it is compared with the same clock and
    // not with wall time. The tolerance of 5 seconds allows for a slow machine.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(*until - now, c.seconds, 5.0) << c.header;
    // Every request of the client now fails at once with the same error.
    try {
      // The /rpc route would answer this call normally, so an error here can only come from the
      // back-off the client remembers.
      blocked.jsonrpc("host_getObjects");
      ADD_FAILURE() << "no error";
    } catch (const exceptions::KelmServiceUnavailableError& error) {
      // An equal time shows that a refused call does not extend the waiting period.
      EXPECT_EQ(error.until(), until);
    }
  }
}

TEST_F(ServiceClientServerTest, ReadTimeout) {
  ServiceClient client(options());
  client.connect();
  kelm::client::RequestOptions request;
  // Seconds, for this one request; the timeout has to strike long before the route's 30 second
  // timer ends.
  request.read_timeout = 0.5;
  EXPECT_THROW(client.get("/slow", request), exceptions::KelmServiceTimeoutError);
}

TEST_F(ServiceClientServerTest, WebDavListingUploadAndDownload) {
  ServiceClient client(options());
  // The path is given without slashes, yet the server knows the listing as /repository/, so the
  // client must complete it. In the result the collection's own entry is gone and "sub" has lost
  // its trailing slash.
  const auto listing = client.webdav_content("repository");
  const std::vector<kelm::client::DAVFileInfo> expected = {{"/repository/a.txt", "file", 10},
                                                           {"/repository/sub", "dir", 0}};
  EXPECT_EQ(listing, expected);

  kelm::testing::write_file(home_ / "upload.txt", "uploaded content");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  client.upload(home_ / "upload.txt", "/repository/new.txt",
                [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->files["/repository/new.txt"], "uploaded content");
  }
  // The first report comes before a byte is sent, the last one when all 16 bytes of the text have
  // been.
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 16}));
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{16, 16}));

  std::filesystem::create_directories(home_ / "kept");
  // By default the remote directory itself is recreated in the target, hence
  // kept/repository/a.txt.
  client.download("/repository", home_ / "kept");
  EXPECT_EQ(kelm::testing::read_file(home_ / "kept/repository/a.txt"), "0123456789");
  EXPECT_EQ(kelm::testing::read_file(home_ / "kept/repository/sub/b.bin"), std::string(20000, 'b'));

  std::filesystem::create_directories(home_ / "flat");
  progress.clear();
  // With false, the contents go straight into the target without a "sub" directory around them.
  client.download("/repository/sub", home_ / "flat", false,
                  [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
  EXPECT_TRUE(std::filesystem::exists(home_ / "flat/b.bin"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "flat/sub"));
  // The listing of sub names its parent again; that is not followed.
  EXPECT_FALSE(std::filesystem::exists(home_ / "flat/repository"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{20000, 20000}));
  // The first report covers at most 8192 of the 20000 bytes, so progress is reported during the
  // transfer and not just at its end.
  EXPECT_LE(progress.front().first, 8192u);

  EXPECT_THROW(client.download("/repository/none", home_.path()), exceptions::KelmServiceError);
  // The source is a directory, which counts as a mistake of the caller and not as a service error.
  EXPECT_THROW(client.upload(home_.path(), "/repository/dir"), std::logic_error);
}

TEST_F(ServiceClientServerTest, SingleSignOnOpensTheBrowser) {
  // A copy is needed because setenv replaces the value that getenv points to, and PATH is restored
  // from it at the end.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (home_.path().string() + "/bin:" + path).c_str(), 1);
  kelm::testing::write_program(home_ / "bin/xdg-open", "echo \"$1\" > \"$HOME/opened\"");
  ServiceClientOptions given = options();
  given.sso = true;
  // Without credentials, the login can succeed through the browser session alone.
  given.username.reset();
  given.password.reset();
  {
    ServiceClient client(given);
    client.connect();
    EXPECT_EQ(client.server_name(), "vozarerid 4.3.55.1 (sso)");
  }
  // The session id appears without its JSON quotes. The newline at the end comes from echo.
  EXPECT_EQ(kelm::testing::read_file(home_ / "opened"),
            "https://127.0.0.1:" + std::to_string(port_) + "/auth/saml/login?session_id=sso-session&redirect=close_window\n");
  kelm::testing::write_program(home_ / "bin/xdg-open", "exit 3");
  ServiceClient failing(given);
  // The error is collected first and checked after PATH has been restored, so a failed expectation
  // cannot leave the changed PATH behind.
  const std::string error =
      kelm::testing::error_of<exceptions::KelmServiceAuthenticationError>([&] { failing.connect(); });
  ::setenv("PATH", path.c_str(), 1);
  // A match at position 0 is a test for the prefix; the text after it depends on how the opener
  // failed.
  EXPECT_EQ(error.rfind("Kelm service authentication error: SSO failed: failed to open browser: ", 0), 0u) << error;
}

TEST_F(ServiceClientServerTest, ClockFollowsTheServerBeyondTheAllowedDifference) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (home_.path().string() + "/bin:" + path).c_str(), 1);
  // Shadows the system's date command, so the test records the arguments and leaves the real clock
  // alone. Appending makes a second call visible as a second line.
  kelm::testing::write_program(home_ / "bin/date", "echo \"$@\" >> \"$HOME/date-calls\"");
  ServiceClientOptions given = options();
  {
    ServiceClient client(given);
    client.connect();
  }
  // With the default options the client leaves the clock alone, although the server's time is
  // years behind.
  EXPECT_FALSE(std::filesystem::exists(home_ / "date-calls"));
  given.max_time_diff = 5.0;
  {
    ServiceClient client(given);
    kelm::testing::LogCapture capture;
    client.connect();
    const auto warnings = capture.at_least(kelm::logging::WARNING);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [](const auto& record) { return record.message.starts_with("Local time "); }));
  }
  ::setenv("PATH", path.c_str(), 1);
  // The login answer carries the timestamp 1000000000, which is 2001-09-09 01:46:40 in UTC. The
  // file has exactly one line, so the clock was set once.
  EXPECT_EQ(kelm::testing::read_file(home_ / "date-calls"), "--utc --set 2001-09-09 01:46:40\n");
}

TEST_F(ServiceClientServerTest, ClientCertificates) {
  // A second server that asks for client certificates issued by the test CA.
  http::HttpServerSettings settings;
  // Unlike the suite's server, this one names a CA for client certificates and has the last flag
  // set, so a client must present a certificate issued by that CA.
  settings.tls = http::TlsSettings{*dir_ / "server-key.pem", "", *dir_ / "server-cert.pem", "", *dir_ / "ca.pem", true};
  // The loop is already running on its thread, so the server is created there and not beside it.
  // The destruction below goes the same way.
  auto server = on_loop([&] {
    auto created = std::make_unique<http::HttpServer>(*loop_, *app_, settings);
    created->listen(http::bind_listening_socket("127.0.0.1", 0, 16));
    return created;
  });
  const std::string address = "https://localhost:" + std::to_string(server->port());
  // Issues a certificate from the given CA, stores it with its key in the test's home, and returns
  // options that present it. The basic credentials stay set, so the certificate alone decides
  // between the two clients below.
  auto client_options = [&](const kelm::testing::TestCa& issuer, const std::string& name) {
    auto issued = kelm::ssl::create_server_cert(Map{{"CN", name}}, 1, {}, {name}, issuer.key.get(), issuer.cert.get(),
                                          nullptr, 2048);
    kelm::testing::write_file(home_ / (name + ".pem"), kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(home_ / (name + "-key.pem"), kelm::ssl::as_pem(issued.key.get()));
    ServiceClientOptions given = options();
    given.address = {address};
    given.client_cert_file = home_ / (name + ".pem");
    given.client_key_file = home_ / (name + "-key.pem");
    return given;
  };
  {
    ServiceClient trusted(client_options(*ca_, "depot.test.local"));
    trusted.connect();
    EXPECT_TRUE(trusted.connected());
    // This issuer is unknown to the server. The client should report that as a certificate problem
    // of its own and not as a general connection error.
    const kelm::testing::TestCa other = kelm::testing::make_test_ca("other CA");
    ServiceClient stranger(client_options(other, "stranger.test.local"));
    EXPECT_THROW(stranger.connect(), exceptions::KelmServiceClientCertificateError);
  }
  on_loop([&] {
    server.reset();
    return 0;
  });
}

// On a configuration server talking to its own service, the client presents the daemon's server
// certificate: `vozarerid get-config` of the built executable names its files and passphrase.
TEST_F(ServiceClientServerTest, ConfigServerPresentsTheDaemonsServerCertificate) {
  const char* binary_dir = std::getenv("VOZARERID_BINARY_DIR");
  // The test runs the built executable, so without its directory it is skipped and not failed.
  if (binary_dir == nullptr) GTEST_SKIP() << "VOZARERID_BINARY_DIR is not set (run the tests through ctest)";
  http::HttpServerSettings settings;
  settings.tls = http::TlsSettings{*dir_ / "server-key.pem", "", *dir_ / "server-cert.pem", "", *dir_ / "ca.pem", true};
  auto server = on_loop([&] {
    auto created = std::make_unique<http::HttpServer>(*loop_, *app_, settings);
    created->listen(http::bind_listening_socket("127.0.0.1", 0, 16));
    return created;
  });
  const std::string address = "https://localhost:" + std::to_string(server->port());
  auto issued = kelm::ssl::create_server_cert(Map{{"CN", "cs.test.local"}}, 1, {}, {"cs.test.local"}, ca_->key.get(),
                                              ca_->cert.get(), nullptr, 2048);
  kelm::testing::write_file(home_ / "cs-cert.pem", kelm::ssl::as_pem(issued.certificate.get()));
  // The key is stored encrypted, so the connection can work only if the passphrase from the
  // configuration reaches the client.
  kelm::testing::write_file(home_ / "cs-key.pem", kelm::ssl::as_pem(issued.key.get(), std::string("cs-key-pass")));
  kelm::testing::write_file(home_ / "vozarerid.conf", "ssl-server-cert = " + (home_ / "cs-cert.pem").string() +
                                                          "\nssl-server-key = " + (home_ / "cs-key.pem").string() +
                                                          "\nssl-server-key-passphrase = cs-key-pass\n");
  // The client looks the daemon's executable up in PATH, so the build directory goes in front of
  // an installed one.
  const std::string path = std::string(binary_dir) + "/server:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  kelm::testing::ScopedEnv path_env("PATH", path);
  kelm::testing::ScopedEnv config_env("VOZARERID_CONFIG_FILE", (home_ / "vozarerid.conf").string());
  kelm::testing::ScopedEnv kelm_env("VOZARERID_KELM_CONFIG", (home_ / "kelm.conf").string());
  // Cleared after the environment is set, so that values read earlier in this process do not hide
  // the files named here.
  kelm::config::clear_vozarerid_config_cache();

  kelm::config::KelmConfig global(false, home_ / "kelm.conf");
  // The role makes the option factory take the daemon's server certificate as the client
  // certificate. The URL below points to the server that demands one.
  global.set("host", "server-role", "configserver");
  global.set("service", "url", address);
  kelm::client::ServiceClientFactoryOptions factory;
  factory.username = std::string(kUser);
  factory.password = std::string(kPassword);
  factory.ca_cert_file = (*dir_ / "ca.pem").string();
  factory.maker_ca_cert_file = (*dir_ / "maker.pem").string();
  ServiceClientOptions given = kelm::client::service_client_options(global, factory);
  EXPECT_EQ(given.client_cert_file, (home_ / "cs-cert.pem").string());
  EXPECT_EQ(given.client_key_file, (home_ / "cs-key.pem").string());
  EXPECT_EQ(given.client_key_password, "cs-key-pass");
  {
    ServiceClient client(given);
    client.connect();
    EXPECT_TRUE(client.connected());
  }
  // Leaves no values from this test's temporary configuration to later tests in the same process.
  kelm::config::clear_vozarerid_config_cache();
  // The passphrase is taken out of the filter again, so it does not go on affecting later log
  // output.
  kelm::logging::secret_filter().remove_secrets({"cs-key-pass"});
  on_loop([&] {
    server.reset();
    return 0;
  });
}

TEST_F(ServiceClientServerTest, PeerClosingDuringTheHandshakeIsAConnectionError) {
  // A bare socket without TLS: connections are accepted and dropped, so the client's handshake
  // ends before a certificate is seen.
  const int listener = http::bind_listening_socket("127.0.0.1", 0, 4);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  std::thread closer([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer >= 0) ::close(peer);
  });
  ServiceClientOptions given = options();
  // getsockname returns the port in network byte order, hence ntohs.
  given.address = {"https://127.0.0.1:" + std::to_string(ntohs(bound.sin_port))};
  ServiceClient client(given);
  try {
    client.connect();
    ADD_FAILURE() << "no error";
  } catch (const exceptions::KelmServiceConnectionError& error) {
    // The catch also takes derived types. The cast makes sure that a dropped connection is not
    // reported as a failed verification, which would send the user looking at certificates.
    EXPECT_EQ(dynamic_cast<const exceptions::KelmServiceVerificationError*>(&error), nullptr) << error.what();
  }
  // The thread still uses the listener in accept(), so it has to finish before the socket is
  // closed.
  closer.join();
  ::close(listener);
}

}  // namespace
}  // namespace vozarerid
