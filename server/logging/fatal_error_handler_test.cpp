#include "server/logging/fatal_error_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace vozarerid::logging {
namespace {

// A crash shows the crashing thread's stack and then that of every other thread, and the process
// still ends by its signal.
TEST(FatalErrorHandlerDeathTest, AbortWritesTheStacksOfAllThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_fatal_error_handler();
        std::atomic<bool> started{false};
        std::thread other([&started] {
          started = true;
          for (;;) ::pause();
        });
        while (!started) std::this_thread::yield();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT),
      "Fatal error: Aborted in process [0-9]+\n\nCurrent thread [0-9]+ \\(most recent call first\\):\n(.|\n)*"
      "\nThread [0-9]+ \\(most recent call first\\):\n");
}

}  // namespace
}  // namespace vozarerid::logging
