/*
 * Checks that context values stay with the task that set them, across suspensions, pool jobs,
 * child tasks and plain threads, and that server timings behave as promised for repeated names, a
 * missing map and exceptions. The coroutine tests spawn on context_executor, let io.run() drive
 * the tasks on the test's thread and compare what they recorded. The other tests set values
 * directly on the test's thread, so the fixture clears the timing map around each test.
 */
#include "server/application/request_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/context_executor.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/sleep.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SessionPtr session_of(const std::string& user) {
  auto session = std::make_shared<session::KELMSession>();
  session->set_username(user);
  return session;
}

// The dash makes a null session visible in the recorded strings.
std::string user_of(const SessionPtr& session) { return session ? session->username() : "-"; }

// One request: sets its own values, then checks after each resumption (while the other request
// runs in between) that it still sees only its own, in the loop and in a pool job.
asio::awaitable<void> request(std::int64_t id, std::string user, std::string address, asio::thread_pool& pool,
                              std::vector<std::string>& seen) {
  // Recorded before anything is set, so a name here would mean that another request's session had
  // leaked in.
  seen.push_back(user + " starts with " + user_of(contextvar_client_session.get()));
  contextvar_request_id.set(id);
  contextvar_client_session.set(session_of(user));
  contextvar_client_address.set(address);
  for (int i = 0; i < 3; ++i) {
    // Each suspension lets the other request run on the same thread and set its values; values
    // bound to the thread would be mixed up here.
    co_await kelm::async::sleep_for(1ms);
    seen.push_back(user + " sees " + user_of(contextvar_client_session.get()) + " " +
                   contextvar_client_address.get().value_or("-") + " " +
                   std::to_string(contextvar_request_id.get().value_or(0)));
  }
  // The job captures nothing, so the user name can reach it only through the context.
  auto job = [] { return user_of(contextvar_client_session.get()); };
  const std::string in_pool = co_await kelm::async::run_blocking(pool.get_executor(), job);
  seen.push_back(user + " pool job sees " + in_pool);
}

class RequestContextTest : public ::testing::Test {
 protected:
  // A ServerTiming can leave its map current after its block, which would otherwise carry over
  // into the next test.
  void SetUp() override { contextvar_server_timing.set(nullptr); }
  void TearDown() override { contextvar_server_timing.set(nullptr); }
};

TEST_F(RequestContextTest, ClientSessionIsNullOutsideARequestAndRestoredAfterItsScope) {
  EXPECT_EQ(contextvar_client_session.get(), nullptr);
  auto session = std::make_shared<session::KELMSession>();
  session->set_username("adminuser");
  {
    auto scope = contextvar_client_session.scoped(session);
    EXPECT_EQ(contextvar_client_session.get(), session);
    // Starts non-null, so the null found afterwards must have been written by the thread.
    SessionPtr seen_elsewhere = session;
    std::thread([&] { seen_elsewhere = contextvar_client_session.get(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
  }
  EXPECT_EQ(contextvar_client_session.get(), nullptr);
}

TEST_F(RequestContextTest, LaterMeasurementOfTheSameNameReplacesTheEarlierOne) {
  contextvar_server_timing.set(std::make_shared<ServerTimings>());
  {
    auto timing = server_timing("database");
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_GE(contextvar_server_timing.get()->at("database"), 30.0);
  {
    auto timing = server_timing("database");
    std::this_thread::sleep_for(2ms);
  }
  const double second = contextvar_server_timing.get()->at("database");
  EXPECT_GE(second, 2.0);
  // Adding to the first measurement would give at least 30 + 2 = 32 ms, so a value below 30 shows
  // that the entry was replaced.
  EXPECT_LT(second, 30.0);
}

TEST_F(RequestContextTest, OutsideARequestAMeasurementStartsANewCurrentMap) {
  ServerTimingsPtr yielded;
  {
    auto timing = server_timing("jsonrpc_forward");
    // Shares ownership of the map, since the timing object is gone after the block.
    yielded = timing.timings();
  }
  ASSERT_NE(contextvar_server_timing.get(), nullptr);
  EXPECT_EQ(contextvar_server_timing.get(), yielded);
  EXPECT_TRUE(yielded->contains("jsonrpc_forward"));
}

TEST_F(RequestContextTest, FailingBlockLeavesItsEntryAtZero) {
  auto timings = std::make_shared<ServerTimings>();
  contextvar_server_timing.set(timings);
  try {
    auto timing = server_timing("database_result_processing");
    std::this_thread::sleep_for(2ms);
    // Unwinding destroys the timing, whose destructor returns before adding the elapsed time, so
    // the entry stays at exactly 0.0 despite the sleep.
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(timings->at("database_result_processing"), 0.0);

  // With no current map the timing creates one of its own, which it would install only at a normal
  // end; after the exception the current map is therefore still null.
  contextvar_server_timing.set(nullptr);
  try {
    auto timing = server_timing("database");
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(contextvar_server_timing.get(), nullptr);
}

}  // namespace
}  // namespace vozarerid::application

namespace vozarerid::application {
namespace {

TEST_F(RequestContextTest, ConcurrentRequestsSeeOnlyTheirOwnValuesAlsoInPoolJobs) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::vector<std::string> seen;
  asio::co_spawn(kelm::async::context_executor(io.get_executor()),
                 request(1, "alice", "10.0.0.1", pool, seen), asio::detached);
  asio::co_spawn(kelm::async::context_executor(io.get_executor()),
                 request(2, "bob", "10.0.0.2", pool, seen), asio::detached);
  // Returns when the loop has no work left, so both requests have recorded their lines by then.
  io.run();
  pool.join();
  // The order in which the requests interleave is not fixed, so the lines are sorted. Each request
  // adds one line at its start, three in the loop and one for the pool job, ten in all.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "alice pool job sees alice", "alice sees alice 10.0.0.1 1", "alice sees alice 10.0.0.1 1",
                      "alice sees alice 10.0.0.1 1", "alice starts with -", "bob pool job sees bob",
                      "bob sees bob 10.0.0.2 2", "bob sees bob 10.0.0.2 2", "bob sees bob 10.0.0.2 2",
                      "bob starts with -"}));
  // Nothing of the requests is left on the loop's thread.
  EXPECT_EQ(contextvar_client_session.get(), nullptr);
  EXPECT_FALSE(contextvar_client_address.get().has_value());
}

TEST_F(RequestContextTest, ChildTaskStartsWithACopyOfItsParentsValues) {
  asio::io_context io;
  std::string child_saw;
  std::string parent_after;
  auto parent = [&]() -> asio::awaitable<void> {
    contextvar_client_session.set(session_of("parent"));
    // A lambda coroutine reaches its captures through the closure object, so this object must
    // still exist when the child writes child_saw.
    auto child = [&]() -> asio::awaitable<void> {
      child_saw = user_of(contextvar_client_session.get());
      contextvar_client_session.set(session_of("child"));
      co_await kelm::async::sleep_for(1ms);
    };
    asio::co_spawn(kelm::async::context_executor(co_await asio::this_coro::executor), child(), asio::detached);
    // Waits longer than the child's 1 ms, so the child has set its own session before the parent
    // reads its value again.
    co_await kelm::async::sleep_for(5ms);
    parent_after = user_of(contextvar_client_session.get());
  };
  asio::co_spawn(kelm::async::context_executor(io.get_executor()), parent(), asio::detached);
  io.run();
  EXPECT_EQ(child_saw, "parent");
  EXPECT_EQ(parent_after, "parent");
}

}  // namespace
}  // namespace vozarerid::application
