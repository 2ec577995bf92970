/*
 * Runs real child processes through `execute` and `Popen` and checks both what reaches the child
 * and what comes back. Stub programs are found by their bare names because a child without an
 * environment of its own gets a copy of this process's, whose PATH the fixture has changed. Tests
 * that need more than `execute` offers fill a `ProcessOptions`, move it into a `Popen` and then
 * either let `communicate` do the whole exchange or use the descriptors directly. The tests of the
 * text helpers at the end start no child.
 */
#include "common/system/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::system {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_program;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Stub programs in a directory put first on PATH for the test.
class ExecuteTest : public ::testing::Test {
 protected:
  // The old PATH stays behind the stub directory because the stubs themselves call programs such
  // as `sleep` and `cat`.
  ExecuteTest() : path_("PATH", dir_.path() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")) {}
  void program(const std::string& name, const std::string& body) { write_program(dir_ / name, body); }

  // `path_` takes its value from `dir_`, so it is declared second and destroyed first.
  TempDir dir_;
  ScopedEnv path_;
};

TEST_F(ExecuteTest, ReturnsOutputAndExitCode) {
  program("both", "echo out; echo err >&2");
  kelm::testing::LogCapture log;
  auto result = execute({"both"});
  EXPECT_TRUE(log.contains(logging::INFO, "Executing: both"));
  // The logged text puts standard error before standard output, although the stub writes "out"
  // first.
  EXPECT_TRUE(log.contains(logging::DEBUG, "Command both output: err\nout\n"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "out\n");
  EXPECT_EQ(result.standard_error, "err\n");

  // A caller may ask for another level of the command line.
  (void)execute({"both"}, {}, std::nullopt, std::nullopt, {}, logging::DEBUG);
  // The first call logged this text at INFO, so the level tells the two calls apart.
  EXPECT_TRUE(log.contains(logging::DEBUG, "Executing: both"));
}

TEST_F(ExecuteTest, ExitCodesAgainstTheAllowedOnes) {
  program("exit_with", "echo out; echo err >&2; exit \"$1\"");
  struct Case {
    int code;
    AllowedExitCodes allowed;
    bool accepted;
  };
  // An empty set accepts 0 and refuses 1. A given set replaces that default and does not add to
  // it, so {1} refuses 0.
  const Case cases[] = {
      {0, {}, true},           {1, {}, false},         {1, {0, 1}, true},
      {2, {0, 1}, false},      {0, {1}, false},        {77, AllowedExitCodes::any(), true},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so a failure message needs the exit code to show which
    // one failed.
    SCOPED_TRACE(c.code);
    if (c.accepted) {
      EXPECT_EQ(execute({"exit_with", std::to_string(c.code)}, c.allowed).exit_code, c.code);
    } else {
      try {
        execute({"exit_with", std::to_string(c.code)}, c.allowed);
        ADD_FAILURE() << "no error";
      } catch (const CommandFailedError& error) {
        // Error output first, then standard output.
        EXPECT_EQ(std::string(error.what()), "Command failed: " + std::to_string(c.code) + " - err\nout\n");
        EXPECT_EQ(error.exit_code(), c.code);
      }
    }
  }
}

TEST_F(ExecuteTest, MissingProgram) {
  // The bare name fails in the search on PATH and the one with a slash is taken as a path; both
  // must end in the same error.
  for (const std::string program : {"no-such-program-kelm", "/nonexistent/dir/program"}) {
    try {
      execute({program, "arg"});
      ADD_FAILURE() << "no error for " << program;
    } catch (const CommandNotFoundError& error) {
      EXPECT_EQ(std::string(error.what()), "Command '" + program + "' not found");
    }
  }
}

TEST_F(ExecuteTest, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"a b", "it's", "\"quoted\"", "", "$HOME", "*", "; rm -rf /", "tab\there"};
  // `printf` repeats its format for each further argument, so every argument gets a line of its
  // own in brackets. The empty one shows as "[]" and would be missed if it were dropped.
  std::vector<std::string> cmd{"printf", "[%s]\\n"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(execute(cmd).standard_output, expected);
}

TEST_F(ExecuteTest, TimeoutStopsTheChild) {
  // `exec` keeps the shell's pid, so the number in the file is that of the started child, which is
  // then `sleep` itself and not a shell waiting for it.
  program("slow", "echo $$ > \"$1\"; exec sleep 30");
  auto pid_file = dir_ / "pid";
  auto start = Clock::now();
  try {
    execute({"slow", pid_file}, {}, Seconds(0.3));
    ADD_FAILURE() << "no time-out";
  } catch (const CommandTimeoutError& error) {
    EXPECT_EQ(std::string(error.what()), "Command 'slow " + pid_file + "' timed out after 0.3 seconds");
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 0.3);
  // The bound leaves room for the time-out and a full default grace, 0.3 + 1.0 = 1.3 seconds, yet
  // lies far below the 30 seconds of the sleep.
  EXPECT_LT(elapsed, 2.0);
  pid_t pid = std::stoi(testing::read_file(pid_file));
  // Signal 0 only asks whether the pid exists. A zombie still does, so the failure shows that the
  // child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "child still exists";
}

TEST_F(ExecuteTest, ChildIgnoringSigtermIsKilled) {
  // The empty trap makes the shell ignore SIGTERM, and its `sleep` children inherit that. The
  // endless loop leaves SIGKILL as the only end.
  program("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  ProcessOptions options;
  options.args = {"stubborn"};
  options.stdout_mode = Stdio::pipe;
  Popen process(std::move(options));
  // Room for "ready" and its newline. Without this wait SIGTERM could arrive before the trap is
  // set and end the child, giving -SIGTERM below.
  char buffer[6];
  ASSERT_EQ(::read(process.stdout_fd(), buffer, sizeof buffer), 6);  // the trap is in place
  auto start = Clock::now();
  EXPECT_EQ(process.stop(Seconds(0.2)), -SIGKILL);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
}

TEST_F(ExecuteTest, ChildEnvironmentIsCleaned) {
  ScopedEnv modules("OPENSSL_MODULES", "/opt/bundle/ossl-modules");
  ScopedEnv kept("KELM_TEST_KEPT", "value with blanks");
  // `env` stays unset in the options, so the child gets a cleaned copy of this process's
  // environment with the two variables above.
  ProcessOptions options;
  options.args = {"env"};
  options.stdout_mode = Stdio::pipe;
  auto output = Popen(std::move(options)).communicate().standard_output;
  EXPECT_THAT(output, Not(HasSubstr("OPENSSL_MODULES=")));
  EXPECT_THAT(output, HasSubstr("KELM_TEST_KEPT=value with blanks\n"));
}

TEST_F(ExecuteTest, ChildPathIsDeduplicated) {
  ProcessOptions options;
  options.args = {"/usr/bin/env"};
  // The empty entry and the second "/bin" go while the rest keeps its order. Comparing the whole
  // output also shows that OPENSSL_MODULES is gone and that nothing was added.
  options.env = Environment{{"PATH", "/bin::/usr/bin:/bin"}, {"OPENSSL_MODULES", "x"}};
  options.stdout_mode = Stdio::pipe;
  EXPECT_EQ(Popen(std::move(options)).communicate().standard_output, "PATH=/bin:/usr/bin\n");
}

TEST_F(ExecuteTest, ProgramIsLookedUpOnTheChildsPath) {
  // This directory is not on the PATH of the test process, so the program can only be found
  // through the child's environment. Its body needs no further program, as `echo` is built into
  // the shell.
  TempDir other;
  write_program(other / "only_here", "echo found");
  ProcessOptions options;
  options.args = {"only_here"};
  options.env = Environment{{"PATH", other.path()}};
  options.stdout_mode = Stdio::pipe;
  EXPECT_EQ(Popen(std::move(options)).communicate().standard_output, "found\n");
}

TEST_F(ExecuteTest, InputWorkingDirectoryAndUmask) {
  // `cat` ends only when its input is closed, so `pwd` and `umask` run only because `communicate`
  // closes the pipe after writing.
  program("report", "cat; pwd; umask");
  ProcessOptions options;
  options.args = {"report"};
  options.cwd = dir_.path();
  // Octal, as the shell prints it back. A umask also sends this child through fork and exec.
  options.umask = 027;
  options.stdin_mode = options.stdout_mode = Stdio::pipe;
  auto output = Popen(std::move(options)).communicate("line one\nline two\n");
  EXPECT_EQ(output.standard_output, "line one\nline two\n" + dir_.path() + "\n0027\n");
}

TEST_F(ExecuteTest, LargeInputAndOutputDoNotDeadlock) {
  // One MiB is far more than a pipe holds by default. `cat` stops reading once its output pipe is
  // full, so writing all the input before reading any output would block both sides for good.
  std::string input(1 << 20, 'x');
  ProcessOptions options;
  options.args = {"cat"};
  options.stdin_mode = options.stdout_mode = Stdio::pipe;
  auto output = Popen(std::move(options)).communicate(input, Seconds(10));
  EXPECT_EQ(output.standard_output.size(), input.size());
}

TEST_F(ExecuteTest, InputToAChildThatDoesNotReadIt) {
  ProcessOptions options;
  options.args = {"true"};
  options.stdin_mode = Stdio::pipe;
  // The child is gone before the input is written: the broken pipe must not end this process.
  auto output = Popen(std::move(options)).communicate(std::string(1 << 20, 'x'), Seconds(10));
  // Input that could not be delivered is no error; the child's own exit code counts.
  EXPECT_EQ(output.exit_code, 0);
}

TEST_F(ExecuteTest, MissingWorkingDirectory) {
  ProcessOptions options;
  options.args = {"true"};
  // Entering a missing directory and executing a missing program both fail with ENOENT, so the
  // launcher has to tell the two apart.
  options.cwd = dir_ / "missing";
  try {
    Popen process(std::move(options));
    ADD_FAILURE() << "no error";
  } catch (const CommandNotFoundError&) {
    ADD_FAILURE() << "reported as a missing program";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to start 'true': working directory '" + dir_ / "missing" + "' not found");
  }
}

TEST_F(ExecuteTest, ChildRunsAsAnotherUser) {
  // Only a privileged process may set its groups and take on another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  ProcessOptions options;
  options.args = {"id"};
  options.credentials = ChildCredentials{65534, 65534, {65534}};
  options.stdout_mode = Stdio::pipe;
  auto output = Popen(std::move(options)).communicate().standard_output;
  // `id` prints the number first and a name, if there is one, in brackets behind it, so the check
  // does not depend on the user database.
  EXPECT_THAT(output, HasSubstr("uid=65534"));
  EXPECT_THAT(output, HasSubstr("gid=65534"));
}

TEST_F(ExecuteTest, DestroyingARunningProcessReapsIt) {
  // Declared outside the block because the pid is needed after the `Popen` is gone.
  pid_t pid;
  {
    ProcessOptions options;
    options.args = {"sleep", "30"};
    Popen process(std::move(options));
    pid = process.pid();
  }
  // Leaving the block ran the destructor, which must kill the sleeping child and also reap it: a
  // zombie would still answer here.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(ExecuteTest, StandardErrorJoinsStandardOutput) {
  // The two ways of starting a child set up its streams separately, so both are run.
  for (bool forked : {false, true}) {
    ProcessOptions options;
    // The shell writes each `echo` at once, so with one shared pipe the three lines keep their
    // order; two separate pipes would lose it.
    options.args = {"sh", "-c", "echo out; echo err >&2; echo out2"};
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::to_stdout;
    // A umask takes the fork path of the launcher.
    if (forked) options.umask = 022;
    Popen process(std::move(options));
    EXPECT_EQ(process.stderr_fd(), -1);
    const ProcessOutput output = process.communicate();
    EXPECT_EQ(output.standard_output, "out\nerr\nout2\n") << "forked: " << forked;
  }
}

TEST_F(ExecuteTest, DetachedChildOutlivesItsPopenAndIsNotOurs) {
  // The path reaches the script as `$0`, the first argument after the script text. It is also the
  // stem of the ".go" and ".tmp" files.
  const std::string report = dir_ / "parent";
  {
    ProcessOptions options;
    // The child waits until its Popen is gone, then writes its parent's pid (field 4 of stat).
    options.args = {"sh", "-c", "while [ ! -e \"$0.go\" ]; do sleep 0.05; done; "
                                "read -r pid name state ppid rest < /proc/$$/stat; echo \"$ppid\" > \"$0.tmp\"; "
                                "mv \"$0.tmp\" \"$0\"",
                    report};
    options.detached = true;
    Popen process(std::move(options));
    EXPECT_EQ(process.pid(), -1);
    // No process is held, so there is never an exit code to report, whether the child runs or not.
    EXPECT_EQ(process.poll(), std::nullopt);
  }
  // Lets the child go on only now, after the destructor has run. A child killed by it would never
  // write the report, and the wait below would fail.
  testing::write_file(report + ".go", "");
  // The child writes to a ".tmp" file and renames it, so once the report exists it is complete.
  ASSERT_TRUE(kelm::testing::eventually([&] { return std::filesystem::exists(report); }));
  // Which process adopts the child depends on the system, so the test only rules out this one.
  EXPECT_NE(testing::read_file(report), std::to_string(::getpid()) + "\n");
}

TEST_F(ExecuteTest, DescriptorsJoinTwoChildrenAndAFile) {
  // printf | tr > file, without a shell: the parent keeps and closes its own descriptors.
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the children except where they are asked for. A write
  // end left open in `tr` would keep it from ever seeing the end of its input.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string out_path = dir_ / "out";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ProcessOptions first;
  first.args = {"printf", "abc"};
  first.stdout_mode = Stdio::descriptor;
  first.descriptors[1] = fds[1];
  ProcessOptions second;
  second.args = {"tr", "a-z", "A-Z"};
  second.stdin_mode = Stdio::descriptor;
  second.descriptors[0] = fds[0];
  second.stdout_mode = Stdio::descriptor;
  second.descriptors[1] = out;
  Popen writer(std::move(first));
  Popen reader(std::move(second));
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(out);
  // Closing this process's write end has to come before the waits: `tr` reads until every write
  // end is closed, so `reader.wait()` would otherwise hang.
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(testing::read_file(out_path), "ABC");
}

TEST_F(ExecuteTest, PassedDescriptorIsTheChildsOnlyExtraOne) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int other[2];
  ASSERT_EQ(::pipe(other), 0);  // not close-on-exec: still closed in the child
  // The 13 bytes fit into the pipe's buffer, so writing before there is a reader does not block.
  // Closing the write end afterwards lets the child's `cat` finish.
  ASSERT_EQ(::write(fds[1], "start-up data", 13), 13);
  ::close(fds[1]);
  ProcessOptions options;
  options.args = {"sh", "-c", "cat <&3; echo; ls /proc/self/fd"};
  options.stdout_mode = Stdio::pipe;
  options.pass_fds = {fds[0]};
  Popen process(std::move(options));
  ::close(fds[0]);
  const auto output = process.communicate({}, Seconds(30));
  ::close(other[0]);
  ::close(other[1]);
  // Descriptors 0-3 and the one `ls` opens for the listing.
  EXPECT_EQ(output.standard_output, "start-up data\n0\n1\n2\n3\n4\n");

  // Several descriptors arrive in the order given; one numbered like a target does not get lost.
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  ASSERT_EQ(::write(first[1], "one", 3), 3);
  ASSERT_EQ(::write(second[1], "two", 3), 3);
  ::close(first[1]);
  ::close(second[1]);
  ProcessOptions two;
  two.args = {"sh", "-c", "cat <&4; cat <&3"};
  two.stdout_mode = Stdio::pipe;
  // The first entry becomes descriptor 3 and the second 4. The script reads 4 first, so the right
  // order gives "onetwo" and a swapped one "twoone".
  two.pass_fds = {second[0], first[0]};
  Popen both(std::move(two));
  ::close(first[0]);
  ::close(second[0]);
  EXPECT_EQ(both.communicate({}, Seconds(30)).standard_output, "onetwo");

  // A umask needs the fork path, which does not take passed descriptors; the pair is refused and
  // not silently cut down.
  ProcessOptions refused;
  refused.args = {"true"};
  refused.pass_fds = {0};
  refused.umask = 022;
  EXPECT_THROW(Popen{std::move(refused)}, SystemError);
}

// Reads the terminal's master until `text` has come (or 30 s passed, or the output ended).
std::string read_terminal_until(int master, const std::string& text) {
  std::string output;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The search covers everything read so far in this call, so a text split over two reads is
  // found. Each call starts empty: what an earlier call read past its text is not seen again.
  while (output.find(text) == std::string::npos && Clock::now() < deadline) {
    struct pollfd p {master, POLLIN, 0};
    // Short waits of 100 ms bring the loop back to its deadline check even when the child stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // On Linux, reading the master fails with EIO once the last slave descriptor is closed, so a
    // negative result is the usual end of the output.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return output;
}

TEST_F(ExecuteTest, TerminalModeGivesASessionWithAControllingTerminal) {
  ProcessOptions options;
  // Field 6 of the stat line is the session, field 7 the controlling terminal.
  options.args = {"sh", "-c",
                  "read -r pid comm state ppid pgrp sid tty rest < /proc/$$/stat; "
                  "[ \"$sid\" = $$ ] && [ \"$tty\" != 0 ] && test -t 0 && test -t 2 && echo session-ok; "
                  "stty size; read line; stty size; echo \"got $line\""};
  options.stdout_mode = Stdio::pipe;  // ignored in terminal mode
  // `stty size` prints rows before columns, so this size shows up as "40 100".
  options.terminal = TerminalSize{40, 100};
  Popen process(std::move(options));
  ASSERT_GE(process.terminal_fd(), 0);
  EXPECT_EQ(process.stdout_fd(), -1);
  const int master = process.terminal_fd();
  // The script prints "session-ok" before the size, so by the time the size has come the session
  // check is in the output as well, if it succeeded.
  EXPECT_THAT(read_terminal_until(master, "40 100"), HasSubstr("session-ok"));
  // The new size must be set before the line is sent: the child is blocked in `read` and asks for
  // the size again as soon as the line arrives.
  set_terminal_size(master, TerminalSize{12, 34});
  // The newline completes the line for `read`. The terminal may echo "hello" itself, so the wait
  // below is for "got hello", which only the script prints.
  ASSERT_EQ(::write(master, "hello\n", 6), 6);
  EXPECT_THAT(read_terminal_until(master, "got hello"), HasSubstr("12 34"));
  EXPECT_EQ(process.wait(), 0);

  ProcessOptions refused;
  refused.args = {"true"};
  refused.terminal = TerminalSize{};
  refused.umask = 022;
  EXPECT_THROW(Popen{std::move(refused)}, SystemError);
}

TEST(CommandText, QuotesWhatAShellWouldSplit) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // A single quote cannot stand inside single quotes, so "it's" closes them, adds the quote in
  // double quotes and opens them again. The last case holds characters that need no quoting.
  const Case cases[] = {
      {{"hostname", "-f"}, "hostname -f"},
      {{"date", "--set", "2024-01-02 03:04:05"}, "date --set '2024-01-02 03:04:05'"},
      {{"echo", "it's", ""}, "echo 'it'\"'\"'s' ''"},
      {{"/usr/bin/x", "a=b,c:d"}, "/usr/bin/x a=b,c:d"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_text(c.args), c.text);
}

TEST(Utf8Text, ReplacesInvalidBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Each invalid byte of the surrogate gets its own replacement character, three in all. The
  // literal with "\xFF" is split because the hex escape would otherwise take the following "b" as
  // another digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_text(c.bytes), c.text);
}

}  // namespace
}  // namespace kelm::system
