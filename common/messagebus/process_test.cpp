/*
 * Drives the process runner with real child programs on one event loop and checks the messages it
 * sends. Tests dispatch requests as separate tasks, run the loop until the recorded messages or
 * the registry show the awaited state, and then inspect bus_.sent. The registry and the timings
 * are global, so the fixture shortens and restores the timings, and a test that starts a child
 * runs until its id has left the registry.
 */
#include "common/messagebus/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/messagebus/runner_test_support.hpp"

namespace kelm::messagebus::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RecordingLoop;

// Shared by all requests here, so a process left registered would make the next start request fail
// as already open.
constexpr std::string_view kProcessId = "c1a5e6c2-8e1c-4b59-9d43-3f3b3a0f7a11";

// The replies to this request are expected on its back channel, "session:viewer".
Message start_request(types::List command, bool shell = false, types::Map env = {}) {
  return Message::create(MessageType::PROCESS_START_REQUEST,
                         types::Map{{"sender", "user:admin"},
                                    {"channel", "service:depot:cs.example.org:process"},
                                    {"back_channel", "session:viewer"},
                                    {"process_id", std::string(kProcessId)},
                                    {"command", std::move(command)},
                                    {"shell", shell},
                                    {"env", std::move(env)}});
}

// Carries no back channel, so an error about such a message is expected on its sender's channel,
// "user:admin".
Message follow_up(MessageType type, types::Map fields = {}) {
  fields.insert_or_assign("sender", "user:admin");
  fields.insert_or_assign("channel", "service_worker:node:1:process");
  fields.insert_or_assign("process_id", std::string(kProcessId));
  return Message::create(type, std::move(fields));
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // With 10 ms between checks, SIGTERM comes after about 100 ms and SIGKILL after about 200 ms,
  // instead of 1 s and 2 s.
  ProcessRunnerTest() { set_process_timings({.start_event_pause = 10ms, .exit_watch_pause = 10ms, .stop_check_interval = 10ms}); }
  ~ProcessRunnerTest() override { set_process_timings({}); }

  void dispatch(Message message) {
    bus_.spawn(process_messagebus_message(std::move(message), bus_.send(), address_));
  }
  // Runs until the process has reported its exit and left the registry.
  bool run_to_exit() {
    // The stop event alone is not enough: the registry entry goes only after it was sent, and a
    // new start request in between would be refused.
    return bus_.run_until([this] { return bus_.count(MessageType::PROCESS_STOP_EVENT) > 0 && !find_process(std::string(kProcessId)); });
  }
  std::string error_text(const Message& message) { return Error::from_value(message.get("error")).message; }

  RecordingLoop bus_;
  RunnerAddress address_{"service_worker:node:1", "service_worker:node:1:process"};
};

TEST_F(ProcessRunnerTest, ShellOnlyWhenAskedFor) {
  struct Case {
    types::List command;
    bool shell;
    std::string output;
  };
  // Without a shell, the bar and the star reach echo as plain text. With one, the joined line is a
  // pipeline in which tr turns a into b.
  const std::vector<Case> cases = {
      {{"echo", "a|tr a b", "*"}, false, "a|tr a b *\n"},
      {{"echo", "a|tr a b"}, true, "b\n"},
  };
  for (const auto& c : cases) {
    // Otherwise the stop event of the previous case would satisfy run_to_exit at once.
    bus_.sent.clear();
    dispatch(start_request(c.command, c.shell));
    ASSERT_TRUE(run_to_exit());
    EXPECT_EQ(bus_.joined(MessageType::PROCESS_DATA_READ, "stdout"), c.output);
    const Message& first = bus_.sent.front();
    EXPECT_EQ(first.type(), "process_start_event");
    EXPECT_GT(first.get("os_process_id").as_int(), 0);
    EXPECT_EQ(first.back_channel(), "service_worker:node:1:process");
    EXPECT_FALSE(types::to_text(first.get("locale_encoding")).empty());
    const Message& last = bus_.sent.back();
    EXPECT_EQ(last.type(), "process_stop_event");
    EXPECT_EQ(last.get("exit_code").as_int(), 0);
    for (const auto& message : bus_.sent) {
      EXPECT_EQ(message.channel(), "session:viewer");
      EXPECT_EQ(message.sender(), "service_worker:node:1");
    }
  }
}

TEST_F(ProcessRunnerTest, InputAndItsEnd) {
  dispatch(start_request({"cat"}));
  // The input pipe exists only after the launch, and a write before that would fail as closed.
  ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::PROCESS_START_EVENT) > 0; }));
  dispatch(follow_up(MessageType::PROCESS_DATA_WRITE, {{"stdin", types::Bytes(std::string("hello\n"))}}));
  // Empty data closes the input, so cat sees its end and exits with 0.
  dispatch(follow_up(MessageType::PROCESS_DATA_WRITE, {{"stdin", types::Bytes()}}));
  ASSERT_TRUE(run_to_exit());
  EXPECT_EQ(bus_.joined(MessageType::PROCESS_DATA_READ, "stdout"), "hello\n");
  EXPECT_EQ(bus_.sent.back().get("exit_code").as_int(), 0);
}

TEST_F(ProcessRunnerTest, OutputAndErrorInSeparatePiecesOfAtMost8192Bytes) {
  // 20000 is more than 2 * 8192 = 16384, so the output cannot fit into two messages.
  dispatch(start_request({"sh", "-c", "head -c 20000 /dev/zero; echo err >&2"}));
  ASSERT_TRUE(run_to_exit());
  EXPECT_EQ(bus_.joined(MessageType::PROCESS_DATA_READ, "stdout"), std::string(20000, '\0'));
  EXPECT_EQ(bus_.joined(MessageType::PROCESS_DATA_READ, "stderr"), "err\n");
  for (const auto& message : bus_.of_type(MessageType::PROCESS_DATA_READ)) {
    const auto out = message.get("stdout").as_bytes().data.size();
    const auto err = message.get("stderr").as_bytes().data.size();
    // Exactly one of the two is filled: no message mixes the streams and none is empty.
    EXPECT_TRUE((out == 0) != (err == 0));
    EXPECT_LE(out + err, Process::max_data_size);
  }
}

TEST_F(ProcessRunnerTest, ChildEnvironment) {
  // The command is a single part, so the variables are expanded by the child's shell and show its
  // real environment.
  dispatch(start_request({"echo $KELM_PROCESS_ID $FOO"}, true, {{"FOO", "bar"}}));
  ASSERT_TRUE(run_to_exit());
  EXPECT_EQ(bus_.joined(MessageType::PROCESS_DATA_READ, "stdout"), std::string(kProcessId) + " bar\n");
}

TEST_F(ProcessRunnerTest, StopKillsAProgramThatIgnoresSigterm) {
  // The loop never reads its input and the trap ignores SIGTERM, so neither of the first two steps
  // of stop ends it.
  dispatch(start_request({"sh", "-c", "trap '' TERM; echo ready; while :; do :; done"}));
  // The trap is set before ready is printed; stopping earlier could let SIGTERM end the shell,
  // with -15 as the code.
  ASSERT_TRUE(bus_.run_until([this] { return bus_.joined(MessageType::PROCESS_DATA_READ, "stdout") == "ready\n"; }));
  dispatch(follow_up(MessageType::PROCESS_STOP_REQUEST));
  ASSERT_TRUE(run_to_exit());
  // An end by signal is reported as the negative signal number, here that of SIGKILL.
  EXPECT_EQ(bus_.sent.back().get("exit_code").as_int(), -9);
}

TEST_F(ProcessRunnerTest, FailuresAreAnsweredWithProcessErrors) {
  // Unknown process.
  Message unknown = follow_up(MessageType::PROCESS_DATA_WRITE, {{"stdin", types::Bytes(std::string("x"))}});
  dispatch(unknown);
  ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::PROCESS_ERROR) == 1; }));
  Message error = bus_.of_type(MessageType::PROCESS_ERROR)[0];
  EXPECT_EQ(error_text(error), fmt::format("Process {} not found", kProcessId));
  EXPECT_EQ(error.ref_id(), unknown.id());
  EXPECT_EQ(error.channel(), "user:admin");

  // A program that does not exist.
  Message missing = start_request({"no-such-program-here"});
  dispatch(missing);
  // The first error is still recorded, hence 2. The entry is removed only after the error was
  // sent, so the test waits for that too.
  ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::PROCESS_ERROR) == 2 && !find_process(std::string(kProcessId)); }));
  error = bus_.of_type(MessageType::PROCESS_ERROR)[1];
  EXPECT_EQ(error.ref_id(), missing.id());
  EXPECT_THAT(error_text(error), HasSubstr("no-such-program-here"));

  // A second start request for a running id, and an unexpected type: both end the process.
  for (MessageType type : {MessageType::PROCESS_START_REQUEST, MessageType::PROCESS_START_EVENT}) {
    bus_.sent.clear();
    dispatch(start_request({"sleep", "30"}));
    ASSERT_TRUE(bus_.run_until([this] { return bus_.count(MessageType::PROCESS_START_EVENT) > 0; }));
    // The program true is never launched, because the request is refused while sleep holds the id.
    dispatch(type == MessageType::PROCESS_START_REQUEST ? start_request({"true"})
                                                        : follow_up(type, {{"os_process_id", 1}}));
    // The error is sent first and the running process is stopped after it, so both are recorded by
    // the time of the exit.
    ASSERT_TRUE(run_to_exit());
    const auto errors = bus_.of_type(MessageType::PROCESS_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    if (type == MessageType::PROCESS_START_REQUEST) {
      EXPECT_THAT(error_text(errors[0]), StartsWith("Process already open: Process(command=['sleep', '30'], id="));
    } else {
      EXPECT_EQ(error_text(errors[0]), "Invalid message type process_start_event received");
    }
    // sleep does not read its input, so closing that changes nothing and SIGTERM ends it.
    EXPECT_EQ(bus_.sent.back().get("exit_code").as_int(), -15);
  }
}

}  // namespace
}  // namespace kelm::messagebus::process
