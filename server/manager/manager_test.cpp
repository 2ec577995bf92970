#include "server/manager/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/levels.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "server/config/config.hpp"
#include "server/config/test_support.hpp"
#include "server/redis/client.hpp"
#include "server/redis/test_support.hpp"
#include "server/zeroconf/avahi_responder.hpp"

namespace vozarerid::manager {
namespace {

using namespace std::chrono_literals;

// Workers that start and live until they are told to stop.
class LivingProcesses : public WorkerProcesses {
 public:
  void start(worker::Worker& worker) override {
    worker.pid = next_pid_++;
    alive_.insert(worker.pid);
  }
  bool alive(const worker::Worker& worker) override { return alive_.contains(worker.pid); }
  std::optional<std::uint64_t> resident_memory(const worker::Worker&) override { return std::nullopt; }
  void send_signal(const worker::Worker& worker, int) override { alive_.erase(worker.pid); }
  void delete_record(const worker::Worker&) override {}

 private:
  pid_t next_pid_ = 100;
  std::set<pid_t> alive_;
};

// What a configuration server's manager logs when its announcement fails and when the shutdown
// state is not accomplished in time (no application-state manager runs here to accomplish it).
TEST(ManagerTest, AnnouncementAndShutdownStateFailuresAreLoggedWithTheirTexts) {
  REQUIRE_REDIS();
  try {
    zeroconf::AvahiResponder probe(zeroconf::ResponderScope{});
    GTEST_SKIP() << "avahi-daemon runs here: the announcement does not fail";
  } catch (const std::exception&) {
  }
  config::testing::ScopedServerRole role("configserver");
  const std::string prefix = redis::testing::use_test_server();
  // The supervision sets logging up again, which replaces the root logger's handlers: capture at
  // the manager's logger, and log locally.
  config::config().set("log_mode", "local");
  kelm::testing::LogCapture capture("vozarerid.manager");
  WorkerManagerTimes times;
  times.startup_window = 0.2;
  times.check_interval = 0.05;
  times.stop_poll = 0.01;
  Manager manager(std::make_unique<LivingProcesses>(), config::config(), redis::testing::test_access(), times);
  // Only the announcement of the start and end steps.
  std::erase_if(manager.start_steps(), [](const LoopStep& step) { return step.name != "zeroconf"; });
  std::erase_if(manager.end_steps(), [](const LoopStep& step) { return step.name != "zeroconf"; });

  std::thread runner([&manager] { manager.run(); });
  const auto logged = [&capture](int level, const std::string& start) {
    for (const auto& record : capture.records()) {
      if (record.levelno == level && record.message.starts_with(start)) return true;
    }
    return false;
  };
  EXPECT_TRUE(kelm::testing::eventually(
      [&] { return logged(kelm::logging::ERROR, "Failed to register KELM service via zeroconf: "); }, 20s));
  manager.stop();
  runner.join();

  struct Expected {
    int level;
    std::string start;
  };
  const std::vector<Expected> texts = {
      {kelm::logging::ERROR, "Failed to register KELM service via zeroconf: Failed to connect to avahi-daemon"},
      {kelm::logging::ERROR, "Timeout while setting app state to shutdown: Timed out after 10."},
      {kelm::logging::NOTICE, "Manager stopping force=False"},
  };
  for (const auto& text : texts) EXPECT_TRUE(logged(text.level, text.start)) << text.start;
  // The announcement's failure carries its error.
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("Failed to register KELM service via zeroconf: ")) {
      EXPECT_NE(record.exc_text.find("Failed to connect to avahi-daemon"), std::string::npos) << record.exc_text;
    }
  }
  redis::testing::delete_test_keys(prefix);
}

}  // namespace
}  // namespace vozarerid::manager
