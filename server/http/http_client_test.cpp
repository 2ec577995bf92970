/*
 * Drives the HTTP client and its WebSocket side over TLS against a real HttpServer in the same
 * process. The fixture issues a certificate from its own CA, writes the PEM files to a temporary
 * directory and starts the server on the event loop that also runs the client's coroutines, so
 * both sides advance only while that loop is being run. A test calls `start` first, then passes
 * client coroutines to `run`, which turns a thrown error into text to compare. The cases cover a
 * certificate that matches the host, one that doesn't, with verification on and off, and a
 * WebSocket echo.
 */
#include "server/http/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/exceptions/error_answer.hpp"
#include "common/ssl/issuing.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"

namespace vozarerid::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An HTTPS server on a loopback port whose certificate is issued by a CA of the test; the client
// reaches it with the CA as its trust.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  // The certificate names `hostname` and `address`.
  void start(const std::string& hostname, const std::string& address) {
    const auto ca = kelm::testing::make_test_ca("client test CA");
    // Both names go into the certificate because the tests reach the server by host name and by IP
    // address, and each kind is checked against its own entry.
    const auto issued = kelm::ssl::create_server_cert(kelm::types::Map{{"CN", hostname}}, 1, {address}, {hostname},
                                                      ca.key.get(), ca.cert.get(),
                                                      kelm::ssl::PrivateKey(EVP_EC_gen("P-256")));
    kelm::testing::write_file(dir_ / "ca.pem", ca.pem());
    kelm::testing::write_file(dir_ / "cert.pem", kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(dir_ / "key.pem", kelm::ssl::as_pem(issued.key.get()), 0600);
    app_.add_route("/hello", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(application::text_response(200, "hello"));
    });
    app_.add_websocket_route("/ws", application::accept_websocket_with(
                                        [](application::Request&, std::shared_ptr<application::WebSocket> ws)
                                            -> asio::awaitable<void> {
                                          // Ends when `receive` gives no message, which happens
                                          // once the session's reader has stopped, for instance
                                          // after the peer's close.
                                          while (auto message = co_await ws->receive()) {
                                            co_await ws->send(std::move(message->data), message->binary);
                                          }
                                        }));
    HttpServerSettings settings;
    settings.tls = TlsSettings{(dir_ / "key.pem").string(), "", (dir_ / "cert.pem").string(), "", "", false};
    server_ = std::make_unique<HttpServer>(loop_, app_, settings);
    // Port 0 lets the kernel pick a free port; `endpoint` reads the chosen one back through
    // `port()`.
    server_->listen(bind_listening_socket("127.0.0.1", 0, 16));
  }

  // Needs `start` to have run, since it asks `server_` for its port.
  ClientEndpoint endpoint(const std::string& host, bool verify = true) const {
    return ClientEndpoint{true, host, server_->port(), verify, (dir_ / "ca.pem").string(), std::chrono::seconds(30)};
  }

  // Runs `task` on the loop to its end; its failure's text, or none.
  std::optional<std::string> run(std::function<asio::awaitable<void>()> task) {
    bool done = false;
    std::optional<std::string> failure;
    asio::co_spawn(loop_, std::move(task), [&](std::exception_ptr error) {
      if (error) failure = kelm::exceptions::exception_text(error);
      done = true;
    });
    // The server's pending accept keeps the loop supplied with work, so a plain `run()` would not
    // return when the task ends. Short slices let `done` be checked in between.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) loop_.run_for(20ms);
    if (!done) return "not finished";
    return failure;
  }

  // "<status> <body>" of GET /hello at `at`.
  asio::awaitable<void> get_hello(ClientEndpoint at, std::string& answer) {
    auto exchange = co_await HttpClientExchange::open(std::move(at));
    co_await exchange->send_head("GET", "/hello", application::Headers(), false, std::nullopt);
    const ClientResponseHead head = co_await exchange->read_head(false);
    // Assigned only once a head has arrived, so a failed handshake leaves `answer` as the caller
    // passed it.
    answer = std::to_string(head.status) + " ";
    for (std::string piece = co_await exchange->read_body(); !piece.empty(); piece = co_await exchange->read_body()) {
      answer += piece;
    }
  }

  kelm::testing::TempDir dir_;
  asio::io_context loop_;
  application::VozareridApp app_;
  // Declared last and so destroyed first: the server holds references to `loop_` and `app_`.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpClientTlsTest, AnExchangeReachesAServerWhoseCertificateNamesTheHost) {
  start("localhost", "127.0.0.1");
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    std::string answer;
    EXPECT_EQ(run([&]() { return get_hello(endpoint(host), answer); }), std::nullopt) << host;
    EXPECT_EQ(answer, "200 hello") << host;
  }
}

TEST_F(HttpClientTlsTest, ACertificateForAnotherNameIsRefusedUnlessVerificationIsOff) {
  // The CA is still the trusted one; only the names differ from the hosts used below.
  start("elsewhere.example", "192.0.2.1");
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    std::string answer;
    const auto refused = run([&]() { return get_hello(endpoint(host, true), answer); });
    ASSERT_TRUE(refused.has_value()) << host;
    // Matching the text keeps a refused connection or "not finished" from passing as a rejected
    // certificate.
    EXPECT_NE(refused->find("certificate verify failed"), std::string::npos) << *refused;
    EXPECT_EQ(answer, "") << host;

    EXPECT_EQ(run([&]() { return get_hello(endpoint(host, false), answer); }), std::nullopt) << host;
    EXPECT_EQ(answer, "200 hello") << host;
  }
}

TEST_F(HttpClientTlsTest, AWebSocketEchoesOverTls) {
  start("localhost", "127.0.0.1");
  // Larger than one TLS record.
  const std::string text(70000, 'w');
  std::optional<application::WebSocketMessage> echoed;
  const auto failure = run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(endpoint("localhost"), "/ws", application::Headers());
    // A TLS record carries at most 16384 bytes of plaintext, so 70000 bytes need at least five.
    co_await ws->send(text, false);
    echoed = co_await ws->receive();
    co_await ws->close(1000, "");
  });
  EXPECT_EQ(failure, std::nullopt);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, text);
  // The server's session starts out in binary mode, so this holds only if the echo passes the
  // message's own flag on.
  EXPECT_FALSE(echoed->binary);
}

}  // namespace
}  // namespace vozarerid::http
