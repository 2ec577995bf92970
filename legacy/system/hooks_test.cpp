/*
 * Checks the calling protocol of the system hooks by running layer operations with recording hooks
 * and comparing the recorded calls one by one. The recorders of a test append to the fixture's one
 * log, so it shows the order across hooks as well as within one. A table of cases sets up two
 * hooks each time, runs one operation and turns its result or error into text; a further test
 * registers a hook from inside another. The programs shutdown and sleep are stubs, and since a
 * detached child runs them, the tests wait for their calls to appear.
 */
#include "legacy/system/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/eventually.hpp"
#include "common/testing/stub_system.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using ::testing::ElementsAre;

// A hook that writes each call into a shared log and may change what passes through it.
class Recorder : public SystemHook {
 public:
  // Keeps a reference to the caller's log, which must outlive the recorder.
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  std::int64_t add_to_wait = 0;
  std::uint64_t size_factor = 1;
  bool fail_in_pre = false;
  std::function<void()> on_pre;

  std::int64_t pre_reboot(std::int64_t wait) override {
    // Recorded before the callback and the veto, so a call that throws still shows in the log.
    record(fmt::format("pre_reboot({})", wait));
    if (on_pre) on_pre();
    if (fail_in_pre) throw exceptions::ValueError("vetoed by " + name_);
    return wait + add_to_wait;
  }
  void post_reboot(std::int64_t wait) override { record(fmt::format("post_reboot({})", wait)); }
  void error_reboot(std::int64_t wait, const std::exception& failure) override {
    record(fmt::format("error_reboot({}, {})", wait, failure.what()));
  }
  std::string pre_getSize(std::string path) override {
    // Logs the last path component only, since the temporary directory in front of it is not known
    // to the expected lists; without a slash, rfind + 1 wraps to 0 and keeps the whole text.
    record(fmt::format("pre_getSize({})", path.substr(path.rfind('/') + 1)));
    return path;
  }
  std::uint64_t post_getSize(const std::string& path, std::uint64_t result) override {
    record(fmt::format("post_getSize({}, {})", path.substr(path.rfind('/') + 1), result));
    return result * size_factor;
  }
  std::string pre_getDirectorySize(std::string path) override {
    record("pre_getDirectorySize");
    return path;
  }
  void error_getDirectorySize(const std::string&, std::uint64_t partial, const std::exception&) override {
    record(fmt::format("error_getDirectorySize({})", partial));
  }

 private:
  void record(const std::string& call) { log_.push_back(name_ + "." + call); }

  std::string name_;
  std::vector<std::string>& log_;
};

// Registers hooks for one test and removes them at its end.
class HookTest : public ::testing::Test {
 protected:
  // The hook list outlives the test, so a hook left behind would go on writing into a destroyed
  // log_ during later tests. Hooks that a test has removed itself do no harm here, as removing an
  // unknown one does nothing.
  ~HookTest() override {
    for (const auto& hook : registered_) removeSystemHook(hook.get());
  }
  std::shared_ptr<Recorder> hook(const std::string& name) {
    auto recorder = std::make_shared<Recorder>(name, log_);
    registered_.push_back(recorder);
    addSystemHook(recorder);
    return recorder;
  }

  System layer_ = select_system("linux");
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<Recorder>> registered_;
};

TEST_F(HookTest, AddingTwiceKeepsOneEntryAndRemovingAStrangerChangesNothing) {
  auto a = hook("A");
  addSystemHook(a);
  // Never added, so the removal must find no match although the object has the same type and
  // shares the log.
  Recorder stranger("S", log_);
  removeSystemHook(&stranger);
  ASSERT_EQ(hooks().size(), 1u);
  EXPECT_EQ(hooks()[0], a);
  removeSystemHook(a.get());
  EXPECT_TRUE(hooks().empty());
}

// Each case runs one hooked operation with hooks A and B registered in this order.
struct ProtocolCase {
  const char* name;
  std::function<void(Recorder& a, Recorder& b)> configure;
  std::function<std::string(const System& layer, const std::string& tree)> run;  // the result or the error
  std::string expected;
  std::vector<std::string> calls;
};

TEST_F(HookTest, CallingProtocol) {
  kelm::testing::StubSystem stubs({"shutdown", "sleep"}, {"shutdown", "sleep"});
  TempDir dir;
  write_file(dir / "tree/file", std::string(10, 'x'));
  // In the size case getSize runs the hooks for the file and again for the tree around it. The
  // file's 10 bytes become 20 by A's factor, the tree starts from that 20, and A doubles it to 40.
  const ProtocolCase cases[] = {
      {"pre hooks replace the arguments in turn",
       [](Recorder& a, Recorder& b) { a.add_to_wait = b.add_to_wait = 5; },
       [&stubs](const System& layer, const std::string&) {
         // A turns 10 into 15 and B turns that into 20, which is the wait the stubbed sleep must
         // get.
         layer.reboot(10);
         // The detached child runs the stubs with the final wait.
         EXPECT_TRUE(kelm::testing::eventually([&] { return stubs.calls().size() == 2; }));
         return fmt::format("{}", fmt::join(stubs.calls(), " | "));
       },
       "sleep [20] | shutdown [-r] [now]",
       {"A.pre_reboot(10)", "B.pre_reboot(15)", "A.post_reboot(20)", "B.post_reboot(20)"}},
      {"post hooks replace the result at every level",
       [](Recorder& a, Recorder&) { a.size_factor = 2; },
       [](const System& layer, const std::string& tree) { return std::to_string(layer.getSize(tree)); },
       "40",
       {"A.pre_getSize(tree)", "B.pre_getSize(tree)", "A.pre_getSize(file)", "B.pre_getSize(file)",
        "A.post_getSize(file, 10)", "B.post_getSize(file, 20)", "A.post_getSize(tree, 20)",
        "B.post_getSize(tree, 40)"}},
      {"a failure reaches every error hook, then the caller unchanged", [](Recorder&, Recorder&) {},
       [](const System& layer, const std::string& tree) {
         try {
           layer.getDirectorySize(tree + "/missing");
         } catch (const std::filesystem::filesystem_error& error) {
           // The code is compared and not the message, which may carry the temporary path.
           return std::string(error.code() == std::errc::no_such_file_or_directory ? "ENOENT" : error.what());
         }
         return std::string("no failure");
       },
       "ENOENT",
       {"A.pre_getDirectorySize", "B.pre_getDirectorySize", "A.error_getDirectorySize(0)",
        "B.error_getDirectorySize(0)"}},
      {"a missing program fails the operation after the error hooks", [](Recorder&, Recorder&) {},
       [](const System& layer, const std::string&) {
         // Never the machine's own shutdown: a layer whose `which` finds none.
         Operations table = layer.operations();
         table.which = [](const System&, const std::string& cmd, const std::optional<Environment>&) -> std::string {
           throw util::CommandNotFoundException("Command '" + cmd + "' not found in PATH");
         };
         // Takes over the hooks of the given layer, so A and B see this reboot too.
         const System without(layer.name(), table, layer.hooks());
         try {
           without.reboot(0);
         } catch (const util::CommandNotFoundException& error) {
           return std::string(error.what());
         }
         return std::string("no failure");
       },
       "Command 'shutdown' not found in PATH",
       {"A.pre_reboot(0)", "B.pre_reboot(0)", "A.error_reboot(0, Command 'shutdown' not found in PATH)",
        "B.error_reboot(0, Command 'shutdown' not found in PATH)"}},
      {"a failing pre hook ends the operation without error hooks",
       [](Recorder& a, Recorder&) { a.fail_in_pre = true; },
       [](const System& layer, const std::string&) {
         try {
           layer.reboot(10);
         } catch (const exceptions::ValueError& error) {
           return std::string(error.what());
         }
         return std::string("no failure");
       },
       "vetoed by A",
       {"A.pre_reboot(10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = hook("A");
    auto b = hook("B");
    c.configure(*a, *b);
    EXPECT_EQ(c.run(layer_, dir / "tree"), c.expected);
    EXPECT_EQ(log_, c.calls);
    // Taken off here and not only in the destructor, or the next case would run with this pair as
    // well as its own.
    removeSystemHook(a.get());
    removeSystemHook(b.get());
    log_.clear();
  }
}

TEST_F(HookTest, ChangesMadeByAHookHoldFromTheNextHookPoint) {
  kelm::testing::StubSystem stubs({"shutdown", "sleep"}, {"shutdown", "sleep"});
  auto a = hook("A");
  std::shared_ptr<Recorder> late;
  a->on_pre = [&] {
    // Registered during A's pre hook: not called at this pre point, but at the post point.
    late = std::make_shared<Recorder>("L", log_);
    // Kept by the fixture as well, so that the destructor takes it off the list.
    registered_.push_back(late);
    addSystemHook(late);
    a->on_pre = nullptr;
  };
  layer_.reboot(0);
  // L misses the pre point because the list walked there was copied before it joined, and gets the
  // post point from a fresh copy.
  EXPECT_THAT(log_, ElementsAre("A.pre_reboot(0)", "A.post_reboot(0)", "L.post_reboot(0)"));
  // The detached shutdown ran with the wait the hooks let through.
  ASSERT_TRUE(kelm::testing::eventually([&] { return !stubs.calls().empty(); }));
  // With a wait of 0 no sleep is started, so shutdown is the only call.
  EXPECT_THAT(stubs.calls(), ElementsAre("shutdown [-r] [now]"));
}

}  // namespace
}  // namespace kelm::legacy::system
