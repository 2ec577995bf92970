// Remote terminals and processes end to end: an administrator's bus connection to a running
// configuration server opens a terminal on it, runs a command there and closes it, and runs a
// process through the server's process channel.

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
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
  // Called from the connection's side while the test thread searches the list, hence the lock.
  // Nothing is ever removed, so events can be looked up in any order later.
  void message_received(const Message& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // The first message of `type` whose byte field `field` (over all such messages) holds `text`.
  bool wait_for(std::string_view type, std::string_view field = {}, const std::string& text = {}) {
    std::unique_lock lock(mutex_);
    // Checks what has already arrived before it sleeps, then again on each new message; gives
    // false after 40 seconds without a match.
    return changed_.wait_for(lock, std::chrono::seconds(40), [&] {
      std::string joined;
      bool seen = false;
      for (const auto& message : messages_) {
        if (message.type() != type) continue;
        seen = true;
        // Joined across messages because terminal output may be split anywhere: "42-d" followed by
        // "one" still counts as "42-done".
        if (!field.empty()) joined += message.get(field).as_bytes().data;
      }
      // An empty `text` is found in any string, even an empty one, so `seen` alone decides when
      // only a type is given.
      return seen && joined.find(text) != std::string::npos;
    });
  }
  // Hands out a copy, independent of the list that keeps growing. It does not wait, so callers
  // first let `wait_for` succeed for the type.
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

class RemoteOperationsTest : public DaemonLoginTest {
 protected:
  // Logs in but leaves the bus closed, so that the test can register its listener before
  // connecting it.
  std::unique_ptr<kelm::client::ServiceClient> administrator() {
    kelm::client::ServiceClientOptions options;
    options.address = {fmt::format("https://localhost:{}", port_)};
    options.username = "adminuser";
    options.password = "admin-secret";
    fs::copy_file(dir_.path() / "ssl" / "ca-cert.pem", dir_.path() / "trust.pem", fs::copy_options::overwrite_existing);
    options.ca_cert_file = (dir_.path() / "trust.pem").string();
    options.maker_ca_cert_file = (dir_.path() / "maker.pem").string();
    options.proxy_url = "none";
    auto client = std::make_unique<kelm::client::ServiceClient>(options);
    client->connect();
    return client;
  }
};

TEST_F(RemoteOperationsTest, AdministratorRunsACommandInATerminalOnTheServer) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running"));
  auto client = administrator();
  auto collector = std::make_shared<Collector>();
  // Comes before `connect_messagebus()` so that nothing is missed, and is destroyed before the
  // collector and the client declared above it.
  kelm::client::MessagebusListenerRegistration registration(client->messagebus(), collector);
  client->connect_messagebus();

  client->messagebus().send_message(Message::create(
      MessageType::TERMINAL_OPEN_REQUEST,
      Map{{"sender", "@"}, {"channel", "service:config:terminal"}, {"terminal_id", "e2e-terminal"}, {"rows", 24}, {"cols", 80}}));
  ASSERT_TRUE(collector->wait_for("terminal_open_event")) << log();
  // Copied into a string because the message it comes from is a temporary. The later write and
  // close requests are addressed to this channel.
  const std::string back_channel(collector->first("terminal_open_event")->back_channel());
  EXPECT_THAT(back_channel, ::testing::MatchesRegex("service_worker:e2e:[0-9]+:terminal"));

  // An echo of the typed line contains "$((6*7))", never "42-done", so the match proves that the
  // shell ran the command.
  client->messagebus().send_message(Message::create(
      MessageType::TERMINAL_DATA_WRITE, Map{{"sender", "@"}, {"channel", back_channel}, {"terminal_id", "e2e-terminal"},
                                            {"data", kelm::types::Bytes(std::string("echo $((6*7))-done\n"))}}));
  EXPECT_TRUE(collector->wait_for("terminal_data_read", "data", "42-done")) << log();

  client->messagebus().send_message(Message::create(
      MessageType::TERMINAL_CLOSE_REQUEST, Map{{"sender", "@"}, {"channel", back_channel}, {"terminal_id", "e2e-terminal"}}));
  EXPECT_TRUE(collector->wait_for("terminal_close_event")) << log();

  // Sent on the same connection after the terminal is closed. No process id is given; the events
  // are told apart by their type alone, which suffices for a single process.
  client->messagebus().send_message(Message::create(
      MessageType::PROCESS_START_REQUEST,
      Map{{"sender", "@"}, {"channel", "service:config:process"}, {"command", kelm::types::List{"echo", "from the server"}}}));
  EXPECT_TRUE(collector->wait_for("process_data_read", "stdout", "from the server\n")) << log();
  ASSERT_TRUE(collector->wait_for("process_stop_event")) << log();
  EXPECT_EQ(collector->first("process_stop_event")->get("exit_code").as_int(), 0);
  client->stop();
}

}  // namespace
}  // namespace vozarerid::e2e
