#include "server/http/shared_address_counts.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vozarerid::http {
namespace {

TEST(SharedAddressCountsTest, TheCapHoldsForAllRowsTogetherAndAClearedRowGivesItsCountsBack) {
  const auto manager = SharedAddressCounts::create();
  manager->clear_row(1);
  manager->clear_row(2);
  // A second mapping of the same memory, as a worker process has it.
  const auto worker = SharedAddressCounts::attach(::dup(manager->fd()));

  EXPECT_TRUE(manager->try_add(1, "192.0.2.1", 3));
  EXPECT_TRUE(worker->try_add(2, "192.0.2.1", 3));
  EXPECT_TRUE(worker->try_add(2, "192.0.2.1", 3));
  EXPECT_FALSE(manager->try_add(1, "192.0.2.1", 3));
  EXPECT_FALSE(worker->try_add(2, "192.0.2.1", 3));
  EXPECT_EQ(manager->count("192.0.2.1"), 3u);
  // Another address has a cap of its own; no cap counts without refusing.
  EXPECT_TRUE(worker->try_add(2, "192.0.2.2", 3));
  EXPECT_TRUE(worker->try_add(2, "192.0.2.1", 0));
  worker->remove(2, "192.0.2.1");

  worker->remove(2, "192.0.2.1");
  EXPECT_TRUE(manager->try_add(1, "192.0.2.1", 3));
  // The worker of row 2 died: its row starts empty for the next one.
  manager->clear_row(2);
  EXPECT_EQ(worker->count("192.0.2.1"), 2u);
  EXPECT_EQ(worker->count("192.0.2.2"), 0u);
  // Taking back more than was counted leaves the count at zero.
  manager->remove(2, "192.0.2.1");
  EXPECT_EQ(manager->count("192.0.2.1"), 2u);
}

// As the ticket keys: the inherited descriptor reaches no program the worker runs.
TEST(SharedAddressCountsTest, TheAttachedDescriptorIsClosedOnExec) {
  const auto manager = SharedAddressCounts::create();
  const int inherited = ::dup(manager->fd());
  ASSERT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
  const auto worker = SharedAddressCounts::attach(inherited);
  EXPECT_NE(::fcntl(worker->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SharedAddressCountsTest, ProcessesCountIntoOneTable) {
  const auto counts = SharedAddressCounts::create();
  counts->clear_row(3);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 5; ++i) (void)counts->try_add(3, "198.51.100.7", 0);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(counts->count("198.51.100.7"), 5u);
}

TEST(SharedAddressCountsTest, ADescriptorOfSomethingElseIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_THROW(SharedAddressCounts::attach(fds[0]), std::runtime_error);
}

}  // namespace
}  // namespace vozarerid::http
