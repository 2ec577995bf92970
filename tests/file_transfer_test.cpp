// Downloads of a log file over the message bus of a running configuration server: an
// administrator's bus connection sends the requests to the server's file-transfer channel, one of
// the two workers answers each, and aborts sent to the worker named as back channel end the
// downloads in follow mode.
//
// The daemon serves its log directory "/var/log/kelm"; the test writes a file of its own there and
// removes it (and the directory, when the test made it) afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/message.hpp"
#include "common/utils/uuid4.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::Map;

constexpr const char* kServiceChannel = "service:depot:cs.example.org:filetransfer";

// Collects every file-transfer message that reaches the administrator's connection.
class Collector : public kelm::client::MessagebusListener {
 public:
  void message_received(const Message& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }

  // Waits until `done` holds for the messages of one transfer; returns them.
  std::vector<Message> wait(const std::string& file_id, const std::function<bool(const std::vector<Message>&)>& done) {
    std::unique_lock lock(mutex_);
    std::vector<Message> of_transfer;
    changed_.wait_for(lock, 30s, [&] {
      of_transfer = select(file_id);
      return done(of_transfer);
    });
    return of_transfer;
  }

 private:
  std::vector<Message> select(const std::string& file_id) const {
    std::vector<Message> found;
    for (const Message& m : messages_) {
      if (m.has_field("file_id") && m.get("file_id").as_string() == file_id) found.push_back(m);
    }
    return found;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

std::size_t count_of(const std::vector<Message>& messages, MessageType type) {
  std::size_t n = 0;
  for (const Message& m : messages) n += m.message_class().type() == type;
  return n;
}

// The data of the chunks in the order of their numbers.
std::string received_data(const std::vector<Message>& messages) {
  std::map<std::int64_t, std::string> chunks;
  for (const Message& m : messages) {
    if (m.message_class().type() == MessageType::FILE_CHUNK) chunks[m.get("number").as_int()] = m.get("data").as_bytes().data;
  }
  std::string data;
  for (const auto& [number, piece] : chunks) data += piece;
  return data;
}

const Message& first_of(const std::vector<Message>& messages, MessageType type) {
  for (const Message& m : messages) {
    if (m.message_class().type() == type) return m;
  }
  throw std::runtime_error("no message of that type");
}

class FileTransferDaemonTest : public vozarerid::e2e::DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    std::error_code error;
    made_log_dir_ = !fs::exists(kLogDir) && fs::create_directories(kLogDir, error);
    log_file_ = fs::path(kLogDir) / ("e2e-file-transfer-" + dir_.path().filename().string() + ".log");
    std::ofstream out(log_file_, std::ios::binary);
    if (!out) GTEST_SKIP() << "cannot write to " << kLogDir;
    // One byte over a chunk.
    content_ = std::string(262144, 'x') + "y";
    out << content_;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!log_file_.empty()) fs::remove(log_file_, ignored);
    if (made_log_dir_) fs::remove(kLogDir, ignored);
    DaemonLoginTest::TearDown();
  }

  std::unique_ptr<kelm::client::ServiceClient> administrator() {
    kelm::client::ServiceClientOptions options;
    options.address = {fmt::format("https://localhost:{}", port_)};
    options.username = "adminuser";
    options.password = "admin-secret";
    options.ca_cert_file = (dir_.path() / "ssl" / "ca-cert.pem").string();
    options.proxy_url = "none";
    return std::make_unique<kelm::client::ServiceClient>(options);
  }

  static Message download_request(const std::string& path, bool follow = false) {
    return Message::create(MessageType::FILE_DOWNLOAD_REQUEST,
                           Map{{"sender", "@"}, {"channel", kServiceChannel}, {"back_channel", "$"},
                               {"file_id", kelm::utils::new_uuid4()}, {"path", path}, {"follow", follow}});
  }

  static constexpr const char* kLogDir = "/var/log/kelm";
  bool made_log_dir_ = false;
  fs::path log_file_;
  std::string content_;
};

TEST_F(FileTransferDaemonTest, AdministratorDownloadsALogFileOverTheBus) {
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  auto client = administrator();
  client->connect();
  // In arrival order, one after another.
  client->messagebus().threaded_callbacks = false;
  kelm::client::Messagebus& bus = client->connect_messagebus();
  auto collector = std::make_shared<Collector>();
  kelm::client::MessagebusListenerRegistration registration(bus, collector);

  // A whole file: its size, then chunks 0, 1 and the empty last one.
  const Message whole = download_request(log_file_.string());
  bus.send_message(whole);
  const std::string whole_id = whole.get("file_id").as_string();
  std::vector<Message> got = collector->wait(whole_id, [](const std::vector<Message>& m) {
    return count_of(m, MessageType::FILE_CHUNK) >= 3 || count_of(m, MessageType::FILE_TRANSFER_ERROR) > 0;
  });
  ASSERT_EQ(count_of(got, MessageType::FILE_TRANSFER_ERROR), 0u) << log();
  ASSERT_EQ(count_of(got, MessageType::FILE_DOWNLOAD_INFORMATION), 1u);
  EXPECT_EQ(first_of(got, MessageType::FILE_DOWNLOAD_INFORMATION).get("size").as_int(),
            static_cast<std::int64_t>(content_.size()));
  EXPECT_EQ(received_data(got), content_);
  EXPECT_TRUE(got.back().get("last").as_bool());
  EXPECT_EQ(got.back().get("number").as_int(), 2);

  // Outside the log directory: refused by the worker.
  const Message outside = download_request((dir_.path() / "vozarerid.conf").string());
  bus.send_message(outside);
  got = collector->wait(outside.get("file_id").as_string(),
                        [](const std::vector<Message>& m) { return !m.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get("error").as_map().at("message").as_string(),
            "File " + (dir_.path() / "vozarerid.conf").string() + " is not in allowed paths");

  // Follow mode, several at once: each is served by exactly one worker, sees data appended later
  // and ends by an abort sent to the worker that serves it.
  std::vector<std::string> follow_ids;
  for (int i = 0; i < 4; ++i) {
    const Message follow = download_request(log_file_.string(), true);
    follow_ids.push_back(follow.get("file_id").as_string());
    bus.send_message(follow);
  }
  std::map<std::string, std::string> back_channels;
  for (const std::string& id : follow_ids) {
    got = collector->wait(id, [this](const std::vector<Message>& m) { return received_data(m).size() >= content_.size(); });
    ASSERT_EQ(count_of(got, MessageType::FILE_DOWNLOAD_INFORMATION), 1u);
    const Message& information = first_of(got, MessageType::FILE_DOWNLOAD_INFORMATION);
    EXPECT_TRUE(information.get("size").is_null());
    back_channels[id] = std::string(information.back_channel());
  }
  std::ofstream(log_file_, std::ios::app) << "appended\n" << std::flush;
  std::set<std::string> workers;
  for (const std::string& id : follow_ids) {
    got = collector->wait(id, [this](const std::vector<Message>& m) { return received_data(m).size() >= content_.size() + 9; });
    EXPECT_EQ(received_data(got), content_ + "appended\n");
    EXPECT_EQ(count_of(got, MessageType::FILE_DOWNLOAD_INFORMATION), 1u);
    workers.insert(back_channels[id]);
    bus.send_message(Message::create(MessageType::FILE_DOWNLOAD_ABORT_REQUEST,
                                     Map{{"sender", "@"}, {"channel", back_channels[id]}, {"file_id", id}}));
  }
  for (const std::string& channel : workers) {
    EXPECT_TRUE(channel.starts_with("service_worker:e2e:") && channel.ends_with(":filetransfer")) << channel;
  }
  // One for the whole file, one per aborted download.
  EXPECT_TRUE(wait_for_log("File interaction stopped", 1 + follow_ids.size()));
  client->stop();
}

}  // namespace
