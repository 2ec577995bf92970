/*
 * Tests the endpoint without a network, by replacing both sides of it. A scripted connection
 * supplies the frames, a sink hands that connection over on acceptance, and a derived endpoint
 * records its hook calls as strings. `run` joins them in one dispatch on its own event loop and
 * returns once the loop has no work left, so the tests can inspect the recorded state afterwards
 * without locking. The query and list helpers are tested directly on literal inputs.
 */
#include "server/application/websocket_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;

// A connection that hands out the queued frames, then either reports the peer's close or stays
// open until it is closed from our side.
class ScriptedWebSocket : public WebSocket {
 public:
  asio::awaitable<std::optional<WebSocketMessage>> receive() override {
    if (!frames.empty()) {
      auto frame = std::move(frames.front());
      frames.pop_front();
      co_return frame;
    }
    // The check of `closed_with` covers a close that came before this call; waiting then would
    // have nobody left to cancel the timer.
    if (stay_open && !closed_with) {
      // The hour merely stands for a silent peer. `close` cancels the timer, so the tests do not
      // wait it out.
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      // Points into this coroutine's frame, so it is valid only during the wait and is reset right
      // after it.
      waiting = &wait;
      // `as_tuple` returns the cancellation as a value instead of throwing it, so a close from our
      // side ends in "no message" like a close by the peer.
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      waiting = nullptr;
    }
    // From here `connected()` is false, which tells the endpoint that there is nothing left to
    // close.
    open = false;
    co_return std::nullopt;
  }
  asio::awaitable<void> send(std::string data, bool) override {
    sent.push_back(std::move(data));
    co_return;
  }
  asio::awaitable<void> close(std::uint16_t code, std::string) override {
    closed_with = code;
    open = false;
    if (waiting) waiting->cancel();
    co_return;
  }
  bool connected() const override { return open; }
  std::optional<std::uint16_t> peer_close_code() const override { return peer_code; }

  std::deque<WebSocketMessage> frames;
  bool stay_open = false;
  bool open = true;
  std::optional<std::uint16_t> peer_code;
  std::optional<std::uint16_t> closed_with;
  std::vector<std::string> sent;
  asio::steady_timer* waiting = nullptr;
};

class AcceptingSink : public ResponseSink {
 public:
  explicit AcceptingSink(std::shared_ptr<ScriptedWebSocket> websocket) : websocket_(std::move(websocket)) {}
  asio::awaitable<void> send_response(Response) override { co_return; }
  asio::awaitable<void> send_head(Response) override { co_return; }
  asio::awaitable<void> send_chunk(std::string) override { co_return; }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers) override {
    // Set only when the endpoint really accepts, which is how the tests tell a refusal before
    // acceptance from a later failure.
    accepted = true;
    co_return websocket_;
  }
  bool accepted = false;

 private:
  std::shared_ptr<ScriptedWebSocket> websocket_;
};

// Records its hooks; echoes frames, and fails on the frame "fail".
class RecordingEndpoint : public VozareridWebSocketEndpoint {
 public:
  RecordingEndpoint() : VozareridWebSocketEndpoint("/ws/test") {}
  std::vector<std::string> calls;

 protected:
  // Puts the decoded parameters into the record in their order, for example "connect lines=10
  // client=a b".
  asio::awaitable<void> on_connect(VozareridWebSocket&, const QueryParams& params) override {
    std::string call = "connect";
    for (const auto& [name, value] : params) call += " " + name + "=" + value;
    calls.push_back(call);
    co_return;
  }
  asio::awaitable<void> on_receive(VozareridWebSocket& websocket, std::string data) override {
    calls.push_back("receive " + data);
    // Thrown after recording and before the echo: "receive fail" appears in `calls`, but nothing
    // is sent.
    if (data == "fail") throw std::runtime_error("failed");
    co_await websocket.send(data, true);
  }
  asio::awaitable<void> on_disconnect(VozareridWebSocket&, std::uint16_t code) override {
    calls.push_back("disconnect " + std::to_string(code));
    co_return;
  }
};

std::shared_ptr<session::KELMSession> make_session(bool authenticated, bool admin) {
  auto session = std::make_shared<session::KELMSession>("192.0.2.7");
  session->set_username("alice");
  session->set_authenticated(authenticated);
  session->set_is_admin(admin);
  return session;
}

// A `status` of 0 means that no HttpError was thrown; `error` may still hold the text of another
// exception.
struct Outcome {
  bool accepted = false;
  std::string error;
  int status = 0;
};

Outcome run(RecordingEndpoint& endpoint, std::shared_ptr<ScriptedWebSocket> websocket,
            std::shared_ptr<session::KELMSession> session, std::string query = {}) {
  Request request;
  request.method = "GET";
  request.path = "/ws/test";
  request.query = std::move(query);
  request.websocket = true;
  request.scope.session = std::move(session);
  AcceptingSink sink(std::move(websocket));
  Outcome outcome;
  asio::io_context loop;
  // The lambda captures the locals by reference. They stay valid because `loop.run()` below
  // returns before they go out of scope.
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    Responder responder(sink);
    try {
      co_await endpoint.dispatch(request, responder);
    } catch (const kelm::exceptions::HttpError& error) {
      outcome.status = error.status_code();
      outcome.error = error.detail();
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
  }, asio::detached);
  // Also waits for the session watch. If `dispatch` did not cancel it, each run would last until
  // the watch's next check, 15 seconds by default.
  loop.run();
  outcome.accepted = sink.accepted;
  return outcome;
}

// Goes through the access checks in their order, then through two sessions that pass. Status 0
// marks the accepted rows.
TEST(VozareridWebSocketEndpointTest, RefusesBeforeAccepting) {
  const struct {
    std::shared_ptr<session::KELMSession> session;
    bool admin_only;
    int status;
    std::string error;
  } cases[] = {
      {nullptr, false, 401, "Access to /ws/test, no valid session found"},
      {make_session(false, false), false, 401, "Access to /ws/test, not authenticated"},
      {make_session(true, false), true, 403, "Access to /ws/test denied for user 'alice'"},
      {make_session(true, false), false, 0, ""},
      {make_session(true, true), true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RecordingEndpoint endpoint;
    endpoint.admin_only = c.admin_only;
    const auto outcome = run(endpoint, std::make_shared<ScriptedWebSocket>(), c.session);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.accepted, c.status == 0);
    // A refused request must not have reached a single hook, not even `on_disconnect`.
    EXPECT_EQ(endpoint.calls.empty(), c.status != 0);
  }
}

TEST(VozareridWebSocketEndpointTest, RunsTheHooksAndKeepsTheSessionInUse) {
  RecordingEndpoint endpoint;
  auto websocket = std::make_shared<ScriptedWebSocket>();
  websocket->frames = {{"one", true}, {"two", true}};
  websocket->peer_code = 1001;
  auto session = make_session(true, false);
  // Puts the last use far into the past, so that the session can only count as unexpired at the
  // end if the traffic refreshed it.
  session->set_last_used(1);
  run(endpoint, websocket, session, "lines=10&client=a+b&client=c%2Fd");
  // The peer's 1001 has to reach `on_disconnect` unchanged, in place of the default 1000.
  EXPECT_EQ(endpoint.calls, (std::vector<std::string>{"connect lines=10 client=a b client=c/d", "receive one", "receive two",
                                                      "disconnect 1001"}));
  EXPECT_EQ(websocket->sent, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(session->expired());
}

// The first frame fails inside the hook, the second already in `decode_frame`, since it is text
// and the endpoint expects bytes. Both must take the same way out.
TEST(VozareridWebSocketEndpointTest, ErrorsCloseWithInternalError) {
  for (const auto& [frame, error] : {std::pair{WebSocketMessage{"fail", true}, "failed"},
                                     std::pair{WebSocketMessage{"text", false}, "Expected bytes websocket messages, but got text"}}) {
    SCOPED_TRACE(error);
    RecordingEndpoint endpoint;
    auto websocket = std::make_shared<ScriptedWebSocket>();
    websocket->frames = {frame};
    // The script will not end the connection by itself, so the close has to come from the
    // endpoint.
    websocket->stay_open = true;
    EXPECT_EQ(run(endpoint, websocket, make_session(true, false)).error, error);
    EXPECT_EQ(websocket->closed_with, 1011);
    // Only the last call is compared, because the first case also records "receive fail" while the
    // second never reaches `on_receive`.
    EXPECT_EQ(endpoint.calls.back(), "disconnect 1011");
  }
}

TEST(VozareridWebSocketEndpointTest, ClosesOnceTheSessionExpired) {
  RecordingEndpoint endpoint;
  // Shortened from 15 seconds so that the first check comes almost at once.
  endpoint.session_check_interval = std::chrono::milliseconds(1);
  auto websocket = std::make_shared<ScriptedWebSocket>();
  websocket->stay_open = true;
  auto session = make_session(true, false);
  // No lifetime left however recently it was used.
  session->set_max_age(0);
  run(endpoint, websocket, session);
  EXPECT_EQ(websocket->closed_with, 1000);
  // The watch closes with 1000, which cancels the pending receive. The loop then ends without an
  // error, and as the peer sent no code, `on_disconnect` gets 1000 as well.
  EXPECT_EQ(endpoint.calls, (std::vector<std::string>{"connect", "disconnect 1000"}));
}

TEST(ParseListTest, Forms) {
  using List = std::optional<std::vector<std::string>>;
  // Pins the edge cases: no parameter stays none, "[]" becomes an empty list rather than none, and
  // a lone "a,b" is not split for want of brackets.
  const struct {
    List in;
    List out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {List{{"a", "b"}}, List{{"a", "b"}}},
      {List{{"a,b"}}, List{{"a,b"}}},
      {List{{R"([a, "b",,c])"}}, List{{"a", "b", "c"}}},
      {List{{"[]"}}, List{std::vector<std::string>{}}},
      {List{{R"([ " x y " ])"}}, List{{"x y "}}},
      {List{std::vector<std::string>{}}, List{std::vector<std::string>{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_list(c.in), c.out);
}

TEST(QueryParamsTest, DecodesInOrderAndRefusesMalformedQueries) {
  // Repeated names keep their places, and both `%20` and "+" become blanks.
  EXPECT_EQ(parse_query("a=1&b&a=%20x+y"), (QueryParams{{"a", "1"}, {"b", ""}, {"a", " x y"}}));
  EXPECT_EQ(query_values(parse_query("a=1&b=2&a=3"), "a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(query_values(parse_query(""), "a"), std::nullopt);
  // "zz" is not a pair of hex digits, so the escape is malformed.
  EXPECT_THROW(parse_query("a=%zz"), kelm::exceptions::ValueError);
}

// A query is a view into the request head, ended by its length alone.
TEST(QueryParamsTest, ReadsNoFurtherThanTheView) {
  // Exactly three bytes with no terminator, so a read past the view would leave the allocation,
  // where a memory checker can see it.
  const auto buffer = std::make_unique<char[]>(3);
  std::memcpy(buffer.get(), "a=b", 3);
  EXPECT_EQ(parse_query(std::string_view(buffer.get(), 3)), (QueryParams{{"a", "b"}}));
}

}  // namespace
}  // namespace vozarerid::application
