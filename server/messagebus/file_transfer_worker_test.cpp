// The file-transfer worker against the test Redis: requests on the service channel, answers on
// the requester's channel, aborts on the worker's instance channel, and the refusals of files
// outside the log directory (below a fixed-path root of the test) or above the size limit.

#include "server/messagebus/file_transfer_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/uuid4.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::Map;

// Sender of the test requests and also the stream that converse_async reads the answers from.
constexpr const char* kRequester = "user:requester";

std::string error_text(const Message& message) { return message.get("error").as_map().at("message").as_string(); }

// Keeps the order of arrival, so index i of the result is the i-th message of that type. The tests
// index into it on that ground.
std::vector<Message> of_type(const std::vector<Message>& messages, MessageType type) {
  std::vector<Message> found;
  for (const Message& m : messages) {
    if (m.message_class().type() == type) found.push_back(m);
  }
  return found;
}

// Called with everything received so far; returns true when the conversation is over. It may send
// further messages (an abort) through `send_message`.
using Reaction = std::function<asio::awaitable<bool>(const std::vector<Message>&)>;

class FileTransferWorkerTest : public testing::BusRedisTest {
 protected:
  // A skip raised in the base set-up leaves just that function, so it has to be asked for here;
  // otherwise the rest of this set-up would run for a skipped test.
  void SetUp() override {
    BusRedisTest::SetUp();
    if (IsSkipped()) return;
    // Has to match the log directory that the worker's check derives from the system root set by
    // scoped_root_. With another path here the downloads meant to succeed would be refused.
    log_dir_ = root_.path() / "var/log/kelm";
    fs::create_directories(log_dir_);
  }

  // Builds a request with a fresh file id, so that transfers of several requests stay apart.
  // Entries of `extra` are applied last and win over the defaults, for example {"follow", true}.
  Message download(const std::string& path, Map extra = {}) {
    Map fields{{"sender", kRequester}, {"channel", settings_.service_channel()}, {"file_id", kelm::utils::new_uuid4()},
               {"path", path}};
    for (auto& [key, value] : extra) fields.insert_or_assign(key, value);
    return Message::create(MessageType::FILE_DOWNLOAD_REQUEST, std::move(fields));
  }

  // Starts the worker, sends `requests` to the service channel and collects what comes back on the
  // requester's channel until `done` says so (or 10 s pass without a message); stops the worker.
  std::vector<Message> converse(std::vector<Message> requests, Reaction done) {
    return run(converse_async(std::move(requests), std::move(done)));
  }

  // The order matters: the worker starts first, then the reply reader is given its channel, and
  // the requests go out last. An answer can therefore not arrive before someone listens for it.
  // The handler captures locals by reference, which holds because they live in this coroutine's
  // frame until get_messages has returned.
  asio::awaitable<std::vector<Message>> converse_async(std::vector<Message> requests, Reaction done) {
    auto worker = co_await async_file_transfer_startup(bus(), settings_);
    MessageReader replies{bus()};
    // In Redis streams "$" stands for entries newer than the current end, so answers left by
    // earlier use of the channel are not read.
    const ChannelStartIds channels{{kRequester, "$"}};
    co_await replies.set_channels(channels);
    std::vector<Message> got;
    MessageHandler handler = [&](ReceivedMessage& received) -> asio::awaitable<void> {
      got.push_back(received.message);
      // `done` sees the whole list including the message just added, and is asked again after each
      // one. A reaction that sends something must remember that it has done so.
      if (co_await done(got)) co_await replies.stop(false);
    };
    // Each send is awaited before the next, so the requests stand in the stream in the order of
    // the vector. The refusal test compares answers by position and needs that.
    for (Message& request : requests) co_await bus().send_message(request);
    co_await replies.get_messages(handler, 10);
    // Before the shutdown stops them: did the transfers end by themselves?
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls for at most 500 * 20 ms = 10 s and leaves early once no transfer is listed. The wait
    // is needed because the conversation can end before the worker has acted on the last message,
    // such as an abort.
    for (int i = 0; i < 500 && !kelm::messagebus::get_file_transfers().empty(); ++i) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    transfers_ended_ = kelm::messagebus::get_file_transfers().empty();
    co_await async_file_transfer_shutdown(std::move(worker));
    co_return got;
  }

  // Counts messages of one type and lets the others pass uncounted, though they are still
  // collected. The lambda captures by value because it is used after this function has returned.
  static Reaction until(MessageType type, std::size_t count = 1) {
    return [type, count](const std::vector<Message>& got) -> asio::awaitable<bool> {
      co_return of_type(got, type).size() >= count;
    };
  }

  // Must be declared before scoped_root_, whose initialiser reads its path. Destruction runs in
  // reverse, so scoped_root_ goes first, while the directory still exists.
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot scoped_root_{root_.path().string()};
  fs::path log_dir_;
  // Set before the worker is shut down, so true means that the transfers ended without the
  // shutdown's help.
  bool transfers_ended_ = false;
  // Gives the service channel "service:depot:depot.example.org:filetransfer" and the instance
  // channel "service_worker:test:1:filetransfer".
  FileTransferWorkerSettings settings_{"depot.example.org", "service_worker:test:1"};
};

// The file is one byte longer than a chunk. Chunk 0 is full, chunk 1 holds the single "b", and
// those two already make up the announced size; the end is marked by a third chunk with number 2
// and `last` set. Hence the conversation waits for three chunks, not two.
TEST_F(FileTransferWorkerTest, DownloadsALogFileInChunksFromTheWorker) {
  kelm::testing::write_file(log_dir_ / "big.log", std::string(kelm::messagebus::DEFAULT_CHUNK_SIZE, 'a') + "b");
  const std::vector<Message> got = converse({download((log_dir_ / "big.log").string())}, until(MessageType::FILE_CHUNK, 3));
  const std::vector<Message> information = of_type(got, MessageType::FILE_DOWNLOAD_INFORMATION);
  ASSERT_EQ(information.size(), 1u);
  EXPECT_EQ(information[0].get("size").as_int(), kelm::messagebus::DEFAULT_CHUNK_SIZE + 1);
  EXPECT_EQ(information[0].sender(), "service_worker:test:1");
  EXPECT_EQ(information[0].back_channel(), "service_worker:test:1:filetransfer");
  const std::vector<Message> chunks = of_type(got, MessageType::FILE_CHUNK);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].get("data").as_bytes().data.size(), static_cast<std::size_t>(kelm::messagebus::DEFAULT_CHUNK_SIZE));
  EXPECT_EQ(chunks[1].get("data").as_bytes().data, "b");
  EXPECT_EQ(chunks[2].get("number").as_int(), 2);
  EXPECT_TRUE(chunks[2].get("last").as_bool());
}

// A followed file has no end of its own, so the size is null and no chunk is marked as last. The
// transfer has to be ended from outside, by an abort sent to the back channel that the information
// message names.
TEST_F(FileTransferWorkerTest, FollowModeEndsWithAnAbortOnTheInstanceChannel) {
  kelm::testing::write_file(log_dir_ / "follow.log", "line 1\n");
  const Message request = download((log_dir_ / "follow.log").string(), Map{{"follow", true}});
  bool aborted = false;
  Reaction abort_after_first_chunk = [&](const std::vector<Message>& got) -> asio::awaitable<bool> {
    // Waits for a chunk so that the abort meets a running transfer. The flag keeps the abort from
    // being sent twice.
    if (!aborted && !of_type(got, MessageType::FILE_CHUNK).empty()) {
      aborted = true;
      // Relies on the information message arriving before the first chunk; `at` throws if it did
      // not.
      const Message information = of_type(got, MessageType::FILE_DOWNLOAD_INFORMATION).at(0);
      // Sent to the worker's own channel, since on the service channel the consumer group could
      // give it to a worker that does not run this transfer. The file id of the request tells
      // which transfer is meant.
      Message abort = Message::create(MessageType::FILE_DOWNLOAD_ABORT_REQUEST,
                                      Map{{"sender", kRequester}, {"channel", std::string(information.back_channel())},
                                          {"file_id", request.get("file_id")}});
      co_await bus().send_message(abort);
      co_return true;
    }
    co_return false;
  };
  const std::vector<Message> got = converse({request}, abort_after_first_chunk);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(transfers_ended_);
  EXPECT_TRUE(of_type(got, MessageType::FILE_DOWNLOAD_INFORMATION).at(0).get("size").is_null());
  for (const Message& chunk : of_type(got, MessageType::FILE_CHUNK)) EXPECT_FALSE(chunk.get("last").as_bool());
  EXPECT_TRUE(of_type(got, MessageType::FILE_TRANSFER_ERROR).empty());
}

// Each path is refused for one reason. From var/log/kelm, "../../../secret.txt" climbs back to the
// root, link.log lies inside the directory but points out of it, and kelm-x shares the leading
// text "kelm" without lying below it, so comparing paths as plain text prefixes would let it
// through.
TEST_F(FileTransferWorkerTest, RefusesFilesOutsideTheLogDirectoryAndAboveTheLimit) {
  const fs::path outside = root_.path() / "secret.txt";
  kelm::testing::write_file(outside, "secret");
  fs::create_directories(root_.path() / "var/log/kelm-x");
  kelm::testing::write_file(root_.path() / "var/log/kelm-x/sibling.log", "sibling");
  fs::create_symlink(outside, log_dir_ / "link.log");
  {
    kelm::testing::write_file(log_dir_ / "huge.log", "");
    // One byte above the limit, 500000001, in an allowed place, so that the size alone causes the
    // refusal.
    fs::resize_file(log_dir_ / "huge.log", FILE_DOWNLOAD_MAX_SIZE + 1);  // sparse
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {outside.string(), "is not in allowed paths"},
      {(log_dir_ / "../../../secret.txt").string(), "is not in allowed paths"},
      {(log_dir_ / "link.log").string(), "is not in allowed paths"},
      {(root_.path() / "var/log/kelm-x/sibling.log").string(), "is not in allowed paths"},
      {(log_dir_ / "missing.log").string(), "does not exist"},
      {(log_dir_ / "huge.log").string(), "is too large"},
  };
  std::vector<Message> requests;
  for (const Case& c : cases) requests.push_back(download(c.path));
  requests.push_back(download(""));
  // Null instead of a path. The answer then has no "File <path>" part, which is why it is checked
  // apart from the table below.
  requests.back().set("path", nullptr);
  // Six table rows and the null path make seven errors to wait for. The requests are copied in, as
  // their ids are compared afterwards.
  const std::vector<Message> got = converse(requests, until(MessageType::FILE_TRANSFER_ERROR, requests.size()));
  const std::vector<Message> errors = of_type(got, MessageType::FILE_TRANSFER_ERROR);
  ASSERT_EQ(errors.size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The text quotes the path as it was sent, so the link case shows ".../link.log" and not the
    // file it leads to.
    EXPECT_EQ(error_text(errors[i]), "File " + cases[i].path + " " + cases[i].error);
    EXPECT_EQ(errors[i].ref_id(), requests[i].id());
    EXPECT_EQ(errors[i].sender(), "service_worker:test:1");
  }
  EXPECT_EQ(error_text(errors.back()), "No path specified");
  EXPECT_TRUE(of_type(got, MessageType::FILE_DOWNLOAD_INFORMATION).empty());
}

// The limit is inclusive: 500000000 bytes pass, while the refusal test shows one more byte
// failing. The check is called directly, without a worker, so the large file is never transferred.
TEST_F(FileTransferWorkerTest, AFileOfExactlyTheLimitPassesTheCheck) {
  kelm::testing::write_file(log_dir_ / "limit.log", "");
  fs::resize_file(log_dir_ / "limit.log", FILE_DOWNLOAD_MAX_SIZE);
  std::vector<Message> sent;
  // Stands in for the bus. A refusal would be sent through it, so an empty `sent` shows that the
  // requester was told nothing.
  kelm::messagebus::FileTransferSend send = [&sent](Message m) -> asio::awaitable<void> {
    sent.push_back(std::move(m));
    co_return;
  };
  const FileTransferCheck check = run(check_filetransfer_message(download((log_dir_ / "limit.log").string()), send, "w"));
  EXPECT_TRUE(check.allowed);
  // An allowed download hands over the open file, which the transfer then reads from, so a valid
  // descriptor belongs to the result.
  ASSERT_NE(check.file, nullptr);
  EXPECT_GE(check.file->get(), 0);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace vozarerid::messagebus
