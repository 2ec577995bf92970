/*
 * Runs the remote operation workers through whole conversations and checks which worker handled
 * what and which messages came back. Most cases put their steps in a coroutine `body`, drive it
 * with `run`, and check the collected messages afterwards. The Redis case lets two services
 * compete for one service channel, while the depot cases feed `ServiceChannelListener` by hand,
 * from a second thread or after its loop is gone. The upload case skips the channels and calls the
 * terminal operation's dispatcher directly. Waits poll with a bounded number of tries, so a lost
 * message fails an expectation instead of hanging the test.
 */
#include "server/messagebus/remote/remote_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/process.hpp"
#include "common/messagebus/terminal.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/plain_shell.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/remote/process_worker.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/remote/terminal_worker.hpp"
#include "server/messagebus/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::messagebus::RunnerAddress;
using kelm::messagebus::SendMessage;
using kelm::types::Map;

// Must name the same host id as `worker_settings`, because the workers derive their service
// channel from it.
constexpr std::string_view kRequests = "service:depot:cs.example.org:process";

// Workers with different numbers share the service channel, since the host id is the same, but
// have instance channels of their own: number 2 listens on "service_worker:node:2:process".
RemoteWorkerSettings worker_settings(int number) {
  return RemoteWorkerSettings{.server_role = "configserver",
                              .depot_id = "cs.example.org",
                              .worker_user_id = fmt::format("service_worker:node:{}", number),
                              .disabled_features = {},
                              .service_client = {},
                              .bus = Transport(redis::testing::test_access())};
}

// The fixed part is 24 characters long and the number fills the last 12 digits, so 5 gives
// "00000000-0000-4000-8000-000000000005". The first test cuts the number out again at that offset.
std::string process_id(int number) { return fmt::format("00000000-0000-4000-8000-{:012d}", number); }

// The three common fields are assigned last and replace entries of the same name in `fields`.
Message process_message(MessageType type, std::string channel, int number, Map fields = {}) {
  fields.insert_or_assign("sender", "user:admin");
  fields.insert_or_assign("channel", std::move(channel));
  fields.insert_or_assign("process_id", process_id(number));
  return Message::create(type, std::move(fields));
}

using testing::sleep_for;
// Which worker handed which message to the runner.
struct Handled {
  // The sender of the runner address, which is the worker's user id.
  std::string worker;
  std::string type;
  std::string process_id;
};

class RemoteWorkerTest : public testing::BusRedisTest {
 protected:
  RemoteWorkerTest() {
    // Short pauses keep the tests quick. The timings are set outside the fixture object and
    // outlast it, so the destructor puts default values back.
    kelm::messagebus::process::set_process_timings({.start_event_pause = 10ms, .exit_watch_pause = 10ms,
                                                    .stop_check_interval = 10ms});
  }
  ~RemoteWorkerTest() override { kelm::messagebus::process::set_process_timings({}); }

  // The usual process operation with a recorder in front of its dispatcher. Services built from it
  // append to the same `handled_`, without a lock because they run on the event loop only, and
  // must be stopped before the fixture goes.
  RemoteOperation recorded_process_operation() {
    RemoteOperation operation = process_operation();
    // Copied before `dispatch` is replaced; calling `operation.dispatch` from the new function
    // would not reach the real dispatcher.
    auto inner = operation.dispatch;
    operation.dispatch = [this, inner](Message message, SendMessage send, RunnerAddress address) {
      // Recorded before the call below, which moves the message and the address away.
      handled_.push_back({address.sender, std::string(message.type()), kelm::types::to_text(message.get("process_id"))});
      return inner(std::move(message), std::move(send), std::move(address));
    };
    return operation;
  }

  // Reads the requester's channel until `done` holds for what came.
  asio::awaitable<void> read_replies(const std::function<bool()>& done) {
    MessageReader reader(bus(), "requester");
    // Reading from id "0" includes replies that were sent before this reader existed; the tests
    // send their requests first and read afterwards.
    const ChannelStartIds start{{"user:admin", "0"}};
    co_await reader.set_channels(start);
    MessageHandler handler = [&](ReceivedMessage& received) -> asio::awaitable<void> {
      // Stored before `done` is asked, so the message that completes the condition counts.
      // Stopping the reader from its own handler is what lets `get_messages` return.
      replies_.push_back(received.message);
      if (done()) co_await reader.stop(false);
    };
    co_await reader.get_messages(handler, 30);
  }

  // Returns copies, so a caller can loop over them and suspend in between without depending on
  // `replies_` staying unchanged.
  std::vector<Message> replies_of(MessageType type) const {
    std::vector<Message> found;
    for (const auto& message : replies_) {
      if (message.type() == kelm::messagebus::to_text(type)) found.push_back(message);
    }
    return found;
  }

  std::vector<Handled> handled_;
  std::vector<Message> replies_;
};

// Two workers compete for six requests. Each request must be taken once, and the writes that
// follow must reach the worker that started the process, because only that worker has it running.
TEST_F(RemoteWorkerTest, EachRequestTakenByOneWorkerAndFollowUpsReachIt) {
  constexpr int kProcesses = 6;
  auto body = [&]() -> asio::awaitable<void> {
    RemoteOperationService first(recorded_process_operation(), worker_settings(1));
    RemoteOperationService second(recorded_process_operation(), worker_settings(2));
    co_await first.start();
    co_await second.start();
    for (int i = 0; i < kProcesses; ++i) {
      auto request = process_message(MessageType::PROCESS_START_REQUEST, std::string(kRequests), i,
                                     {{"command", kelm::types::List{"cat"}}});
      co_await bus().send_message(std::move(request));
    }
    const std::function<bool()> all_started = [&] { return replies_of(MessageType::PROCESS_START_EVENT).size() == kProcesses; };
    co_await read_replies(all_started);
    // The requester answers each start event on the back channel it names.
    for (const auto& event : replies_of(MessageType::PROCESS_START_EVENT)) {
      // The id without its 24 fixed characters, for example "000000000005", which `stoi` reads as
      // decimal 5 despite the leading zeros.
      const int number = std::stoi(kelm::types::to_text(event.get("process_id")).substr(24));
      auto write = process_message(MessageType::PROCESS_DATA_WRITE, std::string(event.back_channel()), number,
                                   {{"stdin", kelm::types::Bytes(fmt::format("to {}\n", number))}});
      co_await bus().send_message(std::move(write));
      // This write has no `stdin` and marks the end of the input. `cat` runs until its input ends,
      // so without it no stop event with exit code 0 would come.
      auto end = process_message(MessageType::PROCESS_DATA_WRITE, std::string(event.back_channel()), number);
      co_await bus().send_message(std::move(end));
    }
    // The second round of replies is collected on its own. No output is lost by this, since `cat`
    // prints nothing before it has been written to.
    replies_.clear();
    const std::function<bool()> all_stopped = [&] { return replies_of(MessageType::PROCESS_STOP_EVENT).size() == kProcesses; };
    co_await read_replies(all_stopped);
    // Both services are locals of this coroutine and must have stopped before its end destroys
    // them.
    co_await first.stop();
    co_await second.stop();
  };
  run(body());

  std::map<std::string, std::string> started_by;
  for (const auto& entry : handled_) {
    if (entry.type == "process_start_request") {
      // A second start request for the same process id means that both workers took it.
      EXPECT_FALSE(started_by.contains(entry.process_id)) << entry.process_id << " taken twice";
      started_by[entry.process_id] = entry.worker;
    }
  }
  EXPECT_EQ(started_by.size(), static_cast<std::size_t>(kProcesses));
  int follow_ups = 0;
  for (const auto& entry : handled_) {
    if (entry.type != "process_data_write") continue;
    ++follow_ups;
    // For a process that was never started the lookup yields an empty name, which matches no
    // worker, so the check fails then too.
    EXPECT_EQ(entry.worker, started_by[entry.process_id]);
  }
  // One write with data and one closing write per process, 12 in all.
  EXPECT_EQ(follow_ups, 2 * kProcesses);
  for (const auto& event : replies_of(MessageType::PROCESS_STOP_EVENT)) EXPECT_EQ(event.get("exit_code").as_int(), 0);
  // Output of all processes in order of arrival, perhaps "to 2\nto 0\n...", so the check below
  // looks for each line anywhere in it.
  std::string output;
  for (const auto& read : replies_) {
    if (read.type() == "process_data_read") output += read.get("stdout").as_bytes().data;
  }
  for (int i = 0; i < kProcesses; ++i) EXPECT_THAT(output, ::testing::HasSubstr(fmt::format("to {}\n", i)));
}

TEST_F(RemoteWorkerTest, DisabledFeaturesStartNoWorker) {
  kelm::testing::LogCapture log;
  auto body = [&]() -> asio::awaitable<void> {
    RemoteWorkerSettings settings = worker_settings(1);
    settings.disabled_features = {"messagebus_execute_process", "messagebus_terminal"};
    auto processes = co_await async_process_startup(settings);
    auto terminals = co_await async_terminal_startup(settings);
    EXPECT_EQ(processes, nullptr);
    EXPECT_EQ(terminals, nullptr);
    // Shutdown has to accept the null pointers that a disabled startup returns.
    co_await async_process_shutdown(std::move(processes));
    co_await async_terminal_shutdown(std::move(terminals));
  };
  run(body());
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Remote processes are disabled on this server"));
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Remote terminals are disabled on this server"));
  // EXISTS answers 0 for a missing key: the process startup returned before anything created the
  // stream of its service channel.
  EXPECT_EQ(redis::testing::test_client().command("EXISTS", bus().channel_stream_key(std::string(kRequests))).integer, 0);
}

// A depot server's worker gets its messages from the bus client's threads through the listener.
TEST_F(RemoteWorkerTest, DepotServerListenerQueuesAcceptedTypesForTheLoop) {
  std::vector<Message> sent;
  auto body = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto listener = std::make_shared<ServiceChannelListener>(
        "service:depot:depot.example.org:process", std::set<MessageType>{MessageType::PROCESS_START_REQUEST}, executor);
    // The thread holds its own reference to the listener. Its messages may arrive before or after
    // the serving task starts; the queue covers both orders.
    std::thread bus_thread([listener] {
      // Another type, or the accepted type on another channel of the shared connection: ignored.
      listener->message_received(process_message(MessageType::PROCESS_STOP_REQUEST, "service:depot:depot.example.org:process", 1));
      listener->message_received(process_message(MessageType::PROCESS_START_REQUEST, "service_worker:depot:1:process", 1,
                                                 {{"command", kelm::types::List{"echo", "twice"}}}));
      listener->message_received(process_message(MessageType::PROCESS_START_REQUEST, "service:depot:depot.example.org:process",
                                                 1, {{"command", kelm::types::List{"echo", "depot"}}}));
    });
    const RemoteWorkerSettings settings{.server_role = "depotserver", .depot_id = "depot.example.org",
                                        .worker_user_id = "service_worker:depot:1", .disabled_features = {},
                                        .service_client = {}};
    SendMessage send = [&sent](Message message) -> asio::awaitable<void> {
      sent.push_back(std::move(message));
      co_return;
    };
    QueuedMessageHandler handler = [&](Message message) -> asio::awaitable<void> {
      // The instance channel becomes the back channel that the start event names to the requester,
      // here "service_worker:depot:1:process".
      RunnerAddress address{settings.worker_user_id, instance_channel(settings, "process")};
      co_await kelm::messagebus::process::process_messagebus_message(std::move(message), send, std::move(address));
    };
    auto task = kelm::async::create_background_task(serve_queued_messages(listener, handler), executor, "depot-test");
    // Waits at most 1500 times 20 ms, about 30 seconds. The empty check comes first because
    // `back()` needs an element.
    for (int i = 0; i < 1500 && (sent.empty() || sent.back().type() != "process_stop_event"); ++i) co_await sleep_for(20ms);
    bus_thread.join();
    // `serve_queued_messages` has no end of its own and runs until it is cancelled.
    task->cancel();
  };
  run(body());
  // Start event, output and stop event; fewer would make the indexing below invalid, so the test
  // ends here.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().type(), "process_start_event");
  EXPECT_EQ(sent.front().back_channel(), "service_worker:depot:1:process");
  // The output shows which request ran: the one sent to the other channel would have printed
  // "twice".
  EXPECT_EQ(sent[1].get("stdout").as_bytes().data, "depot\n");
  EXPECT_EQ(sent.back().type(), "process_stop_event");
}

// The bus client runs the callbacks queued before a listener's unregistration in threads of its own
// and may outlive the worker's loop: what it still holds of a stopped depot server's service must
// not reach into that loop, neither with a message nor when it lets go.
TEST(DepotServerWorkers, StoppedListenersOwnNothingOfTheLoop) {
  auto client = std::make_shared<kelm::client::ServiceClient>();
  std::mutex mutex;
  // As the bus client's callback threads hold them.
  std::vector<std::shared_ptr<kelm::client::MessagebusListener>> held;
  RemoteWorkerSettings settings{.server_role = "depotserver",
                                .depot_id = "depot.example.org",
                                .worker_user_id = "service_worker:depot:1",
                                .disabled_features = {},
                                .service_client = {}};
  // Called outside the loop's thread, as connecting blocks, hence the mutex around `held`. Keeping
  // each listener here makes it outlive the service and the loop.
  settings.service_client = [&](const std::string&, const std::shared_ptr<kelm::client::MessagebusListener>& listener) {
    std::lock_guard lock(mutex);
    held.push_back(listener);
    return client;
  };
  auto connected = [&] {
    std::lock_guard lock(mutex);
    // One listener for the service channel and one for the instance channel.
    return held.size() == 2;
  };
  {
    // Declared before the service so that it is destroyed after it.
    asio::io_context loop;
    RemoteOperationService service(process_operation(), settings);
    bool stopped = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          co_await service.start();
          for (int i = 0; i < 1500 && !connected(); ++i) co_await sleep_for(20ms);
          co_await service.stop();
          stopped = true;
        },
        asio::detached);
    loop.run();
    // `detached` drops an exception of the coroutine, so this flag is what shows that `stop`
    // completed. `run` returns only once no work is left on the loop.
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(connected());
  }
  // The loop is gone. One listener is let go of, as by a callback thread that held it last; the
  // other first gets a message of its kind on its channel, as from a callback queued before.
  held.front().reset();
  // The order in which the two listeners connected is not fixed. One message for each channel
  // makes sure that the remaining listener sees one addressed to it.
  held.back()->message_received(
      process_message(MessageType::PROCESS_START_REQUEST, "service:depot:depot.example.org:process", 1));
  held.back()->message_received(process_message(MessageType::PROCESS_DATA_WRITE, "service_worker:depot:1:process", 1));
  held.clear();
}

TEST_F(RemoteWorkerTest, UploadsOnATerminalChannelGoToTheShellsDirectory) {
  kelm::testing::TempDir dir;
  // The path is compared as text with the shell's directory, so symbolic links in it are resolved
  // first.
  const std::string path = std::filesystem::canonical(dir.path()).string();
  std::vector<Message> sent;
  auto body = [&]() -> asio::awaitable<void> {
    RemoteOperation operation = terminal_operation();
    SendMessage send = [&sent](Message message) -> asio::awaitable<void> {
      sent.push_back(std::move(message));
      co_return;
    };
    const RunnerAddress address{"service_worker:node:1", "service_worker:node:1:terminal"};
    const Map viewer{{"sender", "user:admin"}, {"channel", "service_worker:node:1:terminal"}};
    Map open_fields = viewer;
    open_fields.insert_or_assign("terminal_id", "upload-term");
    open_fields.insert_or_assign("shell", kelm::testing::kPlainShell);
    Message open = Message::create(MessageType::TERMINAL_OPEN_REQUEST, open_fields);
    co_await operation.dispatch(std::move(open), send, address);
    Map cd_fields = open_fields;
    cd_fields.insert_or_assign("data", kelm::types::Bytes("cd '" + path + "'; echo there\n"));
    Message cd = Message::create(MessageType::TERMINAL_DATA_WRITE, cd_fields);
    co_await operation.dispatch(std::move(cd), send, address);
    // The shell carries out `cd` in its own time. An upload sent before that would go to the
    // directory the shell started in.
    for (int i = 0; i < 1500; ++i) {
      const auto terminal = kelm::messagebus::terminal::find_terminal("upload-term");
      if (terminal && terminal->get_cwd() == path) break;
      co_await sleep_for(20ms);
    }
    // One upload into the terminal's directory, one for a terminal that is not here.
    for (const char* terminal_id : {"upload-term", "other-term"}) {
      Map request = viewer;
      // Compares the text, not the pointers. File 7 belongs to the open terminal and file 8 to the
      // unknown one.
      request.insert_or_assign("file_id", process_id(terminal_id == std::string("upload-term") ? 7 : 8));
      request.insert_or_assign("content_type", "text/plain");
      request.insert_or_assign("name", "a.txt");
      request.insert_or_assign("terminal_id", terminal_id);
      Message upload = Message::create(MessageType::FILE_UPLOAD_REQUEST, request);
      co_await operation.dispatch(std::move(upload), send, address);
    }
    Map chunk = viewer;
    chunk.insert_or_assign("file_id", process_id(7));
    // The first chunk is also the last, so this one message completes the upload.
    chunk.insert_or_assign("number", 1);
    chunk.insert_or_assign("last", true);
    chunk.insert_or_assign("data", kelm::types::Bytes(std::string("dropped onto the terminal")));
    Message chunk_message = Message::create(MessageType::FILE_CHUNK, chunk);
    co_await operation.dispatch(std::move(chunk_message), send, address);
    for (int i = 0; i < 1500 && std::none_of(sent.begin(), sent.end(), [](const Message& m) {
                                  return m.type() == "file_upload_result";
                                });
         ++i) {
      co_await sleep_for(20ms);
    }
    // Ends the shell while the loop still runs; no service is there to do it.
    co_await kelm::messagebus::terminal::stop_running_terminals();
  };
  run(body());
  std::vector<std::string> types;
  for (const auto& message : sent) {
    if (message.type().starts_with("file_")) types.push_back(std::string(message.type()));
    if (message.type() == "file_upload_response") {
      EXPECT_EQ(kelm::types::to_text(message.get("path")), path + "/a.txt");
      EXPECT_EQ(message.back_channel(), "service_worker:node:1:terminal");
    }
    // The unknown terminal yields no directory, so the request goes on without a destination and
    // is refused.
    if (message.type() == "file_transfer_error") {
      EXPECT_EQ(kelm::messagebus::Error::from_value(message.get("error")).message, "Invalid destination_dir");
    }
  }
  // Exactly one message of each type: the response and result for file 7 and the error for file 8,
  // in whatever order they were sent.
  EXPECT_THAT(types, ::testing::UnorderedElementsAre("file_upload_response", "file_transfer_error", "file_upload_result"));
  std::ifstream file(path + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "dropped onto the terminal");
}

}  // namespace
}  // namespace vozarerid::messagebus
