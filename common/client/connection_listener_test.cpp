// Callback threads: the callbacks of one key keep their order, those of different keys do not
// wait for each other.

#include "common/client/connection_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <numeric>
#include <stdexcept>

namespace kelm::client {
namespace {

// A flag that callbacks wait for; the wait is bounded so that a fault fails the test instead of
// hanging it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(CallbackThreadsTest, CallbacksOfOneKeyRunInTheirOrderOneAtATime) {
  constexpr int kCount = 64;
  const int key = 0;
  Gate first_may_end;
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int most_running = 0;
  CallbackThreads threads;
  for (int index = 0; index < kCount; ++index) {
    threads.start_in_order(&key, [&, index] {
      {
        std::lock_guard lock(mutex);
        most_running = std::max(most_running, ++running);
      }
      // The first one is still busy while all the others are handed over.
      if (index == 0) first_may_end.wait();
      std::lock_guard lock(mutex);
      order.push_back(index);
      --running;
    });
  }
  first_may_end.open();
  threads.join_all();
  std::vector<int> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_running, 1);
}

TEST(CallbackThreadsTest, CallbacksOfOtherKeysRunBesideABusyOne) {
  const int busy = 0;
  const int other = 0;
  Gate other_ran;
  std::atomic<bool> busy_saw_other = false;
  CallbackThreads threads;
  threads.start_in_order(&busy, [&] { busy_saw_other = other_ran.wait(); });
  threads.start_in_order(&other, [&] { other_ran.open(); });
  threads.join_all();
  EXPECT_TRUE(busy_saw_other);
}

TEST(CallbackThreadsTest, AFailingCallbackDoesNotStopTheNextOfItsKey) {
  const int key = 0;
  std::vector<std::string> ran;
  CallbackThreads threads;
  threads.start_in_order(&key, [&] {
    ran.push_back("first");
    throw std::runtime_error("first failed");
  });
  threads.start_in_order(&key, [&] { throw 42; });
  threads.start_in_order(&key, [&] { ran.push_back("third"); });
  threads.join_all();
  EXPECT_THAT(ran, ::testing::ElementsAre("first", "third"));
  // A key whose queue has run empty starts afresh.
  threads.start_in_order(&key, [&] { ran.push_back("later"); });
  threads.join_all();
  EXPECT_THAT(ran, ::testing::ElementsAre("first", "third", "later"));
}

}  // namespace
}  // namespace kelm::client
