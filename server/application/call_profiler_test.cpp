/*
 * Drives the process-wide call profiler through real scopes and checks the resulting call tree,
 * the costs per function and the emitted Callgrind file. A RequestScope supplies the request id,
 * the ProfileScope objects opened inside it form the tree, and take() or emit_profile() asks for
 * the result by id after those scopes have closed. The profiler is a singleton, so the fixture
 * starts it before each test and stops it afterwards. The expected counts follow from the shape of
 * leaf() and branch(), which serve as the measured work.
 */
#include "server/application/call_profiler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.hpp"

namespace vozarerid::application {
namespace {

using ::testing::HasSubstr;

class CallProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override { CallProfiler::instance().start(); }
  void TearDown() override { CallProfiler::instance().stop(); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  kelm::testing::TempDir dir_;
};

void leaf() {
  // The sleep lasts at least 1 ms, which gives each call a known minimum time for the cost checks.
  const ProfileScope scope("leaf");
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void branch() {
  const ProfileScope scope("branch");
  leaf();
  leaf();
}

TEST_F(CallProfilerTest, ScopesOfARequestBecomeItsCallTree) {
  {
    // Locals are destroyed in reverse order, so the root scope closes before the request does, and
    // both are closed before the profile is taken.
    const RequestScope request(7, "192.0.2.1");
    const ProfileScope root("GET /rpc");
    branch();
    leaf();
  }
  const auto profile = CallProfiler::instance().take(7);
  ASSERT_TRUE(profile);
  // The profile's own root node only holds the tree; the outermost scope is its single callee.
  ASSERT_EQ(profile->root.callees.size(), 1u);
  const CallNode& root = *profile->root.callees[0];
  EXPECT_EQ(root.function, "GET /rpc");
  EXPECT_EQ(root.module, "server/application/call_profiler_test.cpp");
  ASSERT_EQ(root.callees.size(), 2u);
  EXPECT_EQ(root.callees[0]->function, "branch");
  // Repeated calls from one caller share a node, so the two leaves under branch give calls == 2,
  // while the leaf called from the root scope has its own node.
  EXPECT_EQ(root.callees[0]->callees.at(0)->calls, 2u);
  EXPECT_EQ(root.callees[1]->function, "leaf");
  EXPECT_EQ(root.callees[1]->calls, 1u);

  // Summed per function over its places, the smallest total first; own time leaves out callees.
  const auto costs = function_costs(*profile);
  // The tree has four nodes, but leaf occurs in two of them, which leaves three functions.
  ASSERT_EQ(costs.size(), 3u);
  EXPECT_TRUE(std::is_sorted(costs.begin(), costs.end(),
                             [](const auto& a, const auto& b) { return a.total_seconds < b.total_seconds; }));
  EXPECT_EQ(costs.back().function, "GET /rpc");
  // The name must occur in costs, since the search result is dereferenced directly.
  const auto cost = [&](std::string_view function) {
    return *std::find_if(costs.begin(), costs.end(), [&](const auto& c) { return c.function == function; });
  };
  EXPECT_EQ(cost("leaf").calls, 3u);
  EXPECT_EQ(cost("leaf").own_seconds, cost("leaf").total_seconds);
  // The two leaves below it sleep 1 ms each.
  EXPECT_LE(cost("branch").own_seconds + 0.002, cost("branch").total_seconds + 1e-6);
  // The first take() removed the profile, so a second one for the same id finds nothing.
  EXPECT_FALSE(CallProfiler::instance().take(7));
}

TEST_F(CallProfilerTest, NothingIsMeasuredOutsideARequestOrWhileOff) {
  leaf();
  {
    // Id 0 gives no profile although the profiler is running here.
    const RequestScope request(0, std::nullopt);
    leaf();
  }
  CallProfiler::instance().stop();
  {
    const RequestScope request(8, std::nullopt);
    leaf();
  }
  // Starting again does not bring back the scopes of request 8, which ran while the profiler was
  // off.
  CallProfiler::instance().start();
  EXPECT_FALSE(CallProfiler::instance().take(0));
  EXPECT_FALSE(CallProfiler::instance().take(8));
  EXPECT_FALSE(emit_profile(8, "8 - - GET /", kCallProfilerName, dir_.path()));
  EXPECT_FALSE(emit_profile(-1, "-1 - - GET /", kCallProfilerName, dir_.path()));
}

TEST_F(CallProfilerTest, WorkOnAnotherThreadJoinsTheTreeOfItsRequest) {
  {
    const RequestScope request(9, std::nullopt);
    const ProfileScope root("POST /rpc");
    const ProfileFramePtr frame = contextvar_profile_frame.get();
    // A new thread begins without context values, so it sets the request id and then the parent's
    // frame; without that frame leaf would have no open scope to hang under. The join comes before
    // root closes, so leaf ends within its parent.
    std::thread([frame] {
      const RequestScope request(9, std::nullopt);
      contextvar_profile_frame.set(frame);
      leaf();
    }).join();
  }
  const auto profile = CallProfiler::instance().take(9);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->root.callees.at(0)->callees.at(0)->function, "leaf");
}

// The file is a Callgrind profile that callgrind_annotate reads, private to the process's user;
// an entry planted under its name is replaced, not followed.
TEST_F(CallProfilerTest, TheEmittedFileIsACallgrindProfile) {
  const std::filesystem::path target = dir_.path() / "target";
  std::ofstream(target) << "untouched";
  // The link bears the very name the file is expected to get, so writing through it would change
  // the target's text.
  std::filesystem::create_symlink(target, dir_.path() / "callgrind.out.vozarerid-call-profiler-11");
  {
    const RequestScope request(11, "192.0.2.1");
    const ProfileScope root("GET /rpc");
    branch();
  }
  const auto file = emit_profile(11, "11 - 192.0.2.1 - GET /rpc", kCallProfilerName, dir_.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir_.path() / "callgrind.out.vozarerid-call-profiler-11");
  EXPECT_FALSE(std::filesystem::is_symlink(*file));
  EXPECT_EQ(read(target), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(*file);
  EXPECT_THAT(text, ::testing::StartsWith("# callgrind format\nversion: 1\n"));
  EXPECT_THAT(text, HasSubstr("\nevents: Microseconds\n"));
  EXPECT_THAT(text, HasSubstr("\nfn=branch\n"));
  // The leading and trailing newlines make this match whole lines.
  EXPECT_THAT(text, HasSubstr("\ncfn=leaf\ncalls=2 0\n"));

  // Skipping returns from the test here, after the checks that need no external tool have run.
  if (std::system("command -v callgrind_annotate > /dev/null") != 0) GTEST_SKIP() << "callgrind_annotate is missing";
  const std::filesystem::path report = dir_.path() / "report";
  // Error output goes into the report too, so a failure prints what the tool said.
  ASSERT_EQ(std::system(("callgrind_annotate --inclusive=yes " + file->string() + " > " + report.string() + " 2>&1").c_str()), 0)
      << read(report);
  EXPECT_THAT(read(report), HasSubstr("Microseconds"));
  EXPECT_THAT(read(report), HasSubstr("server/application/call_profiler_test.cpp:branch"));
  EXPECT_THAT(read(report), HasSubstr("server/application/call_profiler_test.cpp:GET /rpc"));
}

}  // namespace
}  // namespace vozarerid::application
