/*
 * Runs real child processes through the layer chosen for Linux and checks what execute, which,
 * get_subprocess_environment and terminateProcess give back. The normal mode of execute is covered
 * by a table, for which outcome turns lines and exceptions into one string, so that success and
 * failure compare alike. The time-out, handle and detached modes have tests of their own, since
 * they depend on timing or on the child's state. Files in temporary directories carry facts
 * between a child and the test.
 */
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/system/select/select.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace {

using kelm::testing::read_file;
using kelm::testing::ScopedEnv;
using kelm::testing::TempDir;
using kelm::testing::write_program;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// The output lines of a call, or "error: <message>" (with "not found: " for a missing program).
std::string outcome(const System& layer, const Command& cmd, const ExecuteOptions& options) {
  try {
    std::string joined;
    // The angle brackets make empty lines visible: "a", "b" and "" become "<a><b><>".
    for (const auto& line : layer.execute(cmd, options).lines) joined += "<" + line + ">";
    return joined;
  } catch (const util::CommandNotFoundException& error) {
    return std::string("not found: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

// Starts from the default options, so a table row can name just the fields it changes.
ExecuteOptions with(std::function<void(ExecuteOptions&)> set) {
  ExecuteOptions options;
  set(options);
  return options;
}

ExecuteOptions argument_vector() {
  return with([](ExecuteOptions& o) { o.shell = false; });
}

TEST(Execute, OutputsExitCodesAndStreams) {
  struct Case {
    const char* name;
    Command cmd;
    ExecuteOptions options;
    std::string expected;
  };
  // Text commands go to /bin/sh, while vectors with argument_vector() start the program directly.
  // "kill -9 $$" makes the shell kill itself, which shows the negated signal number. The message
  // expected for a program missing in the shell is worded as dash does it, so that row depends on
  // which shell /bin/sh is.
  const Case cases[] = {
      {"lines, the last one empty after a final line end", "printf 'a\\nb\\n'", {}, "<a><b><>"},
      {"carriage returns stay part of the line", "printf 'a\\r\\nb'", {}, "<a\r><b>"},
      {"no output, no lines", std::vector<std::string>{"true"}, argument_vector(), ""},
      {"an exit code that is not accepted", std::vector<std::string>{"false"}, argument_vector(),
       "error: Command '['false']' failed (1):\n"},
      {"the output in the failure", "echo out; exit 3", {}, "error: Command 'echo out; exit 3' failed (3):\nout\n"},
      {"an exit code in the list", "exit 1", with([](auto& o) { o.ignoreExitCode = types::List{types::Value(1)}; }), ""},
      {"every exit code", "exit 7", with([](auto& o) { o.ignoreExitCode = true; }), ""},
      {"a single number is no list", "exit 1", with([](auto& o) { o.ignoreExitCode = 1; }),
       "error: Command 'exit 1' failed (1):\n"},
      {"a signal gives its negated number", "kill -9 $$", {}, "error: Command 'kill -9 $$' failed (-9):\n"},
      {"error output joins the lines", "echo out; echo err >&2", {}, "<out><err><>"},
      {"error output discarded", "echo out; echo err >&2; exit 2", with([](auto& o) { o.captureStderr = false; }),
       "error: Command 'echo out; echo err >&2; exit 2' failed (2):\nout\n"},
      {"error output fails the call", "echo bad >&2", with([](auto& o) { o.exitOnStderr = true; }),
       "error: Command 'echo bad >&2' failed: bad\n"},
      {"standard input", std::vector<std::string>{"cat"},
       with([](auto& o) {
         o.shell = false;
         // The input has no final line end, so no empty third line follows.
         o.stdin_data = "one\ntwo";
       }),
       "<one><two>"},
      {"an encoding of the caller's", "printf 'caf\\351'", with([](auto& o) { o.encoding = "latin-1"; }),
       "<caf\xC3\xA9>"},
      {"undecodable bytes replaced", "printf 'caf\\351'", with([](auto& o) { o.encoding = "utf-8"; }),
       "<caf\xEF\xBF\xBD>"},
      {"variables added to the environment", "echo \"$KELM_ADDED\"",
       with([](auto& o) { o.env = {{"KELM_ADDED", "added value"}}; }), "<added value><>"},
      {"a missing program without a shell", std::vector<std::string>{"kelm-no-such-program"}, argument_vector(),
       "not found: Command 'kelm-no-such-program' not found in PATH"},
      {"a missing program in a shell", "kelm-no-such-program", {},
       "error: Command 'kelm-no-such-program' failed (127):\n/bin/sh: 1: kelm-no-such-program: not found\n"},
      {"a list with the shell: $0 and $1 after the command line",
       std::vector<std::string>{"echo \"$0-$1\"", "first", "second"}, {}, "<first-second><>"},
  };
  const System layer = select_system("linux");
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(layer, c.cmd, c.options), c.expected);
  }
}

TEST(Execute, ShellWithAListIsWarnedAbout) {
  kelm::testing::LogCapture log("kelm.general");
  const System layer = select_system("linux");
  // The single element is the shell's command line, so this runs "exit 0" and prints nothing.
  EXPECT_EQ(layer.execute(std::vector<std::string>{"exit 0"}).lines, Lines{});
  EXPECT_TRUE(log.contains(logging::WARNING, "Cmd as list should not be combined with shell=True"));
  EXPECT_TRUE(log.contains(logging::INFO, "Executing: ['exit 0']"));
}

TEST(Execute, TimeoutStopsTheChild) {
  TempDir dir;
  const System layer = select_system("linux");
  const auto started = std::chrono::steady_clock::now();
  // $0 is the path of the pid file, and exec lets sleep take over the shell's process, so the
  // number written is that of the child to be killed.
  const std::string result =
      outcome(layer, std::vector<std::string>{"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", dir / "pid"},
              with([](auto& o) {
                o.shell = false;
                o.timeout = 1;
              }));
  // Well below the 30 seconds of sleep, so a pass means the child was stopped and not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // "... timed out atfer <elapsed seconds> seconds", at least the limit.
  const std::string marker = "' timed out atfer ";
  ASSERT_THAT(result, HasSubstr(marker));
  EXPECT_THAT(result, ::testing::EndsWith(" seconds"));
  // stod stops at the first character that is not part of the number, here the blank before
  // "seconds".
  EXPECT_GE(std::stod(result.substr(result.find(marker) + marker.size())), 1.0);
  const pid_t pid = std::stoi(read_file(dir / "pid"));
  // Signal 0 only tests for existence. It would still succeed for a child that ended but was not
  // waited for, so this also shows that the child was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  // No limit: a command that takes a moment ends on its own.
  EXPECT_EQ(outcome(layer, "sleep 0.2; echo done", {}), "<done><>");
}

TEST(Execute, HandleModeGivesTheRunningChild) {
  const System layer = select_system("linux");
  // With capture, stderr shares the stdout pipe; without it the child inherits the test's own
  // stderr.
  for (bool capture : {true, false}) {
    ExecuteResult result = layer.execute(std::vector<std::string>{"sh", "-c", "echo out; echo err >&2"},
                                         with([&](auto& o) {
                                           o.shell = false;
                                           o.getHandle = true;
                                           o.captureStderr = capture;
                                         }));
    ASSERT_TRUE(result.handle);
    std::string output;
    char buffer[256];
    // Ends at 0, when no process holds the pipe's write end any more, or at a failure.
    for (ssize_t n; (n = ::read(result.handle->stdout_fd(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    EXPECT_EQ(output, capture ? "out\nerr\n" : "out\n");
    EXPECT_EQ(result.handle->wait(), 0);
  }
}

TEST(Execute, DetachedModeReturnsAtOnce) {
  TempDir dir;
  const System layer = select_system("linux");
  // Covers both ways of asking for the mode: waitForEnding false overrides nowait, which stays at
  // its default in that round.
  for (bool by_wait_for_ending : {false, true}) {
    const std::string done = dir / (by_wait_for_ending ? "second" : "first");
    ExecuteOptions options;
    if (by_wait_for_ending) options.waitForEnding = false;
    else options.nowait = true;
    // The command waits for a file the test makes only after the call has returned.
    const ExecuteResult result =
        layer.execute("while [ ! -e " + done + ".go ]; do sleep 0.05; done; echo done > " + done, options);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_FALSE(result.handle);
    kelm::testing::write_file(done + ".go", "");
    // Checked repeatedly, since the detached command finishes in its own time and there is no
    // handle to wait for.
    EXPECT_TRUE(kelm::testing::eventually([&] { return read_file(done) == "done\n"; }));
  }
  // Detached mode takes a command line only, so a list is refused before a process starts.
  EXPECT_THROW(layer.execute(std::vector<std::string>{"true"}, with([](auto& o) { o.nowait = true; })),
               exceptions::ValueError);
}

TEST(Which, FindsExecutablesAndRemembersOnlyWhatItFound) {
  TempDir dir;
  // The temporary directory comes first, so a kelm-tool made there is the one found.
  ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  const System layer = select_system("linux");
  const std::string missing = "Command 'kelm-tool' not found in PATH";
  // The second round, and the find after the program is written, show that a miss is not
  // remembered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      layer.which("kelm-tool");
      FAIL() << "found";
    } catch (const util::CommandNotFoundException& error) {
      EXPECT_EQ(std::string(error.what()), missing);
    }
  }
  // A file that is not executable does not count.
  kelm::testing::write_file(dir / "kelm-tool", "#!/bin/sh\n", 0644);
  EXPECT_THROW(layer.which("kelm-tool"), util::CommandNotFoundException);
  write_program(dir / "kelm-tool", "exit 0");
  EXPECT_EQ(layer.which("kelm-tool"), (dir / "kelm-tool").string());
  // Remembered after it is gone; a name with a directory is tested directly.
  std::filesystem::remove(dir / "kelm-tool");
  EXPECT_EQ(layer.which("kelm-tool"), (dir / "kelm-tool").string());
  EXPECT_THROW(layer.which(dir / "kelm-tool"), util::CommandNotFoundException);
  EXPECT_EQ(layer.which("/bin/sh"), "/bin/sh");
  // The environment argument is ignored, with a warning.
  kelm::testing::LogCapture log("kelm.general");
  // "/nowhere" is not where sh was found, so equal results mean that the given PATH was not used.
  EXPECT_EQ(layer.which("sh", Environment{{"PATH", "/nowhere"}}), layer.which("sh"));
  EXPECT_TRUE(log.contains(logging::WARNING, "Parameter env invalid"));
}

TEST(SubprocessEnvironment, AddsLocaleAndSystemProgramDirectories) {
  const System layer = select_system("linux");
  // /sbin is already present and keeps its place; the other two directories are appended.
  const Environment env = layer.get_subprocess_environment(Environment{{"PATH", "/bin:/sbin"}, {"A", "1"}}, true, true);
  EXPECT_EQ(env.at("PATH"), "/bin:/sbin:/usr/local/sbin:/usr/sbin");
  EXPECT_EQ(env.at("LC_ALL"), "C");
  EXPECT_EQ(env.at("A"), "1");
  // No PATH was given, so the three directories stand alone, in the order in which they are added.
  EXPECT_EQ(layer.get_subprocess_environment(Environment{{"B", "2"}}, false, true).at("PATH"),
            "/usr/local/sbin:/usr/sbin:/sbin");
  EXPECT_FALSE(layer.get_subprocess_environment(Environment{{"B", "2"}}).contains("LC_ALL"));
}

TEST(TerminateProcess, KillsByIdAndNeedsOne) {
  const System layer = select_system("linux");
  for (std::optional<std::int64_t> id : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
    try {
      layer.terminateProcess(id);
      FAIL() << "no failure";
    } catch (const exceptions::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Process id must be given");
    }
  }
  kelm::system::ProcessOptions options;
  options.args = {"sleep", "30"};
  kelm::system::Popen child(std::move(options));
  layer.terminateProcess(child.pid());
  // wait reports death by a signal as the negated number. It also reaps the child, so the second
  // terminateProcess finds no such process.
  EXPECT_EQ(child.wait(), -SIGKILL);
  kelm::testing::LogCapture log("kelm.general");
  EXPECT_THROW(layer.terminateProcess(child.pid()), kelm::system::SystemError);
  EXPECT_EQ(log.at_least(logging::WARNING).size(), 1u);
}

}  // namespace
}  // namespace kelm::legacy::system
