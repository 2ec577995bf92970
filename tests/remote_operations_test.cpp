// Remote terminals and processes end to end: an administrator's bus connection to a running
// configuration server opens a terminal on it, runs a command there and closes it, and runs a
// process through the server's process channel. The depot server's process and terminal workers,
// run in this process, serve a depot's channels over a bus connection to that server; a depot
// server started beside it runs a process.

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/process.hpp"
#include "common/messagebus/terminal.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/plain_shell.hpp"
#include "server/messagebus/remote/process_worker.hpp"
#include "server/messagebus/remote/remote_worker.hpp"
#include "server/messagebus/remote/terminal_worker.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::Map;
using ::testing::HasSubstr;

// Every message that reaches the administrator's connection.
class Collector : public kelm::client::MessagebusListener {
 public:
  // Runs on whatever thread the bus connection delivers from, while the test thread reads the
  // list, so each access to `messages_` takes the mutex. Messages are only appended, never
  // removed: an event stays findable however late the test asks for it.
  void message_received(const Message& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // The first message of `type` whose byte field `field` (over all such messages) holds `text`.
  bool wait_for(std::string_view type, std::string_view field = {}, const std::string& text = {}) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so a message that came earlier counts at
    // once. False means that 40 seconds passed without a match.
    return changed_.wait_for(lock, std::chrono::seconds(40), [&] {
      // Rebuilt from the whole list on each wake-up, because output may arrive cut anywhere: "42-"
      // in one message and "done" in the next still match "42-done".
      std::string joined;
      bool seen = false;
      for (const auto& message : messages_) {
        if (message.type() != type) continue;
        seen = true;
        if (!field.empty()) joined += message.get(field).as_bytes().data;
      }
      // `seen` is what makes the call with a type alone work: an empty `text` is found at position
      // 0 even of an empty string, so without it the wait would succeed before any message of that
      // type had arrived.
      return seen && joined.find(text) != std::string::npos;
    });
  }
  // The byte field `field` of all messages of `type`, in their order.
  std::string joined(std::string_view type, std::string_view field) {
    // Does not wait: the result is complete only if the caller has first waited for the message
    // that ends the output, such as the process stop event.
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& message : messages_) {
      if (message.type() == type) all += message.get(field).as_bytes().data;
    }
    return all;
  }
  // One line per collected message of any type, for the output of a failed expectation.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& message : messages_) all += kelm::types::repr(kelm::types::Value(message.to_dict())) + "\n";
    return all;
  }
  // Returns a copy, which stays valid while further messages make the vector grow. The tests
  // dereference the result only after `wait_for` has succeeded for the same type; otherwise it may
  // be empty.
  std::optional<Message> first(std::string_view type) {
    std::lock_guard lock(mutex_);
    for (const auto& message : messages_) {
      if (message.type() == type) return message;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

class RemoteOperationsTest : public DepotDaemonTest {
 protected:
  // Each call builds a separate client with the same account, and the caller has to stop it. The
  // bus is left to the caller too, so that a listener can be registered before
  // `connect_messagebus()`. The pointer is shared because the depot test also hands its client to
  // the workers through their settings.
  std::shared_ptr<kelm::client::ServiceClient> administrator() {
    kelm::client::ServiceClientOptions options;
    options.address = {fmt::format("https://localhost:{}", port_)};
    options.username = "adminuser";
    options.password = "admin-secret";
    // The depot test calls this twice in the same directory; without `overwrite_existing` the
    // second copy would throw because the file is already there.
    fs::copy_file(dir_.path() / "ssl" / "ca-cert.pem", dir_.path() / "trust.pem", fs::copy_options::overwrite_existing);
    options.ca_cert_file = (dir_.path() / "trust.pem").string();
    options.maker_ca_cert_file = (dir_.path() / "maker.pem").string();
    options.proxy_url = "none";
    auto client = std::make_shared<kelm::client::ServiceClient>(options);
    client->connect();
    return client;
  }
};

TEST_F(RemoteOperationsTest, AdministratorRunsACommandInATerminalOnTheServer) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  auto client = administrator();
  auto collector = std::make_shared<Collector>();
  // Registered before the bus is connected, so no early message is missed. Declared after the
  // client and the collector, it is also destroyed before them.
  kelm::client::MessagebusListenerRegistration registration(client->messagebus(), collector);
  client->connect_messagebus();

  client->messagebus().send_message(Message::create(
      MessageType::TERMINAL_OPEN_REQUEST,
      Map{{"sender", "@"}, {"channel", "service:config:terminal"}, {"terminal_id", "e2e-terminal"}, {"rows", 24}, {"cols", 80},
          {"shell", kelm::testing::kPlainShell}}));
  // Has to stop the test on failure, since the next statement dereferences the event.
  ASSERT_TRUE(collector->wait_for("terminal_open_event")) << log();
  // The message returned by `first` is a temporary that ends with this statement, so the channel
  // name is put into a string of its own.
  const std::string back_channel(collector->first("terminal_open_event")->back_channel());
  // The test does not fix which worker takes the request, so any number is accepted. From here on,
  // input and the close request go to this channel instead of the service channel.
  EXPECT_THAT(back_channel, ::testing::MatchesRegex("service_worker:e2e:[0-9]+:terminal"));

  // The terminal may echo the typed line, but that holds "$((6*7))-done" and not "42-done". Only a
  // shell that has evaluated the expression produces the text awaited below.
  client->messagebus().send_message(Message::create(
      MessageType::TERMINAL_DATA_WRITE, Map{{"sender", "@"}, {"channel", back_channel}, {"terminal_id", "e2e-terminal"},
                                            {"data", kelm::types::Bytes(std::string("echo $((6*7))-done\n"))}}));
  EXPECT_TRUE(collector->wait_for("terminal_data_read", "data", "42-done")) << log();

  client->messagebus().send_message(Message::create(
      MessageType::TERMINAL_CLOSE_REQUEST, Map{{"sender", "@"}, {"channel", back_channel}, {"terminal_id", "e2e-terminal"}}));
  EXPECT_TRUE(collector->wait_for("terminal_close_event")) << log();

  client->messagebus().send_message(Message::create(
      MessageType::PROCESS_START_REQUEST,
      Map{{"sender", "@"}, {"channel", "service:config:process"}, {"command", kelm::types::List{"echo", "from the server"}}}));
  EXPECT_TRUE(collector->wait_for("process_data_read", "stdout", "from the server\n")) << log();
  ASSERT_TRUE(collector->wait_for("process_stop_event")) << log();
  // The stop event has been awaited just above, so the optional is filled; `echo` ends with 0.
  EXPECT_EQ(collector->first("process_stop_event")->get("exit_code").as_int(), 0);
  client->stop();
}

TEST_F(RemoteOperationsTest, DepotServerWorkersServeTheirChannelsOverTheBusConnection) {
  namespace bus = vozarerid::messagebus;
  namespace asio = boost::asio;
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // An administrator's connection stands in for the depot's: both may read the depot's channels.
  auto depot_connection = administrator();
  // Both services ask for the one shared connection. The mutex makes the check of `connected()`
  // and the connect that may follow a single step, so that two callers cannot both find it down
  // and both connect.
  std::mutex connect_mutex;
  // These values determine the channel names awaited below: the depot id appears in
  // "service:depot:depot.example.org:process", the worker user id in
  // "service_worker:depot:1:process".
  bus::RemoteWorkerSettings settings{.server_role = "depotserver",
                                     .depot_id = "depot.example.org",
                                     .worker_user_id = "service_worker:depot:1",
                                     .disabled_features = {},
                                     .service_client = {}};
  settings.service_client = [&](const std::string&, const std::shared_ptr<kelm::client::MessagebusListener>& listener) {
    std::lock_guard lock(connect_mutex);
    auto& messagebus = depot_connection->messagebus();
    // Registered before the connection state is looked at, so that a connect started below finds
    // the listener in place.
    messagebus.register_messagebus_listener(listener);
    if (messagebus.connected()) {
      // The service that comes second finds the connection already up and has missed its
      // establishment, so its listener is told directly.
      listener->messagebus_connection_established(messagebus);
    } else {
      depot_connection->connect_messagebus();
    }
    return depot_connection;
  };
  // Set through a free function and not per service, so the values would outlast this test; the
  // end of the test passes an empty set again.
  kelm::messagebus::process::set_process_timings({.start_event_pause = std::chrono::milliseconds(10),
                                                  .exit_watch_pause = std::chrono::milliseconds(10),
                                                  .stop_check_interval = std::chrono::milliseconds(10)});
  asio::io_context loop;
  // Keeps `run()` from returning whenever no handler is pending, for instance while both services
  // merely wait for messages.
  auto work = asio::make_work_guard(loop);
  bus::RemoteOperationService service(bus::process_operation(), settings);
  bus::RemoteOperationService terminals(bus::terminal_operation(), settings);
  asio::co_spawn(loop, service.start(), asio::detached);
  asio::co_spawn(loop, terminals.start(), asio::detached);
  // The loop needs a thread of its own because the test thread blocks in its waits.
  std::thread loop_thread([&loop] { loop.run(); });

  // A request sent before the workers have subscribed might reach nobody. Each of the four
  // channels must be listed exactly once, so a double subscription fails here as well.
  EXPECT_TRUE(kelm::testing::eventually(
      [&] {
        const auto channels = depot_connection->messagebus().subscribed_channels();
        return std::count(channels.begin(), channels.end(), "service:depot:depot.example.org:process") == 1 &&
               std::count(channels.begin(), channels.end(), "service_worker:depot:1:process") == 1 &&
               std::count(channels.begin(), channels.end(), "service:depot:depot.example.org:terminal") == 1 &&
               std::count(channels.begin(), channels.end(), "service_worker:depot:1:terminal") == 1;
      },
      std::chrono::seconds(30)));
  // A second connection, separate from the one serving the depot, so requests and events pass
  // through the server between the two.
  auto requester = administrator();
  auto collector = std::make_shared<Collector>();
  kelm::client::MessagebusListenerRegistration registration(requester->messagebus(), collector);
  requester->connect_messagebus();
  requester->messagebus().send_message(Message::create(
      MessageType::PROCESS_START_REQUEST, Map{{"sender", "@"},
                                              {"channel", "service:depot:depot.example.org:process"},
                                              {"process_id", "11111111-2222-4333-8444-555555555555"},
                                              {"command", kelm::types::List{"cat"}}}));
  ASSERT_TRUE(collector->wait_for("process_start_event")) << log();
  const std::string back_channel(collector->first("process_start_event")->back_channel());
  EXPECT_EQ(back_channel, "service_worker:depot:1:process");
  // Writes sent back to back reach the process in their order, the closing empty one last: each
  // frame of the depot's connection is handed to its listener in a thread, which must not let a
  // later one overtake.
  std::vector<std::string> inputs{"over the depot\n"};
  // With the first line and the closing empty entry this makes 42 writes. `cat` keeps reading
  // until its input is closed, so the stop event depends on that last one.
  for (int line = 1; line <= 40; ++line) inputs.push_back(fmt::format("line {}\n", line));
  inputs.emplace_back();
  std::string expected_output;
  for (const std::string& input : inputs) {
    expected_output += input;
    requester->messagebus().send_message(Message::create(
        MessageType::PROCESS_DATA_WRITE, Map{{"sender", "@"},
                                             {"channel", back_channel},
                                             {"process_id", "11111111-2222-4333-8444-555555555555"},
                                             {"stdin", kelm::types::Bytes(input)}}));
  }
  ASSERT_TRUE(collector->wait_for("process_stop_event")) << log();
  // Compared as one string, since `cat` may return the 41 lines in chunks of any size; only
  // content and order matter.
  EXPECT_EQ(collector->joined("process_data_read", "stdout"), expected_output) << collector->dump();
  EXPECT_FALSE(collector->first("process_error")) << collector->dump();
  EXPECT_EQ(collector->first("process_stop_event")->get("exit_code").as_int(), 0);

  // A terminal on the depot: the open request through the service channel, the input through
  // the instance channel it names.
  requester->messagebus().send_message(Message::create(
      MessageType::TERMINAL_OPEN_REQUEST,
      Map{{"sender", "@"}, {"channel", "service:depot:depot.example.org:terminal"}, {"terminal_id", "depot-terminal"},
          {"shell", kelm::testing::kPlainShell}}));
  ASSERT_TRUE(collector->wait_for("terminal_open_event")) << collector->dump();
  EXPECT_EQ(collector->first("terminal_open_event")->back_channel(), "service_worker:depot:1:terminal");
  requester->messagebus().send_message(Message::create(
      MessageType::TERMINAL_DATA_WRITE, Map{{"sender", "@"}, {"channel", "service_worker:depot:1:terminal"},
                                            {"terminal_id", "depot-terminal"},
                                            {"data", kelm::types::Bytes(std::string("echo $((7*6))-depot\n"))}}));
  EXPECT_TRUE(collector->wait_for("terminal_data_read", "data", "42-depot")) << collector->dump();

  // Counted on the loop's thread and read by the test thread, hence atomic. The handlers ignore
  // the exception they are given, so 3 means that all three coroutines have ended, not that each
  // succeeded.
  std::atomic<int> stopped = 0;
  asio::co_spawn(loop, service.stop(), [&stopped](std::exception_ptr) { ++stopped; });
  asio::co_spawn(loop, terminals.stop(), [&stopped](std::exception_ptr) { ++stopped; });
  asio::co_spawn(loop, kelm::messagebus::terminal::stop_running_terminals(), [&stopped](std::exception_ptr) { ++stopped; });
  // The loop must still be running here: stopping it earlier would leave the coroutines suspended
  // halfway.
  EXPECT_TRUE(kelm::testing::eventually([&] { return stopped.load() == 3; }, std::chrono::seconds(30)));
  work.reset();
  loop.stop();
  // Joined before the services and the loop go out of scope, as the thread runs their handlers;
  // the connections are stopped only afterwards.
  loop_thread.join();
  kelm::messagebus::process::set_process_timings({});
  requester->stop();
  depot_connection->stop();
}

TEST_F(RemoteOperationsTest, ADepotServerRunsAProcess) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon("depot1.example.org", "fedcba9876543210fedcba9876543210", free_local_port());
  // The log line shows that the depot listens on its process channel; a request sent earlier could
  // be lost.
  ASSERT_TRUE(wait_for_depot_log(depot, "Messagebus connection established, subscribing service:depot:depot1.example.org:process"));
  auto client = administrator();
  auto collector = std::make_shared<Collector>();
  kelm::client::MessagebusListenerRegistration registration(client->messagebus(), collector);
  client->connect_messagebus();
  client->messagebus().send_message(Message::create(
      MessageType::PROCESS_START_REQUEST,
      Map{{"sender", "@"}, {"channel", "service:depot:depot1.example.org:process"}, {"command", kelm::types::List{"echo", "on the depot"}}}));
  EXPECT_TRUE(collector->wait_for("process_data_read", "stdout", "on the depot\n")) << depot_log(depot);
  ASSERT_TRUE(collector->wait_for("process_stop_event")) << depot_log(depot);
  EXPECT_EQ(collector->first("process_stop_event")->get("exit_code").as_int(), 0);
  // The output of `echo` would look the same from any machine. The sender shows that the process
  // was started by the depot server and not by the configuration server.
  EXPECT_EQ(collector->first("process_start_event")->sender(), "host:depot1.example.org");
  client->stop();
}

}  // namespace
}  // namespace vozarerid::e2e
