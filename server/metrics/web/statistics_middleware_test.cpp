/*
 * Runs requests through a real application with the middleware installed and a sink in place of
 * the network. The helper serve() handles one request on its own event loop and returns what it
 * left behind: metric values, the Server-Timing header and warnings. Most tests only vary the
 * request, the kind of answer and the status given to it. The profiler test builds its own set-up,
 * because it needs a directory, request ids and the process-wide profiler.
 */
#include "server/metrics/web/statistics_middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/logging/capture_handler.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/application/call_profiler.hpp"
#include "common/logging/logger.hpp"

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

// Keeps the last head it was given and discards streamed chunks. Handshake headers go into the
// same head, so a test can also see whether a WebSocket answer carries Server-Timing.
class HeadSink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(application::Response response) override {
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_head(application::Response response) override {
    head = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string) override { co_return; }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers headers) override {
    head.headers = std::move(headers);
    co_return nullptr;
  }

  application::Response head;
};

// What one request left: the metric values the middleware added, the answer's Server-Timing
// header and the middleware's warnings.
struct Outcome {
  std::vector<std::pair<std::string, double>> values;
  std::string server_timing;
  std::vector<std::string> warnings;
};

enum class Answer { whole, streamed, websocket };

// The endpoint enters the given steps first and then answers in the chosen way. Everything is
// local to the call and the loop runs until the request is done, so the references captured by the
// lambdas stay valid.
Outcome serve(application::Request request, Answer answer = Answer::whole, int status = 200,
              std::vector<std::string> steps = {}) {
  Outcome outcome;
  // Values are kept in the order of arrival, which lets tests check the sequence as well as the
  // numbers.
  StatisticsMiddleware middleware(
      [&outcome](std::string_view metric, double value) { outcome.values.emplace_back(std::string(metric), value); });
  application::VozareridApp app;
  app.add_middleware(std::string(kStatisticsMiddleware),
                     [&middleware](application::Request& r, application::Responder& responder,
                                   const application::Endpoint& next) { return middleware(r, responder, next); });
  app.mount("/t", [=](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    // Each timing object ends with its loop iteration, before the answer starts, so its entry is
    // in the map when the header is written.
    for (const std::string& step : steps) auto timing = application::server_timing(step);
    if (answer == Answer::websocket) {
      (void)co_await responder.accept_websocket();
    } else if (answer == Answer::streamed) {
      // No Content-Length is set, which makes the response size unknown to the middleware.
      application::Response head{status, {}, {}};
      co_await responder.start(std::move(head));
      co_await responder.write("chunk");
      co_await responder.end();
    } else {
      co_await responder.send(application::text_response(status, "ok"));
    }
  });
  request.path = "/t";
  request.target = "/t";
  // The logger is shared by name across calls, so the handler is new for each request and removed
  // after the loop; otherwise an earlier capture would go on collecting later requests' records.
  auto capture = std::make_shared<kelm::logging::CaptureHandler>();
  auto& log = kelm::logging::get_logger("vozarerid.metrics");
  log.add_handler(capture);
  HeadSink sink;
  asio::io_context loop;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    application::Responder responder(sink);
    // The completion handler below rethrows, so an exception from the request comes out of
    // loop.run() and fails the test instead of vanishing.
    co_await app.handle(request, responder);
  }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
  loop.run();
  log.remove_handler(capture.get());
  outcome.server_timing = std::string(sink.head.headers.get("Server-Timing").value_or("<none>"));
  for (const auto& record : capture->records()) {
    if (record.levelno == kelm::logging::WARNING) outcome.warnings.push_back(record.message);
  }
  return outcome;
}

application::Request get() {
  application::Request request;
  request.method = "GET";
  return request;
}

TEST(StatisticsMiddlewareTest, RequestsFeedSizeCountAndDuration) {
  application::Request post = get();
  post.method = "POST";
  post.headers.set("Content-Length", "1234");
  const Outcome outcome = serve(post);
  // The order follows the request's course: its size before the endpoint, count and response size
  // when the head goes out, duration at the end. The response size of 2 is the body "ok"; the
  // duration varies, so only its name is compared.
  ASSERT_EQ(outcome.values.size(), 4u);
  EXPECT_THAT(outcome.values[0], Pair("worker:avg_http_request_bytes", 1234));
  EXPECT_THAT(outcome.values[1], Pair("worker:sum_http_request_number", 1));
  EXPECT_THAT(outcome.values[2], Pair("worker:avg_http_response_bytes", 2));
  EXPECT_EQ(outcome.values[3].first, "worker:avg_http_request_duration");
  // Without Content-Length the request counts 0 bytes.
  EXPECT_THAT(serve(get()).values[0], Pair("worker:avg_http_request_bytes", 0));
}

TEST(StatisticsMiddlewareTest, ServerTimingHeaderListsStepsInTheirOrderWithTheRequestTimeLastInWholeMilliseconds) {
  // Steps keep their fractions, while the request's time is rounded down and must end in ".000".
  // The expression has to match the whole header, so an additional entry such as "total" would
  // fail it.
  const std::string number = "[0-9]+\\.[0-9]{3}";
  const std::string whole = "[0-9]+\\.000";
  EXPECT_THAT(serve(get()).server_timing, MatchesRegex("request_processing;dur=" + whole));
  EXPECT_THAT(serve(get(), Answer::whole, 200, {"serialization", "database"}).server_timing,
              MatchesRegex("serialization;dur=" + number + ",database;dur=" + number + ",request_processing;dur=" + whole));
}

// A streamed success without Content-Length is warned about; an OPTIONS request or a failure
// is not. Neither counts a response size.
TEST(StatisticsMiddlewareTest, AMissingResponseLengthIsWarnedAboutForSuccessesOnly) {
  const auto sizes = [](const Outcome& outcome) {
    return std::count_if(outcome.values.begin(), outcome.values.end(),
                         [](const auto& value) { return value.first == "worker:avg_http_response_bytes"; });
  };
  // Status 200 and method GET make this the one case here that warns; each later case changes a
  // single condition.
  const Outcome streamed = serve(get(), Answer::streamed);
  EXPECT_EQ(sizes(streamed), 0);
  EXPECT_EQ(streamed.warnings.size(), 1u);
  application::Request options = get();
  options.method = "OPTIONS";
  EXPECT_TRUE(serve(options, Answer::streamed).warnings.empty());
  EXPECT_TRUE(serve(get(), Answer::streamed, 404).warnings.empty());
  // A reverse proxy streams what its upstream sends, often without a length.
  application::Request proxied = get();
  proxied.scope.reverse_proxied = true;
  EXPECT_TRUE(serve(proxied, Answer::streamed).warnings.empty());
}

TEST(StatisticsMiddlewareTest, WebSocketConnectionsPassWithoutMetricsOrHeader) {
  application::Request upgrade = get();
  upgrade.websocket = true;
  const Outcome outcome = serve(upgrade, Answer::websocket);
  EXPECT_TRUE(outcome.values.empty());
  EXPECT_EQ(outcome.server_timing, "<none>");
}

// With the call profiler each answered request leaves its profile file, named by its id; what a
// WebSocket connection entered is dropped when it ends.
TEST(StatisticsMiddlewareTest, TheCallProfilerWritesEachAnsweredRequest) {
  kelm::testing::TempDir dir;
  // The profiler is one instance for the process, hence the stop() at the end of the test.
  application::CallProfiler::instance().start();
  // The callback does nothing but must be callable, since the middleware invokes it for the plain
  // request.
  StatisticsMiddleware middleware([](std::string_view, double) {}, dir.path());
  application::VozareridApp app;
  app.add_middleware(std::string(kStatisticsMiddleware),
                     [&middleware](application::Request& r, application::Responder& responder,
                                   const application::Endpoint& next) { return middleware(r, responder, next); });
  app.mount("/t", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    const application::ProfileScope scope("work");
    co_await responder.send(application::text_response(200, "ok"));
  });
  app.add_websocket_route("/t", [](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    const application::ProfileScope scope("work");
    (void)co_await responder.accept_websocket();
  });
  asio::io_context loop;
  for (const auto& [id, websocket] : {std::pair{21, false}, std::pair{22, true}}) {
    // The id and the flag are copied into the closure because the coroutines run only in
    // loop.run(), after the loop variables are gone.
    asio::co_spawn(loop, [&, id = id, websocket = websocket]() -> asio::awaitable<void> {
      // Supplies the id under which the middleware takes the profile; it has to live until
      // handle() has returned.
      const application::RequestScope context(id, "192.0.2.1");
      application::Request request = get();
      request.path = "/t";
      request.target = "/t";
      request.websocket = websocket;
      HeadSink sink;
      application::Responder responder(sink);
      co_await app.handle(request, responder);
    }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
  }
  loop.run();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "callgrind.out.vozarerid-call-profiler-21"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "callgrind.out.vozarerid-call-profiler-22"));
  // Finding nothing under 22 shows that the middleware already took the connection's entries; the
  // missing file alone would not prove that.
  EXPECT_FALSE(application::CallProfiler::instance().take(22));
  application::CallProfiler::instance().stop();
}

}  // namespace
}  // namespace vozarerid::metrics
