#include "common/async/fiber.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async/context_executor.hpp"
#include "common/async/fiber_share.hpp"
#include "common/async/sleep.hpp"

namespace kelm::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string fiber_client_address() {
  const types::Map context = logging::get_context();
  const types::Value* value = context.find("client_address");
  return value ? types::to_text(*value) : "-";
}

thread_local const std::string* current_owner = nullptr;
[[maybe_unused]] const bool owner_follows_fibers = register_fiber_local(
    {[]() -> void* { return const_cast<std::string*>(current_owner); },
     [](void* value) { current_owner = static_cast<const std::string*>(value); }});

// A request whose blocking-style work pauses three times in a fiber: after each pause it must
// still see its own log context and its own fiber local, while the other request ran meanwhile.
asio::awaitable<std::string> fiber_request(std::string own, std::vector<std::string>& seen) {
  auto token = logging::set_context(types::Map{{"client_address", own}}, false);
  auto work = [&own, &seen] {
    current_owner = &own;
    for (int i = 0; i < 3; ++i) {
      pause_for(1ms);
      seen.push_back(own + " sees " + fiber_client_address() + " and " + (current_owner ? *current_owner : "-"));
    }
    return own + (in_fiber() ? " done in a fiber" : " done elsewhere");
  };
  co_return co_await run_in_fiber(work);
}

TEST(FiberTest, FibersInterleaveOnTheLoopEachWithItsOwnContextAndLocals) {
  asio::io_context io;
  std::vector<std::string> seen;
  auto first = asio::co_spawn(context_executor(io.get_executor()), fiber_request("10.0.0.1", seen), asio::use_future);
  auto second = asio::co_spawn(context_executor(io.get_executor()), fiber_request("10.0.0.2", seen), asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), "10.0.0.1 done in a fiber");
  EXPECT_EQ(second.get(), "10.0.0.2 done in a fiber");
  std::vector<std::string> expected;
  for (const char* own : {"10.0.0.1", "10.0.0.2"}) expected.insert(expected.end(), 3, std::string(own) + " sees " + own + " and " + own);
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // They ran interleaved, and the loop thread is left as it was.
  EXPECT_NE(seen.front().substr(0, 8), seen[1].substr(0, 8));
  EXPECT_EQ(current_owner, nullptr);
  EXPECT_FALSE(in_fiber());
}

// Two fibers each wait inside their own catch block and then rethrow: each must rethrow its own.
asio::awaitable<std::string> rethrow_after_pause(std::string message) {
  auto work = [message] {
    try {
      throw std::runtime_error(message);
    } catch (const std::exception&) {
      pause_for(2ms);
      throw;
    }
  };
  try {
    co_await run_in_fiber(work);
  } catch (const std::exception& failure) {
    co_return failure.what();
  }
  co_return "no failure";
}

// A fiber's share of the loop counts the time it works, not its waits; outside a fiber there is
// no share to spend.
TEST(FiberTest, AFiberSpendsItsShareOfTheLoopByWorkingNotByWaiting) {
  const auto work_for = [](std::chrono::steady_clock::duration time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) check_fiber_share();
  };
  asio::io_context io;
  auto waits = asio::co_spawn(context_executor(io.get_executor()), run_in_fiber([&] {
                                bound_fiber_share();
                                for (int i = 0; i < 3; ++i) {
                                  pause_for(2 * kFiberShare);
                                  work_for(kFiberShare / 20);
                                }
                              }),
                              asio::use_future);
  auto works = asio::co_spawn(context_executor(io.get_executor()), run_in_fiber([&] {
                                bound_fiber_share();
                                work_for(kFiberShare / 2);
                                pause_for(1ms);
                                work_for(kFiberShare);
                              }),
                              asio::use_future);
  // A fiber whose caller did not bound it has no share to spend: its work cannot stop half-way.
  auto unbounded = asio::co_spawn(context_executor(io.get_executor()), run_in_fiber([&] { work_for(2 * kFiberShare); }),
                                  asio::use_future);
  io.run();
  EXPECT_NO_THROW(waits.get());
  EXPECT_THROW(works.get(), FiberShareSpent);
  EXPECT_NO_THROW(unbounded.get());
  EXPECT_NO_THROW(work_for(2 * kFiberShare));
}

TEST(FiberTest, AFailureReachesItsOwnCoroutineAlsoWhenRethrownAfterAWait) {
  asio::io_context io;
  auto first = asio::co_spawn(io, rethrow_after_pause("first"), asio::use_future);
  auto second = asio::co_spawn(io, rethrow_after_pause("second"), asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(second.get(), "second");
}

TEST(FiberTest, SocketWaitsInAFiberAndOnAThreadGiveTheSameAnswers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  asio::io_context io;
  SocketReady late;
  SocketReady idle;
  auto waits = [&] {
    idle = wait_socket(pair[0], true, false, 20ms);
    late = wait_socket(pair[0], true, false, 10s);
  };
  auto fiber = asio::co_spawn(io, run_in_fiber(waits), asio::use_future);
  // The loop is free while the fiber waits: this writes what it waits for.
  auto writer = [&]() -> asio::awaitable<void> {
    co_await sleep_for(100ms);
    EXPECT_EQ(::write(pair[1], "x", 1), 1);
  };
  asio::co_spawn(io, writer(), asio::detached);
  io.run();
  fiber.get();
  EXPECT_TRUE(idle.timed_out);
  EXPECT_FALSE(idle.readable);
  EXPECT_TRUE(late.readable);
  EXPECT_FALSE(late.timed_out);
  // The same on this thread, by poll.
  const SocketReady ready = wait_socket(pair[0], true, true, 1s);
  EXPECT_TRUE(ready.readable);
  EXPECT_TRUE(ready.writable);
  char byte = 0;
  EXPECT_EQ(::read(pair[0], &byte, 1), 1);
  EXPECT_TRUE(wait_socket(pair[0], true, false, 10ms).timed_out);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A watch keeps answering across waits, also for a socket that was ready before the wait, and
// dropping it never touches the descriptor number it watched: here that number names another
// socket by then, which another fiber of the same loop waits on.
TEST(FiberTest, AWatchAnswersAcrossWaitsAndItsResetSparesTheNumberItWatched) {
  int first[2];
  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  const int number = first[0];
  asio::io_context io;
  SocketWatch watch;
  bool swapped = false;
  bool other_waits = false;
  std::vector<std::string> seen;
  auto owner = [&] {
    seen.push_back(watch.wait(number, true, false, 20ms).timed_out ? "idle" : "-");
    EXPECT_EQ(::write(first[1], "x", 1), 1);
    seen.push_back(watch.wait(number, true, false, 10s).readable ? "ready" : "-");
    char byte = 0;
    EXPECT_EQ(::read(number, &byte, 1), 1);
    // The owner closes its socket; the number is another socket's at once.
    ASSERT_EQ(::dup2(second[0], number), number);
    swapped = true;
    while (!other_waits) pause_for(1ms);
    pause_for(5ms);
    watch.reset();
    pause_for(5ms);
    EXPECT_EQ(::write(second[1], "y", 1), 1);
  };
  auto other = [&] {
    while (!swapped) pause_for(1ms);
    other_waits = true;
    const SocketReady ready = wait_socket(number, true, false, 10s);
    seen.push_back(ready.readable && !ready.timed_out ? "other ready" : "other missed");
  };
  auto first_fiber = asio::co_spawn(io, run_in_fiber(owner), asio::use_future);
  auto second_fiber = asio::co_spawn(io, run_in_fiber(other), asio::use_future);
  io.run();
  first_fiber.get();
  second_fiber.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"idle", "ready", "other ready"}));
  for (int fd : {number, first[1], second[0], second[1]}) ::close(fd);
}

// A watch registered with a loop that has gone is dropped with it; the next wait on another loop
// registers anew, and outside a fiber the watch waits by poll.
TEST(FiberTest, AWatchOutlivesItsLoop) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SocketWatch watch;
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  for (int round = 0; round < 2; ++round) {
    asio::io_context io;
    auto wait = [&] { return watch.wait(pair[0], true, false, 10s).readable; };
    auto fiber = asio::co_spawn(io, run_in_fiber(wait), asio::use_future);
    io.run();
    EXPECT_TRUE(fiber.get()) << round;
  }
  EXPECT_TRUE(watch.wait(pair[0], true, false, 1s).readable);
  watch.reset();
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(FiberTest, AFiberLeftWaitingIsUnwoundWithItsCoroutine) {
  bool unwound = false;
  {
    asio::io_context io;
    auto work = [&unwound] {
      struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
      } guard{unwound};
      pause_for(1h);
    };
    asio::co_spawn(io, run_in_fiber(work), asio::detached);
    io.run_for(50ms);
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(in_fiber());
}

}  // namespace
}  // namespace kelm::async
