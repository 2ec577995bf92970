/*
 * Checks the owner lookup against made-up stat and status files, written below a temporary
 * directory that is handed over as the system root.
 */
#include "common/system/process_table.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

using testing::ScopedSystemRoot;
using testing::TempDir;
using testing::write_file;

class ProcessOwnerTest : public ::testing::Test {
 protected:
  ProcessOwnerTest() : root_(dir_.path().string()) {}
  void process(pid_t pid, const std::string& status) {
    auto base = dir_ / ("proc/" + std::to_string(pid));
    write_file(base / "stat", std::to_string(pid) + " (sh) S 1 1 1 0");
    if (!status.empty()) write_file(base / "status", status);
  }

  // `root_` is built from the path of `dir_`, so this order of the two members must stay.
  TempDir dir_;
  ScopedSystemRoot root_;
};

TEST_F(ProcessOwnerTest, OwnerIsTheUserOfTheRealUserId) {
  const uid_t own = ::getuid();
  const std::string own_name = ::getpwuid(own)->pw_name;
  // Real, effective, saved and file-system ids: only the first one counts.
  process(10, "Name:\tsh\nUid:\t" + std::to_string(own) + "\t0\t0\t0\n");
  process(11, "Name:\tsh\nUid:\t0\t" + std::to_string(own) + "\t0\t0\n");
  // This id fits an unsigned 32-bit `uid_t` but would overflow a signed one.
  process(12, "Name:\tsh\nUid:\t4000000000\t0\t0\t0\n");
  process(13, "Name:\tsh\n");
  // An empty text writes no status file at all, unlike pid 13, whose file lacks the "Uid:" line.
  process(14, "");
  auto table = list_processes();
  // The table ascends by pid, so index 0 is pid 10 and index 4 is pid 14.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].user, own_name);
  EXPECT_EQ(table[1].user, ::getpwuid(0)->pw_name);
  EXPECT_EQ(table[2].user, "4000000000");  // no such user
  EXPECT_EQ(table[3].user, "");
  EXPECT_EQ(table[4].user, "");
}

}  // namespace
}  // namespace kelm::system
