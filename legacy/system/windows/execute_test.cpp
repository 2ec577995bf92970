/*
 * Runs execute and windows_command_line against a fake WinApi, so no real process is started. A
 * test fills the queues of output pieces, calls execute and then compares the returned lines or
 * the raised error, the recorded calls and the handles still open. Handle numbers count up from 1
 * in the order of creation, and several expectations depend on that order. The queues are used up
 * by a run, so a test that calls execute again has to refill them first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/log_capture.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A child whose output arrives in scripted pieces, one per look at its pipes; it ends with the
// last piece (or never). Every call is recorded and every handle must be closed once.
class ChildWinApi : public WinApi {
 public:
  // One piece leaves a queue per read. As execute asks for the state before it reads, the child
  // counts as ended when each queue holds at most one piece, and that piece is still read in the
  // same round.
  std::deque<std::string> stdout_pieces;
  std::deque<std::string> stderr_pieces;
  bool never_ends = false;
  std::uint32_t exit_code = 0;
  // Looked up by two names, "CreateProcess" and "ReadFile"; other entries change nothing in this
  // fake.
  std::set<std::string> failing;
  std::vector<std::string> calls;
  std::multiset<Handle> open;
  Environment environment;
  ChildStdio stdio;

  std::optional<std::string> environment_variable(const std::string& name) override {
    if (name == "COMSPEC") return "C:\\Windows\\system32\\cmd.exe";
    return std::nullopt;
  }
  // The process gets the first free number and the thread the next, followed by the requested
  // pipes in the order input, output, error. A scripted failure is recorded but throws before any
  // handle is given out, so nothing is left open.
  ChildProcess create_child_process(const std::string& line, const Environment& env, const ChildStdio& streams) override {
    calls.push_back("CreateProcess " + line);
    if (failing.contains("CreateProcess")) throw WindowsError(2, "CreateProcess", "The system cannot find the file specified.");
    environment = env;
    stdio = streams;
    ChildProcess child{{acquire(), acquire(), 4711, 4712}, std::nullopt, std::nullopt, std::nullopt};
    if (streams.stdin_pipe) child.stdin_pipe = acquire();
    if (streams.stdout_pipe) child.stdout_pipe = stdout_pipe_ = acquire();
    if (streams.stderr_mode == ErrorStream::pipe) child.stderr_pipe = acquire();
    return child;
  }
  std::uint32_t wait_for_single_object(Handle, std::uint32_t milliseconds) override {
    // The wait must be a pure look at the state, as a blocking wait would keep execute from
    // draining the pipes.
    if (milliseconds != 0) ADD_FAILURE() << "execute waited " << milliseconds << " ms";
    // Any value other than WAIT_OBJECT_0 makes execute poll again.
    return !never_ends && stdout_pieces.size() <= 1 && stderr_pieces.size() <= 1 ? WAIT_OBJECT_0 : 258;
  }
  std::string read_available(Handle pipe) override {
    if (failing.contains("ReadFile")) throw WindowsError(109, "ReadFile", "The pipe has been ended.");
    // A handle that isn't the last output pipe given out is taken for the error pipe.
    auto& pieces = pipe == stdout_pipe_ ? stdout_pieces : stderr_pieces;
    if (pieces.empty()) return "";
    std::string piece = std::move(pieces.front());
    pieces.pop_front();
    return piece;
  }
  void write_file(Handle pipe, const std::string& data) override { calls.push_back(fmt::format("WriteFile {} {}", pipe, data)); }
  void terminate_process(Handle process, std::uint32_t code) override {
    calls.push_back(fmt::format("TerminateProcess {} {}", process, code));
  }
  std::uint32_t get_exit_code_process(Handle) override { return exit_code; }
  void close_handle(Handle handle) override {
    calls.push_back(fmt::format("CloseHandle {}", handle));
    // erase returns how many entries it removed, so a second close or an unknown handle gives 0
    // and fails the test.
    if (open.erase(handle) != 1) ADD_FAILURE() << "CloseHandle of a handle that is not open: " << handle;
  }

 private:
  // Numbers are not reused, so a second run within a test continues the count instead of starting
  // at 1 again.
  Handle acquire() {
    open.insert(++last_);
    return last_;
  }
  Handle last_ = 0;
  Handle stdout_pipe_ = 0;
};

// The fake is declared before the system built on it, because members are initialised in that
// order. Tests keep changing the fake through the shared pointer.
struct WindowsExecute : ::testing::Test {
  std::shared_ptr<ChildWinApi> api = std::make_shared<ChildWinApi>();
  WindowsSystem windows{api};

  // Without the shell the command line reaches the fake as written, with no command interpreter
  // around it.
  static ExecuteOptions direct() {
    ExecuteOptions options;
    options.shell = false;
    return options;
  }
  // The message of the ExecuteError the call raises, with its number.
  std::pair<std::int64_t, std::string> failure(const Command& cmd, const ExecuteOptions& options) {
    try {
      windows.execute(cmd, options);
    } catch (const ExecuteError& error) {
      return {error.number(), error.what()};
    }
    // Reached when execute returned normally. The empty pair lets the test go on to its own
    // comparisons.
    ADD_FAILURE() << "no failure";
    return {};
  }
};

TEST(WindowsCommandLine, QuotesAsTheRuntimeSplits) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"ipconfig", "/all"}, "ipconfig /all"},
      {{"C:\\Program Files\\x.exe", "a b"}, "\"C:\\Program Files\\x.exe\" \"a b\""},
      {{"say", ""}, "say \"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},            // a\"b: the backslash doubled, the quote escaped
      {{"dir\\"}, "dir\\"},                  // unquoted: trailing backslashes stay single
      {{"my dir\\"}, "\"my dir\\\\\""},      // quoted: doubled before the closing quote
      {{"C:\\temp\\a"}, "C:\\temp\\a"},      // backslashes before other characters are literal
      {{"tab\there"}, "\"tab\there\""},
  };
  // The expected line is printed on a mismatch, which tells the cases of the table apart.
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.args), c.line) << c.line;
}

TEST_F(WindowsExecute, LinesWithoutCarriageReturnsFromCodePage850) {
  kelm::testing::LogCapture log("kelm.general");
  // The queue shrinks from 3 to 2 to 1, so the child ends in the third round. The last line is cut
  // between two pieces and comes out whole because decoding waits for the full buffer; byte 0x81
  // is u with diaeresis, two bytes in UTF-8.
  api->stdout_pieces = {"one\r\n", "two\r\n\x81", "ber"};
  EXPECT_THAT(windows.execute(std::string("type lines.txt")).lines, ElementsAre("one", "two", "\xC3\xBC" "ber"));
  EXPECT_EQ(api->calls.front(), "CreateProcess C:\\Windows\\system32\\cmd.exe /c \"type lines.txt\"");
  EXPECT_EQ(api->stdio, (ChildStdio{false, true, ErrorStream::pipe}));
  EXPECT_TRUE(api->open.empty());
  EXPECT_TRUE(log.contains(logging::INFO, "Executing: type lines.txt"));
  EXPECT_TRUE(log.contains(logging::DEBUG, ">>> one"));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Exit code: 0"));

  // A final line break leaves no empty line; output without one keeps its last line; the error
  // output joins the same buffer.
  api->stdout_pieces = {"a\n", "b\n"};
  // The first round reads "a" and then the warning, the second reads "b", which gives the order
  // expected below.
  api->stderr_pieces = {"warning\n"};
  EXPECT_THAT(windows.execute(std::vector<std::string>{"tool.exe", "x y"}, direct()).lines,
              ElementsAre("a", "warning", "b"));
  // Four closes follow the creation, for process, thread, output and error pipe, so it is the
  // fifth call from the end.
  EXPECT_EQ(api->calls[api->calls.size() - 5], "CreateProcess tool.exe \"x y\"");
  // With empty queues the child has ended at the first look, and empty output must give no lines
  // at all.
  api->stdout_pieces = {};
  EXPECT_TRUE(windows.execute(std::string("cls")).lines.empty());
}

TEST_F(WindowsExecute, ExitCodesAndTheirAcceptance) {
  api->exit_code = 1;
  api->stdout_pieces = {"partial\n"};
  auto [number, message] = failure(std::string("findstr x"), {});
  EXPECT_EQ(number, 1);
  EXPECT_EQ(message, "Command 'findstr x' failed (1):\npartial");
  ExecuteOptions options;
  options.ignoreExitCode = types::List{types::Value(1)};
  // The earlier run consumed its piece, so the queue is filled again.
  api->stdout_pieces = {"partial\n"};
  EXPECT_THAT(windows.execute(std::string("findstr x"), options).lines, ElementsAre("partial"));
  api->exit_code = 2;
  api->stdout_pieces = {"partial\n"};
  // A command given as a list appears in the message in list notation, not as the joined command
  // line.
  std::tie(number, message) = failure(std::vector<std::string>{"findstr", "x"}, options);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(message, "Command '['findstr', 'x']' failed (2):\npartial");
  // True accepts whatever code comes, here still 2, where the list above accepted just 1.
  options.ignoreExitCode = true;
  api->stdout_pieces = {"partial\n"};
  EXPECT_THAT(windows.execute(std::string("findstr x"), options).lines, ElementsAre("partial"));
  EXPECT_TRUE(api->open.empty());
}

TEST_F(WindowsExecute, ErrorOutputAndUncapturedErrors) {
  ExecuteOptions options;
  options.exitOnStderr = true;
  // The error text arrives in the second round and ends the call there, so "late" is never read.
  // The message names the command twice, as both the inner text and the common prefix contain it,
  // and it keeps the line break because this text isn't split into lines.
  api->stdout_pieces = {"", "", "late"};
  api->stderr_pieces = {"", "Zugriff verweigert\r\n"};
  auto [number, message] = failure(std::string("net use"), options);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(message, "Command 'net use' failed:\nCommand 'net use' failed: Zugriff verweigert\r\n");
  EXPECT_TRUE(api->open.empty());

  // Without capture the error stream is the caller's and is never read.
  options.captureStderr = false;
  api->stdout_pieces = {"out\n"};
  api->stderr_pieces = {"never read"};
  EXPECT_THAT(windows.execute(std::string("net use"), options).lines, ElementsAre("out"));
  EXPECT_EQ(api->stdio, (ChildStdio{false, true, ErrorStream::inherit}));
  // The piece left in the queue shows that no read went to the error stream.
  EXPECT_EQ(api->stderr_pieces.size(), 1u);
}

TEST_F(WindowsExecute, InputEnvironmentAndHandle) {
  ExecuteOptions options = direct();
  options.stdin_data = "y\r\n";
  options.env = {{"KELM_TEST", "1"}};
  api->stdout_pieces = {"done\n"};
  EXPECT_THAT(windows.execute(std::string("format.com"), options).lines, ElementsAre("done"));
  // The input pipe is written and closed before the child is watched.
  EXPECT_THAT(api->calls, ::testing::IsSupersetOf({"CreateProcess format.com", "WriteFile 3 y\r\n", "CloseHandle 3"}));
  // The matcher above ignores order, so the positions are checked here. Process and thread took 1
  // and 2, which makes the input pipe 3.
  EXPECT_EQ(api->calls[1], "WriteFile 3 y\r\n");
  EXPECT_EQ(api->calls[2], "CloseHandle 3");
  EXPECT_EQ(api->environment.at("KELM_TEST"), "1");
  // PATH isn't among the options, so it must come from the base environment that they were merged
  // into.
  EXPECT_TRUE(api->environment.contains("PATH"));

  // The handle mode answers at once with the child and its pipes, which the caller owns.
  api->calls.clear();
  options.getHandle = true;
  const auto execution = windows.execute(std::string("ping -t host"), options);
  ASSERT_TRUE(execution.handle);
  EXPECT_EQ(api->stdio, (ChildStdio{true, true, ErrorStream::join}));
  EXPECT_EQ(execution.handle->process.pid, 4711u);
  EXPECT_TRUE(execution.handle->stdout_pipe);
  // The creation is the sole call: the input data is still set in the options, yet nothing is
  // written or closed in this mode.
  EXPECT_THAT(api->calls, ElementsAre("CreateProcess ping -t host"));
  // Process, thread, input and output pipe stay open; the error stream joins the output and has no
  // handle of its own.
  EXPECT_EQ(api->open.size(), 4u);
  // The layer's table has no place for a Windows child.
  EXPECT_THROW(windows_layer(api).execute(std::string("ping -t host"), options), NotImplementedError);
}

TEST_F(WindowsExecute, SystemErrorsCarryTheirNumber) {
  api->failing = {"CreateProcess"};
  auto [number, message] = failure(std::string("missing.exe"), direct());
  EXPECT_EQ(number, 2);
  EXPECT_EQ(message, "Command 'missing.exe' failed:\n(2, 'CreateProcess', 'The system cannot find the file specified.')");
  // This failure comes after the child was created, so unlike the first one it also shows that the
  // handles are closed on the way out.
  api->failing = {"ReadFile"};
  std::tie(number, message) = failure(std::string("dir"), direct());
  EXPECT_EQ(number, 109);
  EXPECT_TRUE(api->open.empty());
  // Through the layer's table.
  api->failing = {};
  api->stdout_pieces = {"x\n"};
  EXPECT_THAT(windows_layer(api).execute(std::string("dir"), direct()).lines, ElementsAre("x"));
}

TEST_F(WindowsExecute, ATimeoutKillsTheChild) {
  // The wait never reports an end, so the timeout is the way out of the loop, and the test takes
  // about one second of real time.
  api->never_ends = true;
  ExecuteOptions options = direct();
  options.timeout = 1;
  auto [number, message] = failure(std::string("pause"), options);
  EXPECT_EQ(number, 0);
  // The elapsed time is printed with its fraction, so the text is matched up to its first digit.
  EXPECT_THAT(message, HasSubstr("Command 'pause' failed:\nCommand 'pause' timed out atfer 1"));
  // The first 1 is the process handle, the second the exit code given to the killed child.
  EXPECT_THAT(api->calls, ::testing::Contains("TerminateProcess 1 1"));
  EXPECT_TRUE(api->open.empty());
}

}  // namespace
}  // namespace kelm::legacy::system::windows
