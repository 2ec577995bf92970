/*
 * Tests the parsing of kernel parameters and the functions that read files or run programs. Files
 * come from a temporary system root and programs from a temporary PATH directory, so the results
 * don't depend on the machine and the real clock is never set.
 */
#include "common/system/host_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/system/errors.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::system {
namespace {

using testing::ScopedEnv;
using testing::ScopedSystemRoot;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

TEST(KernelParams, Parse) {
  using Params = std::map<std::string, std::string>;
  // The cases cover a bare word, a repeated key in another case, a value that itself holds "=", an
  // empty value and an empty line.
  const std::pair<std::string, Params> cases[] = {
      {"quiet root=/dev/sda1 Lang=de", {{"quiet", ""}, {"root", "/dev/sda1"}, {"lang", "de"}}},
      {"  a=1 A=2\n", {{"a", "2"}}},
      {"opt=x=y empty= ", {{"opt", "x=y"}, {"empty", ""}}},
      {"", {}},
  };
  for (const auto& [line, params] : cases) EXPECT_EQ(parse_kernel_params(line), params) << line;
}

TEST(KernelParams, ReadFromProc) {
  TempDir dir;
  write_file(dir / "proc/cmdline", "BOOT_IMAGE=/vmlinuz ro quiet\n");
  ScopedSystemRoot root(dir.path());
  auto params = get_kernel_params();
  // The key is written BOOT_IMAGE in the file, so this also shows the lower-casing.
  EXPECT_EQ(params.at("boot_image"), "/vmlinuz");
  EXPECT_EQ(params.at("ro"), "");
  EXPECT_EQ(params.size(), 3u);
}

// A fake root and a directory of stub programs that is the whole PATH.
class HostFactsTest : public ::testing::Test {
 protected:
  HostFactsTest() : root_(root_dir_.path()), path_("PATH", bin_.path()) {}

  // The directories are declared before the scoped settings because members are built in this
  // order: root_ and path_ need their paths. On destruction the settings go first, while the
  // directories still exist.
  TempDir root_dir_;
  TempDir bin_;
  ScopedSystemRoot root_;
  ScopedEnv path_;
};

TEST_F(HostFactsTest, SystemUuidFromTheFirmwareFile) {
  write_file(root_dir_ / "sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8058-B4C04F4A4E32\n");
  // Would give "wrong" if the program were asked although the file exists.
  write_program(bin_ / "dmidecode", "echo wrong");
  EXPECT_EQ(get_system_uuid(), "4c4c4544-0042-3510-8058-b4c04f4a4e32");
}

TEST_F(HostFactsTest, SystemUuidFromDmidecode) {
  // The stub answers only when called with exactly these arguments; otherwise its test fails and
  // it exits with an error. The spaces around the answer check the trimming.
  write_program(bin_ / "dmidecode", "[ \"$1 $2\" = '-s system-uuid' ] && echo ' ABCDEF01-0000-0000-0000-000000000001 '");
  EXPECT_EQ(get_system_uuid(), "abcdef01-0000-0000-0000-000000000001");
}

TEST_F(HostFactsTest, SystemUuidFailures) {
  struct Case {
    std::optional<std::string> dmidecode;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "Command 'dmidecode' not found"},
      {"exit 0", "Failed to get system uuid from dmidecode"},
      {"echo 'no access' >&2; exit 1", "Command failed: 1 - no access\n"},
  };
  for (const auto& c : cases) {
    // Drops the stub of the case before; in the first case there is none and the failed removal
    // doesn't matter.
    std::remove((bin_ / "dmidecode").c_str());
    if (c.dmidecode) write_program(bin_ / "dmidecode", *c.dmidecode);
    try {
      get_system_uuid();
      ADD_FAILURE() << "no error";
    } catch (const SystemError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(HostFactsTest, SetSystemDatetimeRunsDate) {
  auto args_file = bin_ / "args";
  // Writes each argument in brackets on its own line, which proves that the date and time, with
  // the space between them, arrive as one argument.
  write_program(bin_ / "date", "for a in \"$@\"; do echo \"[$a]\"; done > '" + args_file + "'");
  set_system_datetime(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} +
                      std::chrono::minutes{5} + std::chrono::seconds{9});
  EXPECT_EQ(testing::read_file(args_file), "[--utc]\n[--set]\n[2024-02-29 23:05:09]\n");
}

TEST_F(HostFactsTest, SetSystemDatetimeFailure) {
  // The line on standard output must not appear in the message, which quotes standard error alone.
  write_program(bin_ / "date", "echo ignored; echo 'date: cannot set date: Operation not permitted' >&2; exit 1");
  try {
    set_system_datetime(std::chrono::sys_seconds{});
    ADD_FAILURE() << "no error";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to set system time as uid " + std::to_string(::geteuid()) +
                                             ": 1 - date: cannot set date: Operation not permitted\n");
  }
}

}  // namespace
}  // namespace kelm::system
