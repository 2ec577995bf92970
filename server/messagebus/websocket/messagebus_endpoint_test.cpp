/*
 * Drives the bus routes through a whole `VozareridApp`, with `RecordingSink` in place of the
 * network. The sink keeps plain responses and creates a test WebSocket on accept, so a test can
 * tell a refusal, a page and an open connection apart. The refusal and page tests await `handle`
 * directly; the connection test has to run it beside the test's own coroutine, because it returns
 * only when the connection is over.
 */
#include "server/messagebus/websocket/messagebus_endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/exceptions/http_error.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/test_support.hpp"
#include "server/messagebus/websocket/test_websocket.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using application::Response;

// Records what the route answers; accepts WebSockets with a test WebSocket.
class RecordingSink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(Response response) override {
    responses.push_back(std::move(response));
    co_return;
  }
  asio::awaitable<void> send_head(Response head) override {
    responses.push_back(std::move(head));
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string chunk) override {
    // Adds to the latest response, so `send_head` must have come first.
    responses.back().body += chunk;
    co_return;
  }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    // Bound to the loop that runs the request, so it must be released before that loop goes away.
    websocket = std::make_shared<testing::TestWebSocket>(co_await asio::this_coro::executor, compression);
    co_return websocket;
  }

  std::vector<Response> responses;
  // Has to match the compression in the request's query, as both ends must agree on the frames.
  std::string compression;
  // Null until the route accepts, which the tests use as the sign of an accept.
  std::shared_ptr<testing::TestWebSocket> websocket;
};

// A session that passes every check of the endpoint; tests change one property to provoke one
// refusal.
std::shared_ptr<session::KELMSession> client_session() {
  auto session = std::make_shared<session::KELMSession>("192.0.2.10");
  session->set_username("client.example.org");
  session->set_host_id("client.example.org");
  session->set_host_type(std::string(session::kClientType));
  session->set_authenticated(true);
  return session;
}

// Path and target are set by hand because no HTTP parser runs here. With the query
// "compression=lz4" the target becomes "/messagebus/v1?compression=lz4".
Request websocket_request(std::shared_ptr<session::KELMSession> session, std::string query = {}) {
  Request request;
  request.method = "GET";
  request.path = "/messagebus/v1";
  request.query = std::move(query);
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  request.websocket = true;
  request.scope.session = std::move(session);
  return request;
}

// Mounts the router under its real prefix and lets each test choose the server role.
class MessagebusEndpointTest : public testing::BusRedisTest {
 protected:
  void SetUp() override {
    BusRedisTest::SetUp();
    // A skip in the base class does not end this function, so it has to stop here before using the
    // bus.
    if (IsSkipped()) return;
    MessagebusSettingsSource settings = [this] {
      MessagebusWebsocketSettings out;
      // Read from the fixture on each request, so a test can change `role_` after the router is
      // mounted.
      out.server_role = role_;
      out.configserver_id = "config.example.org";
      out.worker_user_id = "service_worker:node1:1";
      return out;
    };
    app_.include_router(messagebus_router(bus(), std::move(settings)), "/messagebus");
  }
  application::VozareridApp app_;
  std::string role_ = "configserver";
};

TEST_F(MessagebusEndpointTest, RefusalsBeforeAccepting) {
  auto unauthenticated = client_session();
  unauthenticated->set_authenticated(false);
  // Authenticated, but with neither host data nor administrator rights, so it gets past the 401
  // checks and fails as a participant.
  auto plain_user = std::make_shared<session::KELMSession>("192.0.2.20");
  plain_user->set_username("someone");
  plain_user->set_authenticated(true);
  struct Case {
    const char* role;
    std::shared_ptr<session::KELMSession> session;
    std::string query;
    int status;
    std::string detail;
  };
  // The rows follow the order of the endpoint's checks, and each one passes those before its own.
  // The depot server row has a valid session, so its 404 can come from the role alone; the last
  // row names a valid compression to reach the 403.
  const Case cases[] = {
      {"depotserver", client_session(), "", 404, "Messagebus not available on depotserver"},
      {"configserver", nullptr, "", 401, "Access to messagebus denied, no valid session found"},
      {"configserver", unauthenticated, "", 401, "Access to messagebus denied, not authenticated"},
      {"configserver", client_session(), "compression=deflate", 400,
       "Invalid compression 'deflate', valid compressions are lz4 and gzip"},
      {"configserver", plain_user, "compression=gzip", 403, "Invalid session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    role_ = c.role;
    RecordingSink sink;
    Responder responder(sink);
    Request request = websocket_request(c.session, c.query);
    try {
      run(app_.handle(request, responder));
      // Reached when `handle` returns without throwing; without it an accepted request would slip
      // through the test.
      ADD_FAILURE() << "not refused";
    } catch (const kelm::exceptions::HttpError& error) {
      EXPECT_EQ(error.status_code(), c.status);
      EXPECT_EQ(error.detail(), c.detail);
    }
    // Shows that the refusal came before the accept.
    EXPECT_EQ(sink.websocket, nullptr);
  }
}

TEST_F(MessagebusEndpointTest, IndexPage) {
  RecordingSink sink;
  Responder responder(sink);
  Request request;
  request.method = "GET";
  // The mount prefix "/messagebus" followed by the router's own "/".
  request.path = request.target = "/messagebus/";
  run(app_.handle(request, responder));
  ASSERT_EQ(sink.responses.size(), 1U);
  EXPECT_EQ(sink.responses[0].status, 200);
  EXPECT_THAT(sink.responses[0].body, ::testing::HasSubstr("<h1>messagebus</h1>"));
}

TEST_F(MessagebusEndpointTest, AnAcceptedConnectionIsServedUntilThePeerCloses) {
  auto session = client_session();
  RecordingSink sink;
  sink.compression = "lz4";
  Request request = websocket_request(session, "compression=lz4");
  run([&]() -> asio::awaitable<void> {
    Responder responder(sink);
    bool done = false;
    // Started separately because `handle` stays inside the connection until the peer closes.
    // Awaiting it here would block the steps that play the peer.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await app_.handle(request, responder);
          done = true;
        },
        asio::detached);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The accept happens in the other coroutine. Waiting on a timer gives the loop back so that it
    // can get there.
    while (!sink.websocket) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const auto subscribed = co_await sink.websocket->next("channel_subscription_event");
    // The first message comes from the bus itself, under the worker id from the fixture's
    // settings.
    EXPECT_EQ(subscribed.sender(), "service_worker:node1:1");
    // The endpoint marks the session before it accepts, so the mark must be there by now.
    EXPECT_GT(session->messagebus_last_used(), 0);
    // A message to "$" comes back to its own connection, which exercises receiving and sending in
    // one step; the number 9 identifies it.
    sink.websocket->put(testing::event_message("$", 9));
    const auto back = co_await sink.websocket->next("event");
    EXPECT_EQ(testing::number_of(back), 9);
    // The sender corresponds to the session's host id with "host:" in front.
    EXPECT_EQ(back.sender(), "host:client.example.org");
    sink.websocket->peer_close(4000);
    // The spawned coroutine refers to `done`, `responder`, `request` and `sink`, so it must finish
    // before these go out of scope.
    while (!done) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Its timer belongs to this loop.
    sink.websocket.reset();
  }());
}

}  // namespace
}  // namespace vozarerid::messagebus
