// A depot server's file transfers in this process: the subscriptions its listener asks for, and
// requests handed to the listener as the bus client would, served from the queue with the
// messages going out through a stand-in of the bus connection.

#include "server/messagebus/remote/file_transfer_depot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async/background_tasks.hpp"
#include "common/messagebus/file_transfer.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/uuid4.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::Map;

// The tests below expect these two values to give the channels
// "service:depot:depot.example.org:filetransfer" and "service_worker:depot:1:filetransfer".
const FileTransferWorkerSettings kSettings{"depot.example.org", "service_worker:depot:1"};

// Each call makes a new `file_id`, so a test that wants to abort a transfer has to keep the
// message and read the id back from it.
Message download(const std::string& channel, const std::string& path, bool follow = false) {
  return Message::create(MessageType::FILE_DOWNLOAD_REQUEST,
                         Map{{"sender", "user:admin"}, {"channel", channel}, {"back_channel", "session:0f8fad5b-d9cb-469f-a165-70867728950e"},
                             {"file_id", kelm::utils::new_uuid4()}, {"path", path}, {"follow", follow}});
}

// With nothing subscribed there are two requests of one channel each, service channel first; once
// the service channel is listed as subscribed, the instance channel's request alone remains.
TEST(FileTransferDepotTest, SubscribesTheChannelsItLacks) {
  std::vector<Message> requests = filetransfer_subscription_requests(kSettings, {});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].channel(), "service:messagebus");
  EXPECT_EQ(requests[0].get("channels"), kelm::types::Value(kelm::types::List{"service:depot:depot.example.org:filetransfer"}));
  EXPECT_EQ(requests[0].get("operation").as_string(), "add");
  EXPECT_EQ(requests[1].get("channels"), kelm::types::Value(kelm::types::List{"service_worker:depot:1:filetransfer"}));
  requests = filetransfer_subscription_requests(kSettings, {"service:depot:depot.example.org:filetransfer"});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get("channels"), kelm::types::Value(kelm::types::List{"service_worker:depot:1:filetransfer"}));
}

// Everything on the loop runs in the test's own thread, and just while `run_until` drives it. The
// send function is called from the file-transfer pool, which is why `sent_` has a mutex.
class DepotServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = root_.path() / "var/log/kelm";
    fs::create_directories(log_dir_);
    listener_ = std::make_shared<FileTransferMessageListener>(kSettings);
    BusSend send = [this](const Message& message) {
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
    };
    // This merely schedules the start-up: `task_` stays null until `run_until` first runs the loop
    // and the completion handler stores the task. The 10 ms interval replaces the default of one
    // second to keep the tests quick.
    asio::co_spawn(loop_, async_depot_file_transfer_startup(listener_, send, 0.01),
                   [this](std::exception_ptr, std::shared_ptr<kelm::async::BackgroundTask> task) { task_ = std::move(task); });
  }
  void TearDown() override {
    asio::co_spawn(loop_, async_depot_file_transfer_shutdown(std::move(task_)), asio::detached);
    run_until([] { return kelm::messagebus::get_file_transfers().empty(); });
  }

  // Returns copies made under the lock, so a caller can inspect them while pool threads go on
  // appending to `sent_`.
  std::vector<Message> sent(MessageType type) {
    std::lock_guard lock(mutex_);
    std::vector<Message> found;
    for (const Message& m : sent_) {
      if (m.message_class().type() == type) found.push_back(m);
    }
    return found;
  }

  // The condition is tested before the loop runs, so one that already holds returns true at once.
  // Otherwise the loop runs in slices of at most 5 ms until the condition holds or 20 seconds have
  // passed, which gives false.
  bool run_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An `io_context` that ran out of work stays stopped, and `run_for` would return immediately
      // without this call.
      loop_.restart();
      loop_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Has to stay declared ahead of `scoped_root_`, whose initialiser reads its path; members are
  // destroyed in reverse, so the directory also outlives the scoped root.
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot scoped_root_{root_.path().string()};
  fs::path log_dir_;
  asio::io_context loop_;
  std::shared_ptr<FileTransferMessageListener> listener_;
  std::shared_ptr<kelm::async::BackgroundTask> task_;
  std::mutex mutex_;
  std::vector<Message> sent_;
};

TEST_F(DepotServeTest, ServesDownloadsFromTheQueueAndEndsThemByAbortsOnTheInstanceChannel) {
  kelm::testing::write_file(log_dir_ / "depot.log", "depot log\n");
  listener_->message_received(download(kSettings.service_channel(), (log_dir_ / "depot.log").string()));
  // Other servers' channels and refused paths.
  listener_->message_received(download("service:depot:other.example.org:filetransfer", (log_dir_ / "depot.log").string()));
  listener_->message_received(download(kSettings.service_channel(), (root_.path() / "etc/passwd").string()));
  // Waits for both outcomes, because the chunk and the error belong to different requests and are
  // sent from pool threads.
  ASSERT_TRUE(run_until([&] { return !sent(MessageType::FILE_CHUNK).empty() && !sent(MessageType::FILE_TRANSFER_ERROR).empty(); }));
  const std::vector<Message> information = sent(MessageType::FILE_DOWNLOAD_INFORMATION);
  // Three requests were handed over, yet one information message is expected: the other server's
  // request never enters the queue, and the path outside the log directory is answered with an
  // error instead.
  ASSERT_EQ(information.size(), 1u);
  // The answer goes to the session named as the request's back channel, while its own back channel
  // is the worker's instance channel, where the abort further down is sent.
  EXPECT_EQ(information[0].back_channel(), "service_worker:depot:1:filetransfer");
  EXPECT_EQ(information[0].channel(), "session:0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(sent(MessageType::FILE_CHUNK)[0].get("data").as_bytes().data, "depot log\n");
  EXPECT_TRUE(sent(MessageType::FILE_TRANSFER_ERROR)[0].get("error").as_map().at("message").as_string().ends_with(
      "does not exist"));

  const Message follow = download(kSettings.service_channel(), (log_dir_ / "depot.log").string(), true);
  listener_->message_received(follow);
  // The count includes the first download's information message, so two means that the followed
  // download has started as well.
  ASSERT_TRUE(run_until([&] { return sent(MessageType::FILE_DOWNLOAD_INFORMATION).size() == 2; }));
  // The first download leaves the list of transfers shortly after its last chunk; the followed one stays.
  EXPECT_TRUE(run_until([] { return kelm::messagebus::get_file_transfers().size() == 1; }));
  // The abort names the followed transfer by the `file_id` of its request and arrives on the
  // instance channel, which covers the second channel that the listener accepts.
  listener_->message_received(Message::create(
      MessageType::FILE_DOWNLOAD_ABORT_REQUEST,
      Map{{"sender", "user:admin"}, {"channel", kSettings.instance_channel()}, {"file_id", follow.get("file_id")}}));
  EXPECT_TRUE(run_until([] { return kelm::messagebus::get_file_transfers().empty(); }));
  // Still the one error of the refused path: ending a transfer by an abort adds none.
  EXPECT_EQ(sent(MessageType::FILE_TRANSFER_ERROR).size(), 1u);
}

}  // namespace
}  // namespace vozarerid::messagebus
