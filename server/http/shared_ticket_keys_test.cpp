/*
 * Exercises the keys through two mappings of one page within a single process, the second made
 * from a duplicated descriptor. The time is passed in as a number, so the daily change is reached
 * without waiting. The remaining tests cover what `attach` does with a descriptor: the flag it
 * sets and what it turns away.
 */
#include "server/http/shared_ticket_keys.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vozarerid::http {
namespace {

// The length is given because the name is random bytes, any of which may be zero.
std::string name_of(const SharedTicketKeys::Key& key) { return std::string(reinterpret_cast<const char*>(key.name), 16); }

TEST(SharedTicketKeysTest, EveryHolderSeesOneKeyThatIsReplacedDailyKeepingThePreviousForOpening) {
  const auto manager = SharedTicketKeys::create();
  const auto worker = SharedTicketKeys::attach(::dup(manager->fd()));
  // Time 0 lies before the key's creation, so the age is negative and nothing is replaced.
  const auto first = manager->current(0);
  const std::int64_t made = first.created;
  EXPECT_EQ(name_of(worker->current(made + 60)), name_of(first));
  EXPECT_EQ(std::memcmp(worker->current(made + 60).aes, first.aes, sizeof first.aes), 0);

  // An age of exactly the limit is already due.
  const auto second = worker->current(made + SharedTicketKeys::kRotationSeconds);
  EXPECT_NE(name_of(second), name_of(first));
  // The key is one second old by now, so the manager takes over the worker's replacement and makes
  // none of its own.
  EXPECT_EQ(name_of(manager->current(made + SharedTicketKeys::kRotationSeconds + 1)), name_of(second));
  const auto opened_first = manager->find(first.name);
  ASSERT_TRUE(opened_first);
  EXPECT_FALSE(opened_first->second);  // opens, and asks for a ticket under the current key
  EXPECT_EQ(std::memcmp(opened_first->first.hmac, first.hmac, sizeof first.hmac), 0);
  ASSERT_TRUE(manager->find(second.name));
  EXPECT_TRUE(manager->find(second.name)->second);

  const auto third = manager->current(second.created + SharedTicketKeys::kRotationSeconds);
  // The second change put the second key in the previous slot, pushing the first one out.
  EXPECT_FALSE(worker->find(first.name));
  ASSERT_TRUE(worker->find(second.name));
  EXPECT_FALSE(worker->find(second.name)->second);
  EXPECT_TRUE(worker->find(third.name)->second);
}

// The worker inherits the descriptor without close-on-exec (dup clears it, as the hand-over does):
// the programs a worker runs must not get the keys.
TEST(SharedTicketKeysTest, TheAttachedDescriptorIsClosedOnExec) {
  const auto manager = SharedTicketKeys::create();
  const int inherited = ::dup(manager->fd());
  ASSERT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
  const auto worker = SharedTicketKeys::attach(inherited);
  EXPECT_NE(::fcntl(worker->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SharedTicketKeysTest, ADescriptorOfSomethingElseIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // A pipe's size does not match the page's. `attach` closes the read end itself, so the test
  // closes just the write end.
  EXPECT_THROW(SharedTicketKeys::attach(fds[0]), std::runtime_error);
}

}  // namespace
}  // namespace vozarerid::http
