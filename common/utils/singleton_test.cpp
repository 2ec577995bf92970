/*
 * Checks that one object is made per exact class, however often and from however many threads it
 * is requested. Settings and Counter bump one shared counter in their constructors, and the tests
 * compare its value before and after. Instances last as long as the process, so a Settings made in
 * one test is also the one a later test gets.
 */
#include "common/utils/singleton.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelm::utils {
namespace {

std::atomic<int> constructions{0};

class Settings {
 public:
  const std::string& name() const { return name_; }

 protected:
  explicit Settings(std::string name = "default") : name_(std::move(name)) { ++constructions; }

 private:
  friend class Singleton<Settings>;
  std::string name_;
};

class SpecialSettings : public Settings {
 private:
  friend class Singleton<SpecialSettings>;
  SpecialSettings() : Settings("special") {}
};

struct Counter {
  Counter() { ++constructions; }
};

// A constructor that asks for another single instance while the registry is busy.
struct Dependent {
  // Runs while this thread holds the registry's lock, which the recursive mutex lets it take
  // again.
  Dependent() : settings(&Singleton<Settings>::instance("from dependent")) {}
  Settings* settings;
};

// Has to make the process's first request for Settings, because the name it expects is the one
// that request passes.
TEST(Singleton, FirstConstructionWinsAndArgumentsAreIgnoredLater) {
  const int before = constructions;
  Settings& first = Singleton<Settings>::instance("first");
  // Each list of argument types instantiates its own instance() with its own cached pointer, so
  // these three calls all reach the registry, which finds the entry by type.
  Settings& second = Singleton<Settings>::instance("second");
  Settings& third = Singleton<Settings>::instance();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first, &third);
  EXPECT_EQ(first.name(), "first");
  EXPECT_EQ(constructions - before, 1);

  EXPECT_EQ(Singleton<Dependent>::instance().settings, &first);
}

TEST(Singleton, EachExactClassHasItsOwnInstance) {
  Settings& base = Singleton<Settings>::instance("ignored");
  SpecialSettings& special = Singleton<SpecialSettings>::instance();
  EXPECT_NE(static_cast<Settings*>(&special), &base);
  EXPECT_EQ(special.name(), "special");
  EXPECT_EQ(&Singleton<SpecialSettings>::instance(), &special);
}

TEST(Singleton, ConcurrentFirstUseConstructsOnce) {
  const int before = constructions;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own slot and the vector never
  // reallocates, so no lock is needed.
  std::vector<Counter*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = &Singleton<Counter>::instance(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(constructions - before, 1);
}

}  // namespace
}  // namespace kelm::utils
