/*
 * Fetches the status page through a whole application and checks its plain text, once against a
 * running Redis server and once against a port where none answers. get() mounts the page in a
 * fresh application, sends one GET through it and returns what BodySink caught. The settings come
 * from settings_for(), whose fixed callbacks make the version, host and certificate lines
 * predictable.
 */
#include "server/metrics/web/status_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::metrics {
namespace {

namespace asio = boost::asio;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps the last response handed over, whether it came whole or as a head alone. Chunks are
// dropped, so a streamed body would not show in `answer`.
class BodySink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(application::Response response) override {
    answer = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_head(application::Response response) override {
    answer = std::move(response);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string) override { co_return; }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }
  application::Response answer;
};

// Runs one request to its end on the calling thread. The coroutine uses the locals by reference,
// which holds because loop.run() returns only once the handler has finished.
application::Response get(StatusSettings settings, const std::string& path) {
  application::VozareridApp app;
  status_setup(app, std::move(settings));
  application::Request request;
  request.method = "GET";
  request.path = path;
  request.target = path;
  BodySink sink;
  asio::io_context loop;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    application::Responder responder(sink);
    co_await app.handle(request, responder);
  }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
  // An exception from the handler is rethrown by the completion callback and leaves run() here, so
  // the test fails instead of reading an empty answer.
  loop.run();
  return sink.answer;
}

StatusSettings settings_for(redis::RedisSettings redis) {
  return {.redis = redis::RedisAccess(std::move(redis)),
          .version = "4.3.55.1 [kelm-common=4.3.55.1]",
          .node_name = "srv1",
          .fqdn = "srv1.example.org",
          .disabled = [] { return false; },
          .ca_valid_days = [] { return std::int64_t{3650}; },
          .cert_valid_days = [] { return std::int64_t{725}; }};
}

TEST(StatusPageTest, TheOverviewListsItsFactsWithRedisUp) {
  if (redis::testing::redis_url().empty()) GTEST_SKIP() << "VOZARERID_REDIS_INTERNAL_URL is not set";
  // The Redis statistics count the keys under the process's prefix: a fresh one holds none.
  redis::testing::use_test_server();
  const redis::RedisSettings redis = *redis::redis_settings();
  const auto answer = get(settings_for(redis), "/status/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, StartsWith("status: ok\nversion: 4.3.55.1 [kelm-common=4.3.55.1]\ndate: "));
  EXPECT_THAT(answer.body, ContainsRegex("\ndate: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}\n"));
  EXPECT_THAT(answer.body, HasSubstr("\nnode: srv1\nfqdn: srv1.example.org\nredis-status: ok\nredis-error: \n"));
  // No key under the fresh prefix.
  EXPECT_THAT(answer.body, HasSubstr("\nredis-mem: 0\nredis-mem-total: "));
  EXPECT_THAT(answer.body, HasSubstr("\nlost-change-events: 0\n"));
  EXPECT_THAT(answer.body, EndsWith("\nssl-ca-valid-days: 3650\nssl-cert-valid-days: 725\n"));
  EXPECT_EQ(get(settings_for(redis), "/status/short").body, "status: ok\n");
}

TEST(StatusPageTest, RedisDownIsReportedInTheTextAndADisabledPageAnswers404) {
  redis::RedisSettings redis;
  redis.internal_url = "redis://127.0.0.1:" + std::to_string(redis::testing::free_port());
  const auto answer = get(settings_for(redis), "/status");
  // A dead Redis changes the text, not the HTTP status: the page itself still answers 200.
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, StartsWith("status: error\n"));
  EXPECT_THAT(answer.body, HasSubstr("\nredis-status: error\nredis-error: "));
  EXPECT_THAT(answer.body, Not(HasSubstr("\nredis-error: \n")));
  // -1 marks a figure that could not be read and keeps it apart from a true 0, which the test
  // above expects.
  EXPECT_THAT(answer.body, HasSubstr("\nredis-mem: -1\nredis-mem-total: -1\nlost-change-events: -1\n"));

  auto disabled = settings_for(redis);
  // Redis is still down here, so the empty 404 also shows that none of the error text comes
  // through on a disabled page.
  disabled.disabled = [] { return true; };
  const auto gone = get(std::move(disabled), "/status/");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");
}

}  // namespace
}  // namespace vozarerid::metrics
