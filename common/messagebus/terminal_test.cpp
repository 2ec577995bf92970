/*
 * Runs real shells in pseudo-terminals through `process_messagebus_message` and checks the
 * messages that come back. A test dispatches a request on the recording loop and then runs that
 * loop until the expected message is recorded. The messages share one terminal id, so later ones
 * reach the terminal that an open request put into the process-wide registry. Timings and registry
 * outlive a test, so the fixture shortens the timings at its start, and at its end stops the
 * shells and puts the timings back. The size rule and the word splitting are tested without a
 * loop.
 */
#include "common/messagebus/terminal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/runner_test_support.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/plain_shell.hpp"

namespace kelm::messagebus::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingLoop;

constexpr std::string_view kTerminalId = "term-1";

// Sender and terminal id replace whatever `fields` holds under these keys, while a channel given
// by the caller is kept.
Message terminal_message(MessageType type, types::Map fields = {}, std::string sender = "user:admin") {
  fields.insert_or_assign("sender", std::move(sender));
  if (!fields.contains("channel")) fields.insert_or_assign("channel", "service:depot:cs.example.org:terminal");
  fields.insert_or_assign("terminal_id", std::string(kTerminalId));
  return Message::create(type, std::move(fields));
}

Message open_request(types::Value rows, types::Value cols, types::Value shell = kelm::testing::kPlainShell,
                     std::string sender = "user:admin") {
  return terminal_message(MessageType::TERMINAL_OPEN_REQUEST, {{"rows", rows}, {"cols", cols}, {"shell", shell}},
                          std::move(sender));
}

// The text must carry its own newline, else the shell does not run the line.
Message input(const std::string& text) {
  return terminal_message(MessageType::TERMINAL_DATA_WRITE, {{"data", types::Bytes(text)}});
}

class TerminalRunnerTest : public ::testing::Test {
 protected:
  // Members not named keep their defaults, so the idle timeout stays at 8 hours unless a test
  // shortens it.
  TerminalRunnerTest() { set_terminal_timings({.idle_check_interval = 20ms, .stop_grace = 500ms}); }
  // The terminals belong to the loop of `bus_`, so they are stopped here, before the members are
  // destroyed. The timings are reset last so that the stop still uses the short grace.
  ~TerminalRunnerTest() override {
    bus_.spawn(stop_running_terminals());
    bus_.run_until([] { return !find_terminal(std::string(kTerminalId)); });
    set_terminal_timings({});
  }

  void dispatch(Message message) { bus_.spawn(process_messagebus_message(std::move(message), bus_.send(), address_)); }
  // The terminal echoes the input: texts waited for are written so that the input differs.
  bool wait_for_output(const std::string& text) {
    // Searches the joined data because a text may arrive split over several messages.
    const bool found =
        bus_.run_until([&] { return bus_.joined(MessageType::TERMINAL_DATA_READ, "data").find(text) != std::string::npos; });
    EXPECT_TRUE(found) << bus_.joined(MessageType::TERMINAL_DATA_READ, "data");
    return found;
  }
  // True as soon as one open event is recorded, so a test that opens a second terminal must first
  // clear `sent`.
  bool opened() { return bus_.run_until([this] { return bus_.count(MessageType::TERMINAL_OPEN_EVENT) > 0; }); }
  // Waits for the registry as well as the event, so that the next open request with the same id
  // creates a new terminal instead of reusing this one.
  bool closed() {
    return bus_.run_until([this] { return bus_.count(MessageType::TERMINAL_CLOSE_EVENT) > 0 && !find_terminal(std::string(kTerminalId)); });
  }
  std::string error_text(const Message& message) { return Error::from_value(message.get("error")).message; }

  RecordingLoop bus_;
  RunnerAddress address_{"service_worker:node:1", "service_worker:node:1:terminal"};
};

TEST(TerminalSize, FollowsTheSizeRule) {
  struct Case {
    std::optional<std::int64_t> rows, cols;
    unsigned short want_rows, want_cols;
  };
  // A 0 counts as not given and becomes 30, while -5 is a given number and is raised to 1; 1000
  // columns are cut to 300.
  for (const auto& c : std::vector<Case>{{0, 1000, 30, 300}, {-5, 50, 1, 50}, {std::nullopt, std::nullopt, 30, 120},
                                        {100, 300, 100, 300}, {101, 301, 100, 300}}) {
    const auto size = terminal_size(c.rows, c.cols);
    EXPECT_EQ(size.rows, c.want_rows);
    EXPECT_EQ(size.cols, c.want_cols);
  }
}

TEST(SplitShellWords, QuotingRules) {
  EXPECT_THAT(split_shell_words("bash --norc"), ElementsAre("bash", "--norc"));
  EXPECT_THAT(split_shell_words("sh -c 'echo a  b' \"x \\\"y\\\"\" c\\ d"), ElementsAre("sh", "-c", "echo a  b", "x \"y\"", "c d"));
  EXPECT_THROW(split_shell_words("sh 'open"), exceptions::ValueError);
  EXPECT_THROW(split_shell_words("sh \\"), exceptions::ValueError);
}

TEST_F(TerminalRunnerTest, ShellInAPseudoTerminal) {
  const Message request = open_request(0, 1000);
  dispatch(request);
  ASSERT_TRUE(opened());
  const Message event = bus_.of_type(MessageType::TERMINAL_OPEN_EVENT)[0];
  EXPECT_EQ(event.get("rows").as_int(), 30);
  EXPECT_EQ(event.get("cols").as_int(), 300);
  EXPECT_EQ(event.back_channel(), "service_worker:node:1:terminal");
  EXPECT_EQ(event.ref_id(), request.id());
  EXPECT_EQ(event.channel(), "user:admin");

  // `stty` asks the pseudo-terminal itself, rows first, so this checks more than the numbers in
  // the event. The echoed input still has the unexpanded variables and cannot match.
  dispatch(input("echo \"[$KELM_TERMINAL_ID $TERM $(stty size)]\"\n"));
  // TERM is set only where the environment has none.
  const char* term = std::getenv("TERM");
  ASSERT_TRUE(wait_for_output(fmt::format("[term-1 {} 30 300]", term ? term : "xterm-256color")));

  const Message resize = terminal_message(MessageType::TERMINAL_RESIZE_REQUEST, {{"rows", -5}, {"cols", 50}});
  dispatch(resize);
  ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::TERMINAL_RESIZE_EVENT) > 0; }));
  const Message resized = bus_.of_type(MessageType::TERMINAL_RESIZE_EVENT)[0];
  EXPECT_EQ(resized.get("rows").as_int(), 1);
  EXPECT_EQ(resized.get("cols").as_int(), 50);
  EXPECT_EQ(resized.ref_id(), resize.id());
  dispatch(input("echo \"<$(stty size)>\"\n"));
  ASSERT_TRUE(wait_for_output("<1 50>"));

  // The shell's exit ends the terminal: a close event after the last output.
  dispatch(input("exit\n"));
  ASSERT_TRUE(closed());
  EXPECT_EQ(bus_.sent.back().type(), "terminal_close_event");
  // No request caused this close, so the event refers to none.
  EXPECT_TRUE(bus_.sent.back().get("ref_id").is_null());
}

TEST_F(TerminalRunnerTest, ASecondViewerTakesTheTerminalOver) {
  dispatch(open_request(20, 80));
  ASSERT_TRUE(opened());
  // The shell reports each size change it sees.
  dispatch(input("trap 'echo \"winch $(stty size)\"' WINCH; echo ar''med\n"));
  // The echo shows `ar''med` and the output `armed`, so a match means that the trap is set before
  // the second viewer arrives.
  ASSERT_TRUE(wait_for_output("armed"));
  // The size is the same as before. Linux sends no WINCH for an unchanged size, so the `winch`
  // expected below shows that reuse makes the shell notice a change.
  dispatch(open_request(20, 80, kelm::testing::kPlainShell, "user:second"));
  ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::TERMINAL_OPEN_EVENT) == 2; }));
  EXPECT_EQ(bus_.of_type(MessageType::TERMINAL_OPEN_EVENT)[1].channel(), "user:second");
  // Drops what went to the first viewer, so that the channel check below covers later output
  // alone.
  bus_.sent.clear();
  dispatch(input("echo \"now $(stty size)\"\n"));
  ASSERT_TRUE(wait_for_output("now 20 80"));
  for (const auto& message : bus_.of_type(MessageType::TERMINAL_DATA_READ)) EXPECT_EQ(message.channel(), "user:second");
  EXPECT_THAT(bus_.joined(MessageType::TERMINAL_DATA_READ, "data"), HasSubstr("winch"));
}

TEST_F(TerminalRunnerTest, WorkingDirectoryOfTheShellOrItsProgram) {
  kelm::testing::TempDir shell_dir;
  kelm::testing::TempDir program_dir;
  // /proc shows paths with symbolic links resolved, so the expected ones are resolved too.
  const auto shell_path = std::filesystem::canonical(shell_dir.path()).string();
  const auto program_path = std::filesystem::canonical(program_dir.path()).string();
  dispatch(open_request(nullptr, nullptr));
  ASSERT_TRUE(opened());
  dispatch(input("cd '" + shell_path + "'; echo mo''ved\n"));
  ASSERT_TRUE(wait_for_output("moved"));
  const auto terminal = find_terminal(std::string(kTerminalId));
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->get_cwd(), shell_path);
  // The subshell changes its own directory and becomes `sleep` through exec. The shell itself
  // stays in `shell_path`, so `program_path` can come only from a descendant.
  dispatch(input("(cd '" + program_path + "' && echo run''ning && exec sleep 30)\n"));
  ASSERT_TRUE(wait_for_output("running"));
  EXPECT_TRUE(bus_.run_until([&] { return terminal->get_cwd() == program_path; }));
}

TEST_F(TerminalRunnerTest, CloseRequestAndIdleTimeout) {
  dispatch(open_request(nullptr, nullptr));
  ASSERT_TRUE(opened());
  const Message close = terminal_message(MessageType::TERMINAL_CLOSE_REQUEST);
  dispatch(close);
  ASSERT_TRUE(closed());
  EXPECT_EQ(bus_.of_type(MessageType::TERMINAL_CLOSE_EVENT)[0].ref_id(), close.id());

  set_terminal_timings({.idle_timeout = 200ms, .idle_check_interval = 20ms, .stop_grace = 500ms});
  // Without this, `opened` and `closed` would be satisfied by the events of the first terminal.
  bus_.sent.clear();
  dispatch(open_request(nullptr, nullptr));
  ASSERT_TRUE(opened());
  ASSERT_TRUE(closed());
  EXPECT_TRUE(bus_.of_type(MessageType::TERMINAL_CLOSE_EVENT)[0].get("ref_id").is_null());
}

TEST_F(TerminalRunnerTest, Failures) {
  // No terminal has this id yet, hence the "create" wording of the error although the message is a
  // write, and no close event.
  const Message write = input("ls\n");
  dispatch(write);
  ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::TERMINAL_ERROR) == 1; }));
  Message error = bus_.of_type(MessageType::TERMINAL_ERROR)[0];
  EXPECT_EQ(error_text(error), "Failed to create new terminal: Terminal term-1 not found");
  EXPECT_EQ(error.ref_id(), write.id());
  EXPECT_EQ(bus_.count(MessageType::TERMINAL_CLOSE_EVENT), 0u);

  dispatch(open_request(nullptr, nullptr, "no-such-shell-here --x"));
  ASSERT_TRUE(closed());
  // Index 1, since the error of the write above is still recorded at 0.
  error = bus_.of_type(MessageType::TERMINAL_ERROR)[1];
  EXPECT_THAT(error_text(error), HasSubstr("Failed to create new terminal: Failed to start pty with shell "
                                           "'no-such-shell-here --x': "));
  EXPECT_EQ(bus_.sent.back().type(), "terminal_close_event");
}

}  // namespace
}  // namespace kelm::messagebus::terminal
