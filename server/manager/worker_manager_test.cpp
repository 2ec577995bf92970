#include "server/manager/worker_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/logging/levels.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"

namespace vozarerid::manager {
namespace {

using worker::Worker;
using worker::WorkerState;

// Stand-in processes: a start gives a new pid; tests decide which are alive and how large.
class FakeProcesses : public WorkerProcesses {
 public:
  void start(Worker& worker) override {
    worker.pid = next_pid++;
    alive_pids.insert(worker.pid);
    events.push_back("start " + worker.id());
  }
  bool alive(const Worker& worker) override { return worker.pid != died.load() && alive_pids.contains(worker.pid); }
  std::optional<std::uint64_t> resident_memory(const Worker& worker) override {
    auto it = memory.find(worker.pid);
    return it == memory.end() ? std::nullopt : std::optional(it->second);
  }
  void send_signal(const Worker& worker, int signal_number) override {
    events.push_back((signal_number == SIGHUP ? "HUP " : signal_number == SIGTERM ? "TERM " : "KILL ") + worker.id());
    // A worker ends at its first SIGTERM unless told to hang.
    if (signal_number == SIGKILL || (signal_number == SIGTERM && !hanging.contains(worker.pid))) alive_pids.erase(worker.pid);
  }

  void delete_record(const Worker& worker) override { events.push_back("delete " + worker.id()); }

  pid_t next_pid = 100;
  // Set from another thread: that process has ended.
  std::atomic<pid_t> died{0};
  std::set<pid_t> alive_pids;
  std::set<pid_t> hanging;
  std::map<pid_t, std::uint64_t> memory;
  std::vector<std::string> events;
};

class WorkerManagerTest : public ::testing::Test {
 protected:
  WorkerManagerTest() {
    times_.startup_window = 0.2;
    times_.check_interval = 0.05;
    times_.restart_gap = 0.0;
    times_.stop_poll = 0.01;
    times_.force_signal_gap = 0.0;
    // The checks below pass their own times; starts happen at 0.
    times_.now = [] { return 0.0; };
    rebuild();
    settings_.node_name = "node1";
  }

  // A new manager with the times of `times_`.
  void rebuild(WorkerManagerHooks hooks = {}) {
    auto fake = std::make_unique<FakeProcesses>();
    processes_ = fake.get();
    manager_ = std::make_unique<WorkerManager>(std::move(fake), [this] { return settings_; }, times_, std::move(hooks));
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> result;
    for (const auto& w : manager_->get_workers()) result.push_back(w->id());
    return result;
  }

  WorkerManagerTimes times_;
  WorkerManagerSettings settings_;
  FakeProcesses* processes_;
  std::unique_ptr<WorkerManager> manager_;
};

TEST_F(WorkerManagerTest, WorkerCountFollowsTheOption) {
  settings_.workers = 2;
  manager_->adjust_worker_count();
  EXPECT_EQ(ids(), (std::vector<std::string>{"node1:1", "node1:2"}));

  settings_.workers = 3;
  processes_->events.clear();
  manager_->reload();
  EXPECT_EQ(processes_->events, (std::vector<std::string>{"HUP node1:1", "HUP node1:2", "start node1:3"}));

  settings_.workers = 1;
  processes_->events.clear();
  manager_->reload();
  // The last inserted worker is stopped first, each with waiting.
  EXPECT_EQ(processes_->events, (std::vector<std::string>{"HUP node1:1", "HUP node1:2", "HUP node1:3", "TERM node1:3",
                                                          "TERM node1:2"}));
  EXPECT_EQ(ids(), std::vector<std::string>{"node1:1"});

  settings_.workers = 2;
  manager_->adjust_worker_count();
  EXPECT_EQ(ids(), (std::vector<std::string>{"node1:1", "node1:2"}));
}

TEST_F(WorkerManagerTest, VanishedWorkerIsRestartedWithItsNumber) {
  settings_.workers = 2;
  manager_->adjust_worker_count();
  manager_->check_workers(0);
  auto second = manager_->get_workers()[1];
  processes_->alive_pids.erase(second->pid);
  const auto restart = manager_->check_workers(10);
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0], second);
  EXPECT_EQ(second->worker_state, WorkerState::vanished);
  EXPECT_EQ(processes_->events.back(), "delete node1:2");
  manager_->restart_worker(second);
  EXPECT_EQ(second->id(), "node1:2");
  EXPECT_EQ(second->worker_state, WorkerState::starting);
  EXPECT_TRUE(processes_->alive(*second));
  EXPECT_EQ(ids(), (std::vector<std::string>{"node1:1", "node1:2"}));

  // Dead again before the supervision saw it running: a failed start, found gone all the same
  // and restarted after the first restart delay.
  processes_->alive_pids.erase(second->pid);
  EXPECT_TRUE(manager_->check_workers(20).empty());
  EXPECT_EQ(second->worker_state, WorkerState::vanished);
  EXPECT_EQ(manager_->check_workers(20 + times_.restart_delay), std::vector<std::shared_ptr<Worker>>{second});
}

// A worker whose processes keep dying right after their start: each restart waits longer than
// the one before, up to the cap, and the manager never gives up on it.
TEST_F(WorkerManagerTest, FailedStartsAreRetriedWithAGrowingCappedDelay) {
  double clock = 1000;
  times_.now = [&clock] { return clock; };
  times_.startup_window = 15;
  times_.check_interval = 10;
  times_.restart_delay = 2;
  times_.restart_delay_max = 8;
  rebuild();
  settings_.workers = 1;
  manager_->adjust_worker_count();
  auto worker = manager_->get_workers()[0];

  struct Round {
    double found_after;  // seconds after the start when the supervision finds it gone
    double delay;        // the restart delay that follows
  };
  // Died at once four times, then after it had run past the start-up window.
  for (const Round& round : {Round{1, 2}, Round{3, 4}, Round{0.5, 8}, Round{9, 8}, Round{40, 0}}) {
    processes_->alive_pids.erase(worker->pid);
    clock += round.found_after;
    if (round.delay > 0) {
      EXPECT_TRUE(manager_->check_workers(clock).empty()) << round.found_after;
      EXPECT_NEAR(manager_->next_check_in(clock), round.delay, 1e-6);
      clock += round.delay - 0.5;
      EXPECT_TRUE(manager_->check_workers(clock).empty());
      clock += 0.5;
    }
    ASSERT_EQ(manager_->check_workers(clock).size(), 1u) << round.found_after;
    EXPECT_EQ(worker->worker_state, WorkerState::vanished);
    manager_->restart_worker(worker);
    EXPECT_EQ(worker->worker_state, WorkerState::starting);
    if (round.found_after == 40) break;
    // Seen alive once inside the window: still a failed start when it dies.
    clock += 0.1;
    manager_->check_workers(clock);
    EXPECT_EQ(worker->worker_state, WorkerState::running);
  }
  EXPECT_NEAR(manager_->next_check_in(clock), 10, 1e-6);
  EXPECT_EQ(manager_->get_workers().size(), 1u);
}

// The record a new worker writes first carries the manager's state ("startup" without one); a
// restarted worker keeps the value it was created with.
TEST_F(WorkerManagerTest, NewWorkerRecordsTheManagersApplicationState) {
  settings_.workers = 1;
  manager_->adjust_worker_count();
  EXPECT_EQ(manager_->get_workers()[0]->app_state, "startup");

  std::string state = "maintenance";
  rebuild({.app_state_type = [&state] { return state; }});
  manager_->adjust_worker_count();
  auto worker = manager_->get_workers()[0];
  EXPECT_EQ(worker->app_state, "maintenance");
  state = "normal";
  manager_->restart_worker(worker);
  EXPECT_EQ(worker->app_state, "maintenance");
}

TEST_F(WorkerManagerTest, MemoryRuleRestartsAfterAnHourAboveTheLimit) {
  settings_.workers = 1;
  settings_.memory_limit = 500ULL * 1000000;
  manager_->adjust_worker_count();
  const pid_t pid = manager_->get_workers()[0]->pid;
  const double t0 = 1000;
  processes_->memory[pid] = 600ULL * 1000000;
  EXPECT_TRUE(manager_->check_workers(t0).empty());
  EXPECT_TRUE(manager_->check_workers(t0 + 3599).empty());
  // A dip below the limit starts the hour anew.
  processes_->memory[pid] = 400ULL * 1000000;
  EXPECT_TRUE(manager_->check_workers(t0 + 3599.5).empty());
  processes_->memory[pid] = 500ULL * 1000000;
  EXPECT_TRUE(manager_->check_workers(t0 + 3600).empty());
  EXPECT_TRUE(manager_->check_workers(t0 + 7199).empty());
  EXPECT_EQ(manager_->check_workers(t0 + 7200).size(), 1u);

  settings_.memory_limit = 0;
  processes_->memory[pid] = 10000ULL * 1000000;
  EXPECT_TRUE(manager_->check_workers(t0 + 100000).empty());
}

TEST_F(WorkerManagerTest, RestartAllMarksEveryWorker) {
  settings_.workers = 2;
  manager_->adjust_worker_count();
  manager_->restart_workers();
  EXPECT_EQ(manager_->check_workers(0).size(), 2u);
  EXPECT_TRUE(manager_->check_workers(1).empty());
}

TEST_F(WorkerManagerTest, StopSignalsEachWorkerOnceOrTwiceWhenForced) {
  settings_.workers = 2;
  manager_->adjust_worker_count();
  for (const auto& w : manager_->get_workers()) processes_->hanging.insert(w->pid);
  settings_.worker_stop_timeout = 0.05;
  manager_->stop(true);
  EXPECT_EQ(processes_->events, (std::vector<std::string>{"start node1:1", "start node1:2", "TERM node1:1", "TERM node1:1",
                                                          "TERM node1:2", "TERM node1:2", "KILL node1:1", "KILL node1:2"}));
  EXPECT_TRUE(manager_->get_workers().empty());
}

TEST_F(WorkerManagerTest, WorkerDyingInTheStartupWindowStopsAll) {
  settings_.workers = 2;
  std::thread killer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    processes_->died = 101;
  });
  manager_->run();
  killer.join();
  EXPECT_TRUE(manager_->get_workers().empty());
  EXPECT_TRUE(manager_->stop_event().is_set());
}

TEST_F(WorkerManagerTest, SupervisionEndsWhenStopped) {
  settings_.workers = 1;
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    manager_->stop();
  });
  manager_->run();
  stopper.join();
  EXPECT_TRUE(manager_->get_workers().empty());
}

// Processes whose starts fail on request (no process can be made), safe to drive from the test's
// thread while the supervision runs on another.
class FailingStarts : public WorkerProcesses {
 public:
  void start(Worker& worker) override {
    std::lock_guard lock(mutex);
    ++starts;
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("Failed to start server process");
    }
    worker.pid = next_pid++;
    alive_pid = worker.pid;
  }
  bool alive(const Worker& worker) override {
    std::lock_guard lock(mutex);
    return worker.pid == alive_pid;
  }
  std::optional<std::uint64_t> resident_memory(const Worker&) override { return std::nullopt; }
  void send_signal(const Worker& worker, int) override {
    std::lock_guard lock(mutex);
    if (worker.pid == alive_pid) alive_pid = 0;
  }
  void delete_record(const Worker&) override {}

  std::mutex mutex;
  int starts = 0;
  int failures_left = 0;
  pid_t next_pid = 100;
  pid_t alive_pid = 0;
};

// A worker whose new process cannot even be started: the supervision neither ends nor gives up;
// it says so at critical level after repeated failures and keeps trying until a start succeeds.
TEST(WorkerManagerSupervisionTest, StartFailuresAreRetriedUntilOneSucceeds) {
  auto owned = std::make_unique<FailingStarts>();
  FailingStarts& processes = *owned;
  WorkerManagerTimes times;
  times.startup_window = 0.2;
  times.check_interval = 0.05;
  times.restart_gap = 0.0;
  times.restart_delay = 0.01;
  times.stop_poll = 0.01;
  times.force_signal_gap = 0.0;
  WorkerManagerSettings settings{.node_name = "node1", .workers = 1};
  WorkerManager manager(std::move(owned), [settings] { return settings; }, times);
  kelm::testing::LogCapture log("vozarerid.manager");
  std::thread supervision([&manager] { manager.run(); });
  ASSERT_TRUE(kelm::testing::eventually(
      [&] { return log.contains(kelm::logging::INFO, "Startup completed, all workers running"); }));
  {
    std::lock_guard lock(processes.mutex);
    processes.failures_left = 4;
    processes.alive_pid = 0;
  }
  const bool restarted = kelm::testing::eventually([&] {
    std::lock_guard lock(processes.mutex);
    return processes.starts == 6 && processes.alive_pid != 0;
  });
  manager.stop();
  supervision.join();
  EXPECT_TRUE(restarted);
  bool critical = false;
  for (const auto& record : log.records()) {
    critical = critical || (record.levelno == kelm::logging::CRITICAL &&
                            record.message == "Worker(id='node1:1' pid=100) failed to start 3 times in a row, restarting it "
                                              "in 0 seconds");
  }
  EXPECT_TRUE(critical);
  EXPECT_TRUE(log.contains(kelm::logging::ERROR,
                           "Failed to restart Worker(id='node1:1' pid=100): Failed to start server process"));
}

TEST(ResidentMemoryTest, ReadFromStatm) {
  auto dir = kelm::utils::make_temp_dir(std::filesystem::temp_directory_path());
  std::filesystem::create_directories(dir.path() / "proc/42");
  std::ofstream(dir.path() / "proc/42/statm") << "1000 250 30 1 0 100 0\n";
  kelm::utils::set_fixed_path_root(dir.path().string());
  EXPECT_EQ(read_resident_memory(42), 250ULL * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(read_resident_memory(43), std::nullopt);
  kelm::utils::set_fixed_path_root("/");
}

}  // namespace
}  // namespace vozarerid::manager
