#include "server/metrics/web/statistics_middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;
using testing::MatchesRegex;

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
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }

  application::Response head;
};

// The Server-Timing header of one request whose handler measures the steps `steps`.
std::string server_timing_of(std::vector<std::string> steps) {
  application::VozareridApp app;
  app.add_middleware(std::string(kStatisticsMiddleware), statistics_middleware);
  app.mount("/t", [steps](application::Request&, application::Responder& responder) -> asio::awaitable<void> {
    for (const std::string& step : steps) {
      auto timing = application::server_timing(step);
    }
    application::Response response = application::text_response(200, "ok");
    co_await responder.send(std::move(response));
  });
  application::Request request;
  request.method = "GET";
  request.path = "/t";
  request.target = "/t";
  HeadSink sink;
  asio::io_context loop;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    application::Responder responder(sink);
    co_await app.handle(request, responder);
  }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
  loop.run();
  return std::string(sink.head.headers.get("Server-Timing").value_or("<none>"));
}

// The request's own time takes its place among the steps by name, and replaces a step of that
// name.
TEST(StatisticsMiddleware, ServerTimingHeaderListsStepsByNameWithTheRequestTime) {
  const std::string number = "[0-9]+\\.[0-9]{3}";
  EXPECT_THAT(server_timing_of({}), MatchesRegex("request_processing;dur=" + number));
  EXPECT_THAT(server_timing_of({"serialization", "database"}),
              MatchesRegex("database;dur=" + number + ", request_processing;dur=" + number + ", serialization;dur=" + number));
  EXPECT_THAT(server_timing_of({"a", "b"}),
              MatchesRegex("a;dur=" + number + ", b;dur=" + number + ", request_processing;dur=" + number));
  EXPECT_THAT(server_timing_of({"zeta", "request_processing"}),
              MatchesRegex("request_processing;dur=" + number + ", zeta;dur=" + number));
}

}  // namespace
}  // namespace vozarerid::metrics
