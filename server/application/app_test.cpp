/*
 * Checks how the application picks an endpoint for a request and how middlewares wrap it, without
 * a network connection. A request built by request_for goes through run, which drives the app on a
 * short-lived event loop and hands it a responder that writes to a recording sink. The sink turns
 * the calls it gets into short texts, so a test can compare the exact order of head, chunks and
 * end. The last test covers header names on their own.
 */
#include "server/application/app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;

// A connection stand-in that records what the responder hands it.
class RecordingSink : public ResponseSink {
 public:
  asio::awaitable<void> send_response(Response response) override {
    // The text is built before the response is moved away on the next line.
    events.push_back("response " + std::to_string(response.status) + " " + response.body);
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_head(Response response) override {
    events.push_back("head " + std::to_string(response.status));
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string chunk) override {
    events.push_back("chunk " + chunk);
    co_return;
  }
  asio::awaitable<void> send_end() override {
    events.push_back("end");
    co_return;
  }
  asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers headers) override {
    events.push_back("accept");
    // Status 101 is what a real acceptance answers with; storing it as a head lets the tests look
    // at the headers that start hooks added to the handshake.
    head = Response{101, std::move(headers), {}};
    // There is no socket behind the sink, so handlers used with it must not touch the WebSocket
    // they are given.
    co_return nullptr;
  }

  std::vector<std::string> events;
  Response head;
};

// Takes the request by value because the app may change it on the way. Each call starts with an
// empty sink, so the events belong to this one request.
RecordingSink run(const VozareridApp& app, Request request) {
  RecordingSink sink;
  asio::io_context loop;
  // The coroutine holds references to locals of this function, which is sound because loop.run()
  // returns only once it has finished. The completion handler rethrows, so an exception from the
  // app leaves loop.run() and fails the test instead of getting lost.
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    Responder responder(sink);
    co_await app.handle(request, responder);
  }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
  loop.run();
  return sink;
}

Request request_for(std::string method, std::string path, bool websocket = false) {
  Request request;
  request.method = std::move(method);
  // The path is copied here and moved on the next line; the other way round it would be empty.
  // Both fields are equal because these requests carry no query.
  request.path = path;
  request.target = std::move(path);
  request.websocket = websocket;
  return request;
}

asio::awaitable<void> answer_ok(Request&, Responder& responder) {
  Response response = text_response(200, "ok");
  co_await responder.send(std::move(response));
}

// Named arguments: g++ 12 destroys some temporaries of a co_await expression twice.
asio::awaitable<void> answer_streamed(Request&, Responder& responder) {
  // A default Response has status 200, which the tables below expect as "head 200".
  Response head;
  co_await responder.start(std::move(head));
  std::string a = "a";
  std::string b = "b";
  co_await responder.write(std::move(a));
  co_await responder.write(std::move(b));
  co_await responder.end();
}

TEST(VozareridAppTest, FirstMatchingRouteAnswers) {
  VozareridApp app;
  app.add_route("/rpc", answer_ok, {"POST"});
  // Never reached: the route above matches the path first. A GET gets 405 from that route and does
  // not fall through to this one, although this one names no methods.
  app.add_route("/rpc", [](Request&, Responder& r) { return r.send(text_response(200, "second")); });
  // A mount covers its own path and what lies below it, but only at a slash: "/static/css/a.css"
  // matches and "/staticfile" does not.
  app.mount("/static", answer_streamed);
  app.add_websocket_route("/ws/echo", accept_websocket_with([](Request&, std::shared_ptr<WebSocket>) -> asio::awaitable<void> { co_return; }));
  app.add_websocket_mount("/live", accept_websocket_with([](Request&, std::shared_ptr<WebSocket>) -> asio::awaitable<void> { co_return; }));

  // HTTP and WebSocket routes are looked up apart. A plain GET to "/ws/echo" and a WebSocket
  // request to "/rpc" both get 404, even though the path exists for the other kind.
  const struct {
    const char* method;
    const char* path;
    bool websocket;
    std::vector<std::string> events;
  } cases[] = {
      {"POST", "/rpc", false, {"response 200 ok"}},
      {"GET", "/rpc", false, {"response 405 Method Not Allowed"}},
      {"GET", "/static", false, {"head 200", "chunk a", "chunk b", "end"}},
      {"GET", "/static/css/a.css", false, {"head 200", "chunk a", "chunk b", "end"}},
      {"GET", "/staticfile", false, {"response 404 Not Found"}},
      {"GET", "/ws/echo", true, {"accept"}},
      {"GET", "/ws/echo", false, {"response 404 Not Found"}},
      {"GET", "/rpc", true, {"response 404 Not Found"}},
      {"GET", "/live", true, {"accept"}},
      {"GET", "/live/api/ws", true, {"accept"}},
      {"GET", "/lively", true, {"response 404 Not Found"}},
      {"GET", "/live/api/ws", false, {"response 404 Not Found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(run(app, request_for(c.method, c.path, c.websocket)).events, c.events);
  }
}

TEST(VozareridAppTest, MiddlewaresRunInListOrderAndHooksSeeEveryAnswer) {
  VozareridApp app;
  std::vector<std::string> order;
  auto middleware = [&order](std::string name) {
    // The coroutine reads order and name through its closure, so the closure has to outlive it;
    // the copy kept by the app does, as the app lives to the end of the test.
    return [&order, name](Request& request, Responder& responder, const Endpoint& next) -> asio::awaitable<void> {
      order.push_back(name);
      // Hooks are registered on the way in, outer before inner, and run in the opposite order when
      // the answer starts. Each one appends its name to what is already there: "inner" first, then
      // "inner,outer".
      responder.on_start([name](Response& head) {
        const auto seen = head.headers.get("X-Chain");
        head.headers.set("X-Chain", (seen ? std::string(*seen) + "," : std::string()) + name);
      });
      co_await next(request, responder);
    };
  };
  app.add_middleware("outer", middleware("outer"));
  app.add_middleware("inner", middleware("inner"));
  app.add_route("/whole", answer_ok);
  app.mount("/streamed", answer_streamed);
  app.add_websocket_route("/ws", accept_websocket_with([](Request&, std::shared_ptr<WebSocket>) -> asio::awaitable<void> { co_return; }));

  // The three paths cover the three ways an answer can start: whole, streamed and as a WebSocket
  // acceptance. The hooks must run for all of them.
  for (const auto& [path, websocket] : {std::pair{"/whole", false}, std::pair{"/streamed", false}, std::pair{"/ws", true}}) {
    SCOPED_TRACE(path);
    // The list is shared by the runs because the middlewares hold a reference to it.
    order.clear();
    const auto sink = run(app, request_for("GET", path, websocket));
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
    // The inner hook ran first, so the outer one sees its header.
    EXPECT_EQ(sink.head.headers.get("X-Chain"), "inner,outer");
  }
}

TEST(VozareridAppTest, MiddlewareRefusesBeforeTheRoute) {
  VozareridApp app;
  bool route_ran = false;
  // Answers without calling next, which ends the chain. As nothing has been accepted yet, a
  // WebSocket request can still be refused with an ordinary HTTP response.
  app.add_middleware("refuse", [](Request&, Responder& responder, const Endpoint&) -> asio::awaitable<void> {
    Response response = text_response(403, "Forbidden");
    co_await responder.send(std::move(response));
  });
  app.add_websocket_route("/ws", accept_websocket_with([&](Request&, std::shared_ptr<WebSocket>) -> asio::awaitable<void> {
    route_ran = true;
    co_return;
  }));
  EXPECT_EQ(run(app, request_for("GET", "/ws", true)).events, std::vector<std::string>{"response 403 Forbidden"});
  EXPECT_FALSE(route_ran);
}

TEST(HeadersTest, NamesIgnoreCase) {
  Headers headers{{"Content-Type", "a"}, {"X-One", "1"}};
  EXPECT_EQ(headers.get("content-type"), "a");
  // Setting under another spelling replaces the existing field instead of adding a third one, so
  // the count stays at two.
  headers.set("CONTENT-TYPE", "b");
  EXPECT_EQ(headers.fields().size(), 2u);
  EXPECT_EQ(headers.get("Content-Type"), "b");
  EXPECT_TRUE(headers.erase("x-one"));
  EXPECT_FALSE(headers.contains("X-One"));
}

}  // namespace
}  // namespace vozarerid::application
