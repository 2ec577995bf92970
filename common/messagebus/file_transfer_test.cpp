// File transfers through the dispatcher on a loop of the test, with the messages sent collected:
// uploads (name containment, free names, mode, chunk order, time-out) and downloads (chunking,
// empty files, follow mode ended by an abort, unknown and duplicate transfers).

#include "common/messagebus/file_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/testing/temp_dir.hpp"
#include "common/utils/uuid4.hpp"

namespace kelm::messagebus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using types::Bytes;
using types::Map;

// An awaitable runs only once it is awaited, so the message is stored when the transfer awaits the
// send, not when the lambda returns. Both parameters are taken by value and live in the coroutine
// frame; a reference to the lambda's argument would dangle by then.
asio::awaitable<void> collect(std::vector<Message>* out, Message message) {
  out->push_back(std::move(message));
  co_return;
}

// Entries of `extra` replace the defaults of the same key. Message::create then validates the map
// and drops keys that the message class does not know.
Message request(MessageType type, const std::string& file_id, Map extra = {}) {
  // The back channel is where the answers must arrive: response_channel() prefers it and falls
  // back to the sender only when it is empty.
  Map fields{{"sender", "user:admin"}, {"channel", "host:client.example.org"},
             {"back_channel", "session:0f8fad5b-d9cb-469f-a165-70867728950e"}, {"file_id", file_id}};
  for (auto& [key, value] : extra) fields.insert_or_assign(key, value);
  return Message::create(type, std::move(fields));
}

// The error field holds a map in the shape that Error::to_value writes, with the text under
// "message".
std::string error_text(const Message& message) {
  return message.get("error").as_map().at("message").as_string();
}

// The loop runs only while a test is inside run_until or run_for, on the test's own thread, so
// `sent_` needs no lock although file work happens on pool threads. Timing, pool and registry are
// process-wide, so each test sets them up anew and leaves no running transfer behind.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Managers look every 20 ms, which keeps the tests quick, while the chunk time-out stays far
    // above the 20 second limit of run_until and cannot fire by accident.
    set_file_transfer_timing({.chunk_timeout = 300, .manager_interval = 0.02, .follow_interval = 0.02});
    set_file_transfer_pool(pool_.get_executor());
  }
  // The stop only sets things in motion; the loop has to run until the registry is empty, because
  // a transfer still registered would outlive the loop it runs on.
  void TearDown() override {
    asio::co_spawn(loop_, stop_running_file_transfers(), asio::detached);
    run_until([] { return get_file_transfers().empty(); });
    set_file_transfer_timing({});
    // A pool thread may still be handing its last result to the loop: it ends before the loop does.
    pool_.join();
  }

  // Only queues the dispatch: nothing happens until the loop is run by one of the waiting methods.
  // The sender given here is the one the tests expect in the answers.
  void dispatch(Message message) {
    FileTransferSend send = [this](Message m) { return collect(&sent_, std::move(m)); };
    asio::co_spawn(loop_, process_messagebus_message(std::move(message), send, {.sender = "host:server.example.org"}),
                   asio::detached);
  }

  // Runs the loop in slices of 5 ms and checks the condition between them, never inside a handler.
  // A condition that already holds returns true without running anything; one that stays false
  // gives up after 20 seconds instead of hanging the test.
  bool run_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A context that ran out of work is stopped, and running it again would return at once. A test
    // that called run_for itself may have left it so.
    loop_.restart();
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.run_for(std::chrono::milliseconds(5));
      loop_.restart();
    }
    return true;
  }

  // Runs until a message of `type` was sent; returns the last one of that type.
  Message wait_for(MessageType type, std::size_t count = 1) {
    // The count covers the whole test, as `sent_` is not cleared: the second error is asked for
    // with 2, even when the first was read long ago.
    const auto counted = [&] {
      std::size_t n = 0;
      for (const Message& m : sent_) n += m.message_class().type() == type;
      return n >= count;
    };
    EXPECT_TRUE(run_until(counted)) << "no " << to_text(type) << " sent";
    // The count-th of its type in the order sent: a later one may already be there.
    std::size_t seen = 0;
    for (const Message& m : sent_) {
      // `seen` grows only for messages of the wanted type, since the left operand is tested first.
      // With a response and then two chunks sent, chunk 2 is the third message.
      if (m.message_class().type() == type && ++seen == count) return m;
    }
    // Reached only after the expectation above has failed. The stand-by message lets the function
    // return; reading a field its class lacks makes Message::get throw, which ends the test.
    return request(MessageType::FILE_DOWNLOAD_ABORT_REQUEST, utils::new_uuid4());
  }

  std::vector<Message> of_type(MessageType type) const {
    std::vector<Message> found;
    for (const Message& m : sent_) {
      if (m.message_class().type() == type) found.push_back(m);
    }
    return found;
  }

  Message upload_request(const std::string& file_id, const std::string& name, Map extra = {}) {
    extra.insert_or_assign("name", name);
    extra.insert_or_assign("content_type", "text/plain");
    // A directory given by the caller stays; the fixture's own is only the default.
    if (!extra.contains("destination_dir")) extra.insert_or_assign("destination_dir", dir_.path().string());
    return request(MessageType::FILE_UPLOAD_REQUEST, file_id, std::move(extra));
  }

  // Uploads `content` in one chunk; returns the final path.
  std::string upload(const std::string& name, const std::string& content, bool overwrite = false) {
    const std::string id = utils::new_uuid4();
    dispatch(upload_request(id, name, Map{{"overwrite", overwrite}}));
    // The counter rises once per upload and then serves both waits: the third call waits for the
    // third response and the third result. A test that also completes uploads by other means would
    // put these numbers out of step.
    const std::string path = wait_for(MessageType::FILE_UPLOAD_RESPONSE, ++uploads_).get("path").as_string();
    // Sent only after the response, when the upload is registered; a chunk for an unknown file id
    // is refused.
    dispatch(request(MessageType::FILE_CHUNK, id, Map{{"number", 1}, {"last", true}, {"data", Bytes(content)}}));
    EXPECT_EQ(wait_for(MessageType::FILE_UPLOAD_RESULT, uploads_).get("path").as_string(), path);
    return path;
  }

  // Declared before the pool and therefore destroyed after it, since pool threads post their
  // results to this loop.
  asio::io_context loop_;
  // The blocking file work of this test's transfers, owned like the daemon's worker owns its pool.
  asio::thread_pool pool_{2};
  // Every message sent by the transfers of this test, in sending order.
  std::vector<Message> sent_;
  TempDir dir_;
  std::size_t uploads_ = 0;
};

// Both chunks are dispatched without a wait in between, so with two pool threads the content is
// right only if the appends keep their order.
TEST_F(FileTransferTest, UploadWritesTheChunksInOrderAndAnswersOnTheRequestsChannel) {
  const std::string id = utils::new_uuid4();
  dispatch(upload_request(id, "report.txt"));
  const Message response = wait_for(MessageType::FILE_UPLOAD_RESPONSE);
  EXPECT_EQ(response.channel(), "session:0f8fad5b-d9cb-469f-a165-70867728950e");
  // The dispatch options name no back channel, so the transfer announces "$".
  EXPECT_EQ(response.back_channel(), "$");
  EXPECT_EQ(response.sender(), "host:server.example.org");
  EXPECT_EQ(response.get("file_id").as_string(), id);
  EXPECT_EQ(response.get("path").as_string(), (dir_.path() / "report.txt").string());
  dispatch(request(MessageType::FILE_CHUNK, id, Map{{"number", 1}, {"data", Bytes("first ")}}));
  dispatch(request(MessageType::FILE_CHUNK, id, Map{{"number", 2}, {"last", true}, {"data", Bytes("second")}}));
  wait_for(MessageType::FILE_UPLOAD_RESULT);
  EXPECT_EQ(read_file(dir_.path() / "report.txt"), "first second");
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "report.txt").c_str(), &info), 0);
  // The mask leaves only the permission bits. The mode must be exactly 0660: under a umask of 022,
  // a plain creation with 0660 would give 0640.
  EXPECT_EQ(info.st_mode & 0777, 0660);
  // Waits instead of checking at once, so that the test does not depend on the registry being
  // cleared before the result is sent.
  EXPECT_TRUE(run_until([] { return get_file_transfers().empty(); }));
  EXPECT_TRUE(of_type(MessageType::FILE_TRANSFER_ERROR).empty());
}

// The number goes after the whole name, extension included, and the next free one is taken: .1,
// then .2. Overwriting goes back to the plain name and leaves the numbered files alone.
TEST_F(FileTransferTest, UploadOfAnExistingNameGetsANumberedSuffixUnlessOverwriting) {
  EXPECT_EQ(upload("report.txt", "one"), (dir_.path() / "report.txt").string());
  EXPECT_EQ(upload("report.txt", "two"), (dir_.path() / "report.txt.1").string());
  EXPECT_EQ(upload("report.txt", "three"), (dir_.path() / "report.txt.2").string());
  EXPECT_EQ(upload("report.txt", "four", true), (dir_.path() / "report.txt").string());
  // "four" alone shows that the old content was replaced; an append would have left "onefour".
  EXPECT_EQ(read_file(dir_.path() / "report.txt"), "four");
  EXPECT_EQ(read_file(dir_.path() / "report.txt.1"), "two");
}

// Each name would lead out of the destination or to the directory itself: by a parent step,
// through a symlink, as an absolute path (which replaces the directory when paths are joined), or
// as "." and the empty name.
TEST_F(FileTransferTest, UploadRefusesNamesOutsideTheDestination) {
  const TempDir outside;
  fs::create_directory(dir_.path() / "dest");
  fs::create_symlink(outside.path(), dir_.path() / "dest" / "link");
  // The target does not exist, so an existence check on the link says no, yet creating a file
  // through it would create the target outside.
  fs::create_symlink(outside.path() / "file", dir_.path() / "dest" / "filelink");
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"../escape.txt", "Invalid name"}, {".", "Invalid name"},          {"link/x.txt", "Invalid name"},
      {"filelink", "Invalid name"},      {"/tmp/absolute", "Invalid name"}, {"", "Invalid name"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    dispatch(upload_request(utils::new_uuid4(), cases[i].name, Map{{"destination_dir", (dir_.path() / "dest").string()}}));
    // Errors add up over the loop, so case i waits for error i + 1.
    EXPECT_EQ(error_text(wait_for(MessageType::FILE_TRANSFER_ERROR, i + 1)), cases[i].error);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  // Still empty, so neither symlink was followed.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(of_type(MessageType::FILE_UPLOAD_RESPONSE).empty());
}

TEST_F(FileTransferTest, UploadWithoutDestinationOrContentTypeIsRefused) {
  Message no_destination = upload_request(utils::new_uuid4(), "a.txt");
  // Setting null removes the field after creation. Message::set does not validate again, so the
  // request reaches the upload's own check.
  no_destination.set("destination_dir", nullptr);
  dispatch(no_destination);
  const Message error = wait_for(MessageType::FILE_TRANSFER_ERROR);
  EXPECT_EQ(error_text(error), "Invalid destination_dir");
  // The reference id ties the error to the message that caused it, here the request itself.
  EXPECT_EQ(error.ref_id(), no_destination.id());
  Message no_type = upload_request(utils::new_uuid4(), "a.txt");
  no_type.set("content_type", "");
  dispatch(no_type);
  EXPECT_EQ(error_text(wait_for(MessageType::FILE_TRANSFER_ERROR, 2)), "Invalid content_type");
}

// The request names the fixture's directory, yet the file must land in `working`. The chunk then
// takes the ordinary dispatcher, which shows that this upload is registered like the others.
TEST_F(FileTransferTest, UploadIntoAGivenDirectoryWhateverTheRequestNames) {
  const TempDir working;
  const std::string id = utils::new_uuid4();
  FileTransferSend send = [this](Message m) { return collect(&sent_, std::move(m)); };
  asio::co_spawn(loop_, start_file_upload(upload_request(id, "dropped.txt"), working.path(), send), asio::detached);
  EXPECT_EQ(wait_for(MessageType::FILE_UPLOAD_RESPONSE).get("path").as_string(), (working.path() / "dropped.txt").string());
  dispatch(request(MessageType::FILE_CHUNK, id, Map{{"number", 1}, {"last", true}, {"data", Bytes("x")}}));
  wait_for(MessageType::FILE_UPLOAD_RESULT);
  EXPECT_EQ(read_file(working.path() / "dropped.txt"), "x");
}

TEST_F(FileTransferTest, UploadChunkOutOfOrderEndsTheUploadAndKeepsThePartialFile) {
  const std::string id = utils::new_uuid4();
  dispatch(upload_request(id, "part.txt"));
  wait_for(MessageType::FILE_UPLOAD_RESPONSE);
  // The first chunk must be number 1, so 2 is already out of order. The error refers to this
  // chunk, not to the upload request.
  const Message chunk = request(MessageType::FILE_CHUNK, id, Map{{"number", 2}, {"data", Bytes("late")}});
  dispatch(chunk);
  const Message error = wait_for(MessageType::FILE_TRANSFER_ERROR);
  EXPECT_EQ(error_text(error), "Expected chunk number 1");
  EXPECT_EQ(error.ref_id(), chunk.id());
  EXPECT_TRUE(run_until([] { return get_file_transfers().empty(); }));
  EXPECT_TRUE(fs::exists(dir_.path() / "part.txt"));
  // Only the one error: the manager does not report the stop again.
  loop_.run_for(std::chrono::milliseconds(100));
  // The 100 ms are five manager intervals of 20 ms, enough for the manager to have seen the stop
  // flag.
  EXPECT_EQ(of_type(MessageType::FILE_TRANSFER_ERROR).size(), 1u);
}

TEST_F(FileTransferTest, UploadTimesOutWhenTheSenderGoesSilent) {
  // Must come before the dispatch. With a look every 20 ms, the error is due shortly after 100 ms
  // of silence following the last chunk.
  set_file_transfer_timing({.chunk_timeout = 0.1, .manager_interval = 0.02, .follow_interval = 0.02});
  const std::string id = utils::new_uuid4();
  dispatch(upload_request(id, "silent.txt"));
  wait_for(MessageType::FILE_UPLOAD_RESPONSE);
  dispatch(request(MessageType::FILE_CHUNK, id, Map{{"number", 1}, {"data", Bytes("some")}}));
  const Message error = wait_for(MessageType::FILE_TRANSFER_ERROR);
  EXPECT_EQ(error_text(error), "File transfer timed out while waiting for next chunk");
  EXPECT_EQ(read_file(dir_.path() / "silent.txt"), "some");
  // No wait is needed here: a failing transfer leaves the registry before its error is sent.
  EXPECT_TRUE(get_file_transfers().empty());
}

TEST_F(FileTransferTest, UploadStoppedBeforeItsLastChunkEndsWithAnError) {
  const std::string id = utils::new_uuid4();
  dispatch(upload_request(id, "stopped.txt"));
  wait_for(MessageType::FILE_UPLOAD_RESPONSE);
  // The abort is matched by file id alone, so it stops an upload too. Without a last chunk the
  // manager reports this as an error.
  dispatch(request(MessageType::FILE_DOWNLOAD_ABORT_REQUEST, id));
  EXPECT_EQ(error_text(wait_for(MessageType::FILE_TRANSFER_ERROR)), "File transfer stopped before completion");
}

// A chunk size of 0 selects the default. The 262145 bytes go out as 262144, then 1, then an empty
// piece: a short piece is not yet the last, only an empty read is. Download chunks count from 0,
// upload chunks from 1.
TEST_F(FileTransferTest, DownloadOneByteOverTheChunkSizeSendsThreeChunks) {
  write_file(dir_.path() / "big.log", std::string(DEFAULT_CHUNK_SIZE, 'a') + "b");
  const std::string id = utils::new_uuid4();
  dispatch(request(MessageType::FILE_DOWNLOAD_REQUEST, id, Map{{"path", (dir_.path() / "big.log").string()}, {"chunk_size", 0}}));
  const Message information = wait_for(MessageType::FILE_DOWNLOAD_INFORMATION);
  EXPECT_EQ(information.get("size").as_int(), DEFAULT_CHUNK_SIZE + 1);
  EXPECT_EQ(information.back_channel(), "$");
  wait_for(MessageType::FILE_CHUNK, 3);
  const std::vector<Message> chunks = of_type(MessageType::FILE_CHUNK);
  ASSERT_EQ(chunks.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].get("number").as_int(), i);
  EXPECT_EQ(chunks[0].get("data").as_bytes().data.size(), static_cast<std::size_t>(DEFAULT_CHUNK_SIZE));
  EXPECT_EQ(chunks[1].get("data").as_bytes().data, "b");
  EXPECT_TRUE(chunks[2].get("data").as_bytes().data.empty());
  EXPECT_FALSE(chunks[1].get("last").as_bool());
  EXPECT_TRUE(chunks[2].get("last").as_bool());
  EXPECT_TRUE(run_until([] { return get_file_transfers().empty(); }));
}

// The very first read is empty, so chunk 0 is also the last one, and the size is a real 0 rather
// than null.
TEST_F(FileTransferTest, DownloadOfAnEmptyFileSendsOneEmptyLastChunk) {
  write_file(dir_.path() / "empty.log", "");
  dispatch(request(MessageType::FILE_DOWNLOAD_REQUEST, utils::new_uuid4(), Map{{"path", (dir_.path() / "empty.log").string()}}));
  EXPECT_EQ(wait_for(MessageType::FILE_DOWNLOAD_INFORMATION).get("size").as_int(), 0);
  const Message chunk = wait_for(MessageType::FILE_CHUNK);
  EXPECT_EQ(chunk.get("number").as_int(), 0);
  EXPECT_TRUE(chunk.get("last").as_bool());
  EXPECT_TRUE(chunk.get("data").as_bytes().data.empty());
}

// The size is null because a followed file may still grow. An empty read means waiting here, so no
// chunk carries the last flag, and an abort is the normal end, without an error.
TEST_F(FileTransferTest, DownloadInFollowModeSendsAppendedDataUntilAborted) {
  const fs::path log = dir_.path() / "follow.log";
  write_file(log, "line 1\n");
  const std::string id = utils::new_uuid4();
  dispatch(request(MessageType::FILE_DOWNLOAD_REQUEST, id, Map{{"path", log.string()}, {"follow", true}}));
  EXPECT_TRUE(wait_for(MessageType::FILE_DOWNLOAD_INFORMATION).get("size").is_null());
  // Waiting for the first line before appending the second keeps them in separate chunks.
  EXPECT_EQ(wait_for(MessageType::FILE_CHUNK).get("data").as_bytes().data, "line 1\n");
  std::ofstream(log, std::ios::app) << "line 2\n" << std::flush;
  EXPECT_EQ(wait_for(MessageType::FILE_CHUNK, 2).get("data").as_bytes().data, "line 2\n");
  dispatch(request(MessageType::FILE_DOWNLOAD_ABORT_REQUEST, id));
  EXPECT_TRUE(run_until([] { return get_file_transfers().empty(); }));
  for (const Message& chunk : of_type(MessageType::FILE_CHUNK)) EXPECT_FALSE(chunk.get("last").as_bool());
  EXPECT_TRUE(of_type(MessageType::FILE_TRANSFER_ERROR).empty());
}

// A directory gets the same text as a missing file, and a request without a path gets its own.
// Every refusal refers to its request and leaves nothing registered.
TEST_F(FileTransferTest, DownloadRefusals) {
  fs::create_directory(dir_.path() / "directory");
  struct Case {
    Map fields;
    std::string error;
  };
  const std::string missing = (dir_.path() / "missing.log").string();
  const std::string directory = (dir_.path() / "directory").string();
  const std::vector<Case> cases = {
      {Map{}, "File path missing"},
      {Map{{"path", missing}}, "File '" + missing + "' is missing or file path is incorrect"},
      {Map{{"path", directory}}, "File '" + directory + "' is missing or file path is incorrect"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Message download = request(MessageType::FILE_DOWNLOAD_REQUEST, utils::new_uuid4(), cases[i].fields);
    dispatch(download);
    const Message error = wait_for(MessageType::FILE_TRANSFER_ERROR, i + 1);
    EXPECT_EQ(error_text(error), cases[i].error);
    EXPECT_EQ(error.ref_id(), download.id());
  }
  EXPECT_TRUE(get_file_transfers().empty());
}

// The error numbers run through all three parts: 1 for the unknown id, 2 and 3 for the duplicate
// upload, 4 for the chunk sent to a download.
TEST_F(FileTransferTest, MessagesForUnknownOrRunningTransfersAreRefused) {
  const std::string unknown = utils::new_uuid4();
  const Message chunk = request(MessageType::FILE_CHUNK, unknown, Map{{"number", 1}, {"data", Bytes("x")}});
  dispatch(chunk);
  Message error = wait_for(MessageType::FILE_TRANSFER_ERROR);
  EXPECT_EQ(error_text(error), "FileTransfer " + unknown + " not found");
  EXPECT_EQ(error.ref_id(), chunk.id());
  EXPECT_EQ(error.get("file_id").as_string(), unknown);

  // A second request for a running upload is refused and stops the running one.
  const std::string id = utils::new_uuid4();
  dispatch(upload_request(id, "dup.txt"));
  wait_for(MessageType::FILE_UPLOAD_RESPONSE);
  dispatch(upload_request(id, "dup.txt"));
  error = wait_for(MessageType::FILE_TRANSFER_ERROR, 2);
  // Only the start is compared, since the description goes on with the text of the running
  // request.
  EXPECT_TRUE(error_text(error).starts_with("File upload already running: FileUpload(")) << error_text(error);
  // This one comes from the first upload, whose manager finds the stop flag set before the last
  // chunk.
  EXPECT_EQ(error_text(wait_for(MessageType::FILE_TRANSFER_ERROR, 3)), "File transfer stopped before completion");

  // A chunk for a download is no message a download takes.
  write_file(dir_.path() / "follow.log", "x");
  const std::string download = utils::new_uuid4();
  // Follow mode keeps the download alive; a plain one of a single byte could be finished before
  // the chunk arrives.
  dispatch(request(MessageType::FILE_DOWNLOAD_REQUEST, download, Map{{"path", (dir_.path() / "follow.log").string()}, {"follow", true}}));
  wait_for(MessageType::FILE_DOWNLOAD_INFORMATION);
  dispatch(request(MessageType::FILE_CHUNK, download, Map{{"number", 1}, {"data", Bytes("x")}}));
  EXPECT_EQ(error_text(wait_for(MessageType::FILE_TRANSFER_ERROR, 4)), "Invalid message type file_chunk received");
  // No abort was sent, so it is the refused chunk that ended the download.
  EXPECT_TRUE(run_until([] { return get_file_transfers().empty(); }));
}

}  // namespace
}  // namespace kelm::messagebus
