// A running daemon whose Redis loses all its data (a flush, a restart without persistence): the
// bus answers again without a restart, and the worker record and the application state are
// written again. The daemon gets a Redis server of its own, so that the flush touches no other test.

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/message.hpp"
#include "common/messagebus/message_types.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Clock = std::chrono::steady_clock;

// What reaches the administrator's bus connection.
class AnswerCollector : public kelm::client::MessagebusListener {
 public:
  void message_received(const Message& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // The first message that `matches`, waiting up to `timeout`.
  std::optional<Message> wait_for(const std::function<bool(const Message&)>& matches, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Message> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& message : messages_) {
        if (matches(message)) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

class RedisLossDaemonTest : public OwnRedisDaemonTest {
 protected:
  void TearDown() override {
    if (client_) client_->stop();
    OwnRedisDaemonTest::TearDown();
  }

  kelm::client::ServiceClient& administrator() {
    kelm::client::ServiceClientOptions options;
    options.address = {fmt::format("https://localhost:{}", port_)};
    options.username = "adminuser";
    options.password = "admin-secret";
    options.ca_cert_file = (dir_.path() / "ssl" / "ca-cert.pem").string();
    options.maker_ca_cert_file = "/nonexistent/maker.pem";
    options.proxy_url = "";
    client_ = std::make_unique<kelm::client::ServiceClient>(std::move(options));
    client_->messagebus().reconnect_wait_min = 1;
    client_->messagebus().reconnect_wait_max = 1;
    return *client_;
  }

  // Sends `make(attempt)` once a second, while the connection is up, until a message that
  // `answered` arrives or `limit` has passed since `since`; the seconds from `since` to the answer.
  std::optional<double> ask_until_answered(kelm::client::Messagebus& bus, AnswerCollector& collector,
                                           const std::function<Message(int)>& make,
                                           const std::function<bool(const Message&)>& answered,
                                           Clock::time_point since, std::chrono::seconds limit) {
    for (int attempt = 0; Clock::now() < since + limit; ++attempt) {
      try {
        if (bus.connected()) bus.send_message(make(attempt));
      } catch (const std::exception&) {
        // Lost between the test and the send: the next attempt follows the reconnection.
      }
      if (collector.wait_for(answered, std::chrono::milliseconds(1000))) {
        return std::chrono::duration<double>(Clock::now() - since).count();
      }
    }
    return std::nullopt;
  }

  bool key_exists(const std::string& key) { return redis({"EXISTS", key}).starts_with("1"); }

  std::unique_ptr<kelm::client::ServiceClient> client_;
};

TEST_F(RedisLossDaemonTest, AfterAFlushTheBusAnswersAgainAndTheRecordsAreWrittenAgain) {
  start_daemon({"--workers", "1", "--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  ASSERT_TRUE(wait_for_log("Processing JSONRPC requests on service:depot:cs.example.org:jsonrpc"));
  const std::string worker_key = prefix_ + ":state:workers:e2e:1";
  const std::string state_key = prefix_ + ":state:application:app_state";
  ASSERT_TRUE(key_exists(worker_key));
  ASSERT_TRUE(key_exists(state_key));

  kelm::client::ServiceClient& admin = administrator();
  auto collector = std::make_shared<AnswerCollector>();
  kelm::client::MessagebusListenerRegistration registration(admin.messagebus(), collector);
  kelm::client::Messagebus& bus = admin.connect_messagebus();
  ASSERT_THAT(bus.jsonrpc("host_getIdents", List{"str"}).as_list(), ::testing::Contains(Value("client1.example.org")));

  const std::vector<pid_t> workers_before = worker_pids();
  std::map<std::string, std::string> record_before;
  for (const char* field : {"pid", "app_state"}) record_before[field] = redis({"HGET", worker_key, field});
  const std::string state_before = redis({"GET", state_key});
  redis({"FLUSHALL"});
  const auto flushed = Clock::now();

  const auto rpc_request = [](int attempt) {
    return Message::create(MessageType::JSONRPC_REQUEST, Map{{"sender", "@"},
                                                             {"channel", "service:config:jsonrpc"},
                                                             {"rpc_id", fmt::format("after-flush-{}", attempt)},
                                                             {"method", "host_getIdents"},
                                                             {"params", List{"str"}},
                                                             {"expires", kelm::messagebus::timestamp(60)}});
  };
  const auto rpc_answer = [](const Message& message) {
    return message.type() == "jsonrpc_response" && message.get("rpc_id").is_string() &&
           message.get("rpc_id").as_string().starts_with("after-flush-");
  };
  const std::optional<double> rpc_after = ask_until_answered(bus, *collector, rpc_request, rpc_answer, flushed, 10s);
  ASSERT_TRUE(rpc_after) << log();
  const Message rpc_response = *collector->wait_for(rpc_answer, 0ms);
  EXPECT_THAT(rpc_response.get("result").as_list(), ::testing::Contains(Value("client1.example.org")))
      << kelm::types::repr(Value(rpc_response.to_dict()));

  const auto process_request = [](int attempt) {
    return Message::create(MessageType::PROCESS_START_REQUEST,
                           Map{{"sender", "@"},
                               {"channel", "service:config:process"},
                               {"command", List{"echo", fmt::format("after the flush {}", attempt)}}});
  };
  const auto process_output = [](const Message& message) {
    return message.type() == "process_data_read" && message.get("stdout").is_bytes() &&
           message.get("stdout").as_bytes().data.starts_with("after the flush");
  };
  const std::optional<double> process_after =
      ask_until_answered(bus, *collector, process_request, process_output, flushed, 10s);
  ASSERT_TRUE(process_after) << log();
  std::cout << fmt::format("After FLUSHALL: bus JSON-RPC answered again after {:.2f} s, a remote process after {:.2f} s\n",
                           *rpc_after, *process_after);

  // The worker record and the application state come back with the next beat of their writers
  // (the record's every 30 s).
  for (int i = 0; i < 450 && !(key_exists(worker_key) && key_exists(state_key)); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(key_exists(worker_key)) << log();
  EXPECT_TRUE(key_exists(state_key)) << log();
  EXPECT_EQ(redis({"GET", state_key}), state_before);
  // As it was before.
  for (const char* field : {"pid", "app_state"}) {
    EXPECT_EQ(redis({"HGET", worker_key, field}), record_before.at(field)) << field;
  }
  // All of it without a restart of the worker.
  EXPECT_EQ(worker_pids(), workers_before);
}

}  // namespace
}  // namespace vozarerid::e2e
