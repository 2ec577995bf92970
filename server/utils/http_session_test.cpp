/*
 * Runs the session against real sockets on the loopback interface. OneRequestServer listens on a
 * free port, answers a single connection from its own thread and keeps the request head, which the
 * tests compare with what the session should have sent. Since a server answers only once, loops
 * create a new one for each request. NoProxyEnvironment comes first in each test so that proxy
 * variables of the calling shell do not divert the requests.
 */
#include "server/utils/http_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "common/testing/error_of.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/version.hpp"

namespace vozarerid::utils {
namespace {

using kelm::testing::ScopedEnv;

// A loopback HTTP server that answers one request with `answer` (an empty 200 by default) and
// keeps the request's head.
class OneRequestServer {
 public:
  // The zeroed address holds port 0, which lets the system pick a free port; getsockname then
  // reads it back. The socket already listens before the thread starts, so a client may connect at
  // once, even before accept runs. The thread comes last because serve uses the listener and the
  // answer.
  explicit OneRequestServer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // When no request ever came, the thread still blocks in accept; shutting the listener down ends
  // that wait. Joining before the close keeps the descriptor valid for as long as the thread uses
  // it.
  ~OneRequestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // Valid once the request was answered.
  const std::string& request_head() {
    // Waits until serve has finished, so `head_` is never read while the thread appends to it. It
    // blocks if no client connects. Later calls find the thread joined and return at once.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    // The blank line ending the head may be split between two reads, so the whole text collected
    // so far is searched. A request body is not waited for.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      // Zero means that the client closed the connection, a negative count that reading failed;
      // the answer is still attempted.
      if (count <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(count));
    }
    [[maybe_unused]] auto written = ::write(connection, answer_.data(), answer_.size());
    ::close(connection);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// A direct connection unless the session names a proxy.
struct NoProxyEnvironment {
  ScopedEnv http{"http_proxy", std::nullopt};
  ScopedEnv https{"https_proxy", std::nullopt};
  ScopedEnv no_proxy{"no_proxy", std::nullopt};
  ScopedEnv http_upper{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
};

// Without `allow_http` the client refuses an http URL, as PlainHttpOnlyWhenAllowed shows.
kelm::client::HttpRequest plain_get(std::string url) {
  kelm::client::HttpRequest request;
  request.url = std::move(url);
  request.allow_http = true;
  return request;
}

TEST(HttpSessionTest, RequestsCarryTheUserAgentAndGiveTheAnswer) {
  NoProxyEnvironment env;
  OneRequestServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing");
  HttpClientSession session;
  session.user_agent = user_agent();
  const auto answer = session.perform(plain_get("http://127.0.0.1:" + std::to_string(server.port()) + "/health"));
  // An error status is still an answer for perform; only fetch_document makes a failure of it.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "missing");
  const std::string& head = server.request_head();
  // rfind with position 0 can match only at the start, so this tests the request line as a prefix.
  EXPECT_EQ(head.rfind("GET /health HTTP/1.1\r\n", 0), 0u) << head;
  // The line breaks on both sides make sure that the header is a whole line with nothing after the
  // version.
  EXPECT_NE(head.find(std::string("\r\nUser-Agent: vozarerid ") + config::kVersion + "\r\n"), std::string::npos) << head;
}

TEST(HttpSessionTest, ProxyOfTheUrlsSchemeIsUsed) {
  NoProxyEnvironment env;
  OneRequestServer proxy;
  HttpClientSession session;
  session.user_agent = user_agent();
  session.proxy_settings.proxies["http"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Names under .invalid never resolve, so the 200 can only have come through the proxy.
  EXPECT_EQ(session.perform(plain_get("http://grafana.test.invalid/api/health")).status, 200);
  // A proxy is sent the full URL in the request line; a direct request would carry just
  // "/api/health".
  EXPECT_EQ(proxy.request_head().rfind("GET http://grafana.test.invalid/api/health HTTP/1.1\r\n", 0), 0u)
      << proxy.request_head();
}

// Plain http only when the request allows it: the common client otherwise speaks https alone. The
// server listens and answers, so only the rule can make the refused request fail.
TEST(HttpSessionTest, PlainHttpOnlyWhenAllowed) {
  NoProxyEnvironment env;
  HttpClientSession session;
  for (const bool allowed : {true, false}) {
    OneRequestServer server;
    auto request = plain_get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    request.allow_http = allowed;
    if (allowed) {
      EXPECT_EQ(session.perform(request).status, 200);
    } else {
      // No connection reaches the server in this round, so its destructor has to end the waiting
      // accept.
      EXPECT_THROW((void)session.perform(request), kelm::client::HttpFailure);
    }
  }
}

// What SAML set-up reads its identity provider's metadata with.
TEST(HttpSessionTest, FetchDocumentGivesTheBodyOrFailsWithTheStatus) {
  NoProxyEnvironment env;
  // A case has either a body or an error; the null pointer selects which check runs.
  const struct {
    const char* answer;
    const char* body;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n<md/>", "<md/>", nullptr},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", nullptr, "HTTP 404 Not Found"},
  };
  HttpClientSession session;
  for (const auto& c : cases) {
    OneRequestServer server(c.answer);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/metadata.xml";
    if (c.body != nullptr) {
      EXPECT_EQ(session.fetch_document(url), c.body);
    } else {
      // The port differs from run to run, so the expected message is put together from the URL.
      EXPECT_EQ(kelm::testing::error_of<std::runtime_error>([&] { (void)session.fetch_document(url); }),
                "Failed to fetch '" + url + "': " + c.error);
    }
  }
}

TEST(HttpSessionTest, SessionForAHostUsesTheSystemProxiesAndTheTrustedCaFile) {
  kelm::testing::TempDir root;
  kelm::testing::ScopedSystemRoot root_guard(root.path());
  NoProxyEnvironment env;
  // Declared after `env`, so it sets the variable that `env` has just cleared and is undone before
  // it.
  ScopedEnv http("http_proxy", "proxy.test.local:3128");
  const HttpClientSession session = make_requests_session("grafana.test.local", "/etc/kelm/ssl/kelm-ca.pem");
  EXPECT_EQ(session.user_agent, std::string("vozarerid ") + config::kVersion);
  EXPECT_EQ(session.ca_file, "/etc/kelm/ssl/kelm-ca.pem");
  EXPECT_TRUE(session.verify);
  // Mode "system" keeps the environment's proxies, which libcurl reads itself.
  EXPECT_TRUE(session.proxy_settings.proxies.empty());
  EXPECT_STREQ(std::getenv("http_proxy"), "http://proxy.test.local:3128");
  // no_proxy was unset before, so "localhost" was added while the session was made.
  EXPECT_NE(std::string(std::getenv("no_proxy")).find("localhost"), std::string::npos);
}

}  // namespace
}  // namespace vozarerid::utils
