/*
 * Checks that a task's log context follows it through suspensions and across pool threads, is
 * copied to child tasks, and stays out of other tasks and the thread that runs them. Coroutines
 * spawned on context_executor set a client_address of their own and record or return what
 * address() reads after resuming. Short timers interleave tasks on one loop; thread pools let a
 * resumption land on another thread. Recorded lines are sorted before comparison, so the order of
 * tasks does not matter.
 */
#include "common/async/context_executor.hpp"

#include "common/async/sleep.hpp"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelm::async {
namespace {

namespace asio = boost::asio;
using types::Map;
using logging::get_context;
using logging::log_context;
using logging::set_context;
using namespace std::chrono_literals;

std::string address() {
  const Map context = get_context();
  const types::Value* value = context.find("client_address");
  return value ? types::to_text(*value) : "-";
}

// Sets its own address, then checks after every resumption that it still has it, while the
// other request runs in between.
asio::awaitable<void> request(std::string own, std::vector<std::string>& seen) {
  // `own` is taken by value because the body first runs in io.run(), after the caller's temporary
  // string is gone.
  seen.push_back(own + " starts with " + address());
  auto token = set_context(Map{{"client_address", own}}, false);
  for (int i = 0; i < 3; ++i) {
    co_await sleep_for(1ms);
    seen.push_back(own + " sees " + address());
  }
}

TEST(ContextExecutorTest, EachCoroutineKeepsItsContextAcrossSuspensions) {
  asio::io_context io;
  std::vector<std::string> seen;
  {
    auto spawn_context = log_context(Map{{"client_address", "spawner"}});
    // Each context_executor call makes a slot of its own, so both requests start with "spawner"
    // yet cannot overwrite each other; the scope is closed before either runs.
    asio::co_spawn(context_executor(io.get_executor()), request("10.0.0.1", seen), asio::detached);
    asio::co_spawn(context_executor(io.get_executor()), request("10.0.0.2", seen), asio::detached);
  }
  io.run();
  // Timers of a loaded machine may fire in either order; what each task sees is what counts.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1 sees 10.0.0.1", "10.0.0.1 sees 10.0.0.1",
                                            "10.0.0.1 sees 10.0.0.1", "10.0.0.1 starts with spawner",
                                            "10.0.0.2 sees 10.0.0.2", "10.0.0.2 sees 10.0.0.2",
                                            "10.0.0.2 sees 10.0.0.2", "10.0.0.2 starts with spawner"}));
  // The thread running the loop is left as it was.
  EXPECT_TRUE(get_context().empty());
}

asio::awaitable<void> child(std::vector<std::string>& seen) {
  seen.push_back("child starts with " + address());
  auto token = set_context(Map{{"client_address", "child"}});
  co_await sleep_for(2ms);
  seen.push_back("child sees " + address());
}

asio::awaitable<void> parent(std::vector<std::string>& seen) {
  auto token = set_context(Map{{"client_address", "parent"}});
  // The parent's executor already wraps the parent's slot; context_executor unwraps it and
  // snapshots the thread's current context, which is the parent's while this handler runs.
  asio::co_spawn(context_executor(co_await asio::this_coro::executor), child(seen), asio::detached);
  co_await sleep_for(1ms);
  seen.push_back("parent sees " + address());
  // Nominally the child ends at 2 ms and this wait at 3 ms, so the parent looks once while the
  // child sleeps and once after it has ended.
  co_await sleep_for(2ms);
  seen.push_back("parent still sees " + address());
}

TEST(ContextExecutorTest, SpawnedChildrenStartWithACopyOfTheParentsContext) {
  asio::io_context io;
  std::vector<std::string> seen;
  asio::co_spawn(context_executor(io.get_executor()), parent(seen), asio::detached);
  io.run();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"child sees child", "child starts with parent", "parent sees parent",
                                            "parent still sees parent"}));
}

asio::awaitable<std::string> hop_threads() {
  auto token = set_context(Map{{"client_address", "pooled"}}, false);
  std::string out;
  for (int i = 0; i < 5; ++i) {
    co_await sleep_for(1ms);
    out += address() + ";";
  }
  co_return out;
}

TEST(ContextExecutorTest, ContextFollowsTheTaskAcrossThreadPoolThreads) {
  asio::thread_pool pool(3);
  auto done = asio::co_spawn(context_executor(pool.get_executor()), hop_threads(), asio::use_future);
  EXPECT_EQ(done.get(), "pooled;pooled;pooled;pooled;pooled;");

  // Plain work posted to the pool takes the context along with bind_context.
  auto scope = log_context(Map{{"client_address", "poster"}});
  auto posted = asio::post(pool, asio::use_future(logging::bind_context([] { return address(); })));
  EXPECT_EQ(posted.get(), "poster");
  // The scope is still open on the test's thread, yet the pool thread sees no address: without
  // bind_context nothing is carried over.
  auto unbound = asio::post(pool, asio::use_future([] { return address(); }));
  EXPECT_EQ(unbound.get(), "-");
  pool.join();
}

// An operation whose completion is posted to the task (so another thread of the pool runs it) while
// the handler that started it is still busy for a while on its own thread.
template <typename Token>
auto complete_elsewhere_while_busy(asio::thread_pool& pool, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler) {
        // For a coroutine spawned on context_executor this is its ContextExecutor, so the posted
        // resumption must take the slot's lock; the pool's executor is only the fallback.
        const auto executor = asio::get_associated_executor(handler, pool.get_executor());
        asio::post(executor, std::move(handler));
        // Meanwhile the resumption waits for the slot on the other thread. Without the lock it
        // would install the snapshot from before "pooled" was saved, and address() would give "-".
        std::this_thread::sleep_for(50ms);
      },
      token);
}

asio::awaitable<std::string> resume_before_the_suspending_handler_ends(asio::thread_pool& pool) {
  auto token = set_context(Map{{"client_address", "pooled"}}, false);
  co_await complete_elsewhere_while_busy(pool, asio::use_awaitable);
  co_return address();
}

TEST(ContextExecutorTest, AResumptionWaitsForTheContextTheSuspendingHandlerLeaves) {
  // Two threads are needed: one sleeps in the suspending handler while the other picks up the
  // resumption.
  asio::thread_pool pool(2);
  auto done = asio::co_spawn(context_executor(pool.get_executor()), resume_before_the_suspending_handler_ends(pool),
                             asio::use_future);
  EXPECT_EQ(done.get(), "pooled");
  pool.join();
}

TEST(ContextExecutorTest, AnExecutorOfATaskIsUnwrappedForANewTask) {
  asio::io_context io;
  auto first = context_executor(io.get_executor());
  auto second = context_executor(first);
  ASSERT_NE(second.target<ContextExecutor>(), nullptr);
  // Both wrap the loop's own executor, rather than `second` wrapping `first`; they still compare
  // unequal because operator== also compares the slots.
  EXPECT_EQ(second.target<ContextExecutor>()->inner(), first.target<ContextExecutor>()->inner());
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace kelm::async
