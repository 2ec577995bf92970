/*
 * Drives the file-transfer routes in process, without a socket. Each request is built with an
 * authenticated session and handed to the app on an event loop of its own; a recording sink
 * collects what the route sends, and an error that leaves the route is turned into text and
 * status. The tests compare that answer with the files on disk, in a store below a temporary
 * directory. googletest builds a new fixture for each test, so app, pool and store are fresh, and
 * entries have to be uploaded or prepared before a test can fetch or delete them.
 */
#include "server/filetransfer/web/filetransfer_routes.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/exceptions/request_validation_error.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/filetransfer/file_store.hpp"

namespace vozarerid::filetransfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using application::Headers;
using application::Request;
using application::Responder;
using application::Response;

// What a route answered: a whole answer, or a streamed one with the sizes of its pieces.
class Sink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(Response r) override {
    response = std::move(r);
    co_return;
  }
  asio::awaitable<void> send_head(Response head) override {
    // Replaces the whole response, body included, so the head has to come before the first chunk
    // or the text gathered so far is lost.
    response = std::move(head);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string chunk) override {
    // The size is noted before the text is joined to the body. Tests can thus read a streamed
    // answer from `response.body` like a whole one and still check how it was cut; a whole answer
    // leaves `pieces` empty.
    pieces.push_back(chunk.size());
    response.body += chunk;
    co_return;
  }
  asio::awaitable<void> send_end() override {
    ended = true;
    co_return;
  }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(Headers) override { co_return nullptr; }

  Response response;
  std::vector<std::size_t> pieces;
  bool ended = false;
};

// A body that arrives in the given pieces; with `broken_off`, the connection is lost after them.
class PiecesBody : public application::RequestBodyStream {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, bool broken_off = false)
      : pieces_(std::move(pieces)), broken_off_(broken_off) {}
  // Hands out one piece per call. An empty string means the end of the body, so an empty piece in
  // the list would look like the end to a reader.
  asio::awaitable<std::string> read() override {
    if (next_ == pieces_.size()) {
      // Takes the place of the empty string that ends a whole body, so the reader learns of the
      // loss after it has received the pieces before it.
      if (broken_off_) throw kelm::exceptions::HttpError(400, "Request body broken off");
      co_return std::string();
    }
    co_return pieces_[next_++];
  }
  // Turns true as soon as the last piece is handed out, before the read that reports the end or,
  // with `broken_off_`, throws.
  bool finished() const override { return next_ == pieces_.size(); }
  // No length is declared, so a route learns the size of these bodies only by counting what
  // arrives.
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

 private:
  std::vector<std::string> pieces_;
  bool broken_off_ = false;
  std::size_t next_ = 0;
};

// The defaults matter: `{}` as the caller of a request means alice, an ordinary user.
struct Caller {
  std::string username = "alice";
  bool admin = false;
};

// A refusal can arrive in two ways. A route that answers by itself, as with 403, fills `response`;
// one that throws, as with 507, fills `error` and perhaps `status`, and `response` holds just what
// the sink had received by then.
struct Answer {
  Response response;
  std::vector<std::size_t> pieces;
  // The text of the error that left the route, if one did, and its status when it names one.
  std::string error;
  // The status of a thrown HttpError; 0 for other errors and when nothing was thrown. The status
  // of a sent answer is in `response.status`.
  int status = 0;
};

class FileTransferRoutesTest : public ::testing::Test {
 protected:
  // The quota is copied into the settings here, so a derived fixture has to set `quota_` before it
  // calls this.
  void SetUp() override { filetransfer_setup(app_, {store_, pool_.get_executor(), quota_}); }

  // Runs one request from start to end. Without `body` the request gets no body stream at all,
  // which differs from a stream that ends at once.
  Answer call(std::string method, std::string target, const Caller& caller, Headers headers = {},
              std::optional<std::vector<std::string>> body = std::nullopt, bool broken_off = false) {
    Request request;
    request.method = std::move(method);
    request.target = target;
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    // "/file-transfer/x?delete=true" gives the path "/file-transfer/x" and the query
    // "delete=true". Without the check, npos + 1 would wrap to 0 and a target with no question
    // mark would become its own query.
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.headers = std::move(headers);
    if (body) request.body_stream = std::make_shared<PiecesBody>(std::move(*body), broken_off);
    auto session = std::make_shared<session::KELMSession>("127.0.0.1");
    session->set_username(caller.username);
    session->set_is_admin(caller.admin);
    session->set_authenticated(true);
    request.scope.session = session;
    Sink sink;
    Responder responder(sink);
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, app_.handle(request, responder), [&](std::exception_ptr error) { failure = error; });
    // Returns once the handler's coroutine has finished, even if it waited for the pool in
    // between, because the spawned coroutine counts as outstanding work of the loop. The request,
    // sink and responder on this stack therefore outlive it, and `failure` is set by then.
    loop.run();
    Answer answer{std::move(sink.response), std::move(sink.pieces), {}, 0};
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const kelm::exceptions::RequestValidationError&) {
        // Validation errors are reduced to this text and leave `status` at 0, so tests compare
        // `error` with "422" and not the status.
        answer.error = "422";
      } catch (const kelm::exceptions::HttpError& error) {
        answer.status = error.status_code();
        answer.error = error.what();
      } catch (const std::exception& error) {
        answer.error = error.what();
      }
    }
    return answer;
  }

  // Uploads `content` raw; the id.
  std::string upload(const std::string& content, Headers headers = {}, const Caller& caller = {}) {
    const Answer answer = call("POST", "/file-transfer/raw", caller, std::move(headers), std::vector<std::string>{content});
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(answer.response.status, 201) << answer.error;
    return kelm::types::json_decode(answer.response.body).as_map().at("file_id").as_string();
  }

  FileMetaData meta_of(const std::string& id) { return read_meta(store_ / (id + ".meta")); }

  // The order of these members counts: `store_` is built from `dir_`, and destruction runs
  // backwards, so the pool has joined its threads before the temporary directory goes.
  kelm::testing::TempDir dir_;
  fs::path store_ = dir_ / "file-transfer";
  asio::thread_pool pool_{2};
  application::VozareridApp app_;
  std::uint64_t quota_ = 0;
};

TEST_F(FileTransferRoutesTest, EveryRouteStreamsItsBody) {
  for (const char* path : {"/file-transfer", "/file-transfer/", "/file-transfer/raw", "/file-transfer/multipart",
                           "/file-transfer/0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    // Just the path is set, so the decision to stream has to follow from the path alone, before a
    // method is considered.
    Request head;
    head.path = path;
    EXPECT_TRUE(app_.streams_body(head)) << path;
  }
}

// Raw uploads take the file name from Content-Disposition and the type from Content-Type; the
// download carries them, or the type its name suggests, or text/plain.
TEST_F(FileTransferRoutesTest, RawUploadAndDownload) {
  // `filename` and `content_type` are what the metadata must hold, `download_type` and
  // `disposition` what the download must send. They differ on purpose: a type guessed from
  // "data.json" appears in the answer while the metadata still has none.
  const struct {
    const char* name;
    Headers upload;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string download_type;
    std::string disposition;
  } cases[] = {
      {"name and type", {{"Content-Disposition", "attachment; filename=backup.bin"}, {"Content-Type", "application/x-kelm"}},
       "backup.bin", "application/x-kelm", "application/x-kelm", "attachment; filename=\"backup.bin\""},
      {"neither", {}, std::nullopt, std::nullopt, "text/plain", "attachment"},
      {"empty type", {{"Content-Type", ""}}, std::nullopt, std::nullopt, "text/plain", "attachment"},
      // A page of whoever uploaded it: saved by the browser, never shown as a page of ours.
      {"page", {{"Content-Type", "text/html"}}, std::nullopt, "text/html", "text/html", "attachment"},
      {"name only", {{"Content-Disposition", "attachment; filename=\"report.txt\""}}, "report.txt", std::nullopt,
       "text/plain", "attachment; filename=\"report.txt\""},
      {"name of a known type", {{"Content-Disposition", "attachment; filename=\"data.json\""}}, "data.json",
       std::nullopt, "application/json", "attachment; filename=\"data.json\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = upload("content of " + std::string(c.name), c.upload);
    const FileMetaData meta = meta_of(id);
    EXPECT_EQ(meta.filename, c.filename);
    EXPECT_EQ(meta.content_type, c.content_type);
    EXPECT_EQ(meta.username, "alice");
    const Answer answer = call("GET", "/file-transfer/" + id, {});
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_EQ(answer.response.body, "content of " + std::string(c.name));
    EXPECT_EQ(answer.response.headers.get("Content-Type"), c.download_type);
    EXPECT_EQ(answer.response.headers.get("Content-Disposition"), c.disposition);
    EXPECT_EQ(answer.response.headers.get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(answer.response.headers.get("X-Content-Type-Options"), "nosniff");
    // Compares the announced length with the bytes that were really streamed, as the sink joined
    // them.
    EXPECT_EQ(answer.response.headers.get("Content-Length"), std::to_string(answer.response.body.size()));
    EXPECT_TRUE(answer.response.headers.get("Last-Modified").value_or("").ends_with(" GMT"));
  }
}

// The body is written in the order its pieces come; the download leaves in pieces of 32768 bytes.
TEST_F(FileTransferRoutesTest, LargeBodiesInPieces) {
  std::string content;
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) {
    // The number at the end tells pieces with the same letter apart: pieces 0 and 26 are both made
    // of 'a', but end in "0" and "26", so a swap would show.
    pieces.push_back(std::string(20000, static_cast<char>('a' + i % 26)) + std::to_string(i));
    content += pieces.back();
  }
  const Answer uploaded = call("POST", "/file-transfer", {}, {}, pieces);
  ASSERT_EQ(uploaded.response.status, 201) << uploaded.error;
  const std::string id = kelm::types::json_decode(uploaded.response.body).as_map().at("file_id").as_string();
  const Answer answer = call("GET", "/file-transfer/" + id, {});
  EXPECT_EQ(answer.response.body, content);
  ASSERT_FALSE(answer.pieces.empty());
  for (std::size_t i = 0; i + 1 < answer.pieces.size(); ++i) EXPECT_EQ(answer.pieces[i], 32768u);
  // The content is 40 * 20000 bytes plus 70 digits, 800070 in all: 24 full pieces and a last one
  // of 13638. The remainder works as the expected size because it isn't 0; content of an exact
  // multiple of 32768 would need another check.
  EXPECT_EQ(answer.pieces.back(), content.size() % 32768);
}

TEST_F(FileTransferRoutesTest, MultipartUploads) {
  const std::string form_type = "multipart/form-data; boundary=----form";
  // The part "note" comes first and has to be skipped. The file's content holds a line break of
  // its own, which must be kept, while the one before the closing delimiter belongs to the
  // delimiter and must not be stored.
  const auto form = [](const std::string& file_headers) {
    return "------form\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nignored\r\n"
           "------form\r\n" + file_headers + "\r\nthe file\r\nwith lines\r\n------form--\r\n";
  };
  const struct {
    const char* name;
    std::string file_headers;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
  } cases[] = {
      {"name and type",
       "Content-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\nContent-Type: application/x-kelm\r\n",
       "b.bin", "application/x-kelm"},
      {"neither", "Content-Disposition: form-data; name=\"file\"\r\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last 30 bytes begin within "the file", after "the fi". The last 10 begin after four of
    // the closing delimiter's six dashes, so the parser can't store a possible start of a
    // delimiter before it has seen the next piece.
    const std::string body = form(c.file_headers);
    // Cut in two inside the file's content and once inside the closing delimiter.
    const std::vector<std::string> pieces = {body.substr(0, body.size() - 30), body.substr(body.size() - 30, 20),
                                             body.substr(body.size() - 10)};
    const Answer answer = call("POST", "/file-transfer/multipart", {}, {{"Content-Type", form_type}}, pieces);
    ASSERT_EQ(answer.response.status, 201) << answer.error;
    const std::string id = kelm::types::json_decode(answer.response.body).as_map().at("file_id").as_string();
    EXPECT_EQ(kelm::testing::read_file(store_ / id), "the file\r\nwith lines");
    EXPECT_EQ(meta_of(id).filename, c.filename);
    EXPECT_EQ(meta_of(id).content_type, c.content_type);
  }
  // Without the part "file", or without a form, request validation refuses it and nothing is stored.
  const std::string no_file = "------form\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n------form--";
  EXPECT_EQ(call("POST", "/file-transfer/multipart", {}, {{"Content-Type", form_type}}, std::vector{no_file}).error, "422");
  EXPECT_EQ(call("POST", "/file-transfer/multipart", {}, {{"Content-Type", "text/plain"}}, std::vector{no_file}).error,
            "422");
  // Two accepted uploads with a data and a metadata file each make 4. The check for existence is
  // there because a directory_iterator throws on a missing directory.
  EXPECT_EQ(fs::exists(store_) ? std::distance(fs::directory_iterator(store_), fs::directory_iterator()) : 0, 4);
}

TEST_F(FileTransferRoutesTest, DownloadWithDeleteRemovesTheEntry) {
  const std::string kept = upload("kept");
  EXPECT_EQ(call("GET", "/file-transfer/" + kept + "?delete=false", {}).response.body, "kept");
  EXPECT_TRUE(fs::exists(store_ / kept));
  const std::string id = upload("once");
  const Answer first = call("GET", "/file-transfer/" + id + "?delete=true", {});
  EXPECT_EQ(first.response.body, "once");
  EXPECT_FALSE(fs::exists(store_ / id));
  EXPECT_FALSE(fs::exists(store_ / (id + ".meta")));
  EXPECT_EQ(call("GET", "/file-transfer/" + id, {}).error, "Invalid file ID");
  EXPECT_EQ(call("GET", "/file-transfer/" + kept + "?delete=maybe", {}).error, "422");
}

TEST_F(FileTransferRoutesTest, AccessOfOtherUsers) {
  const std::string id = upload("alice's");
  const Caller bob{"bob", false};
  const Caller admin{"root", true};
  const Caller nobody{"", false};
  EXPECT_EQ(call("GET", "/file-transfer/" + id, bob).response.status, 403);
  EXPECT_EQ(call("GET", "/file-transfer/" + id, bob).response.body, R"({"error":"Permission denied"})");
  EXPECT_EQ(call("DELETE", "/file-transfer/" + id, bob).response.status, 403);
  EXPECT_TRUE(fs::exists(store_ / id));
  EXPECT_EQ(call("GET", "/file-transfer/" + id, admin).response.body, "alice's");
  // A session without a user name stores nothing.
  EXPECT_EQ(call("POST", "/file-transfer/raw", nobody, {}, std::vector<std::string>{"x"}).response.status, 403);
  // The two files are the data and metadata of alice's entry; the refused upload added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_), fs::directory_iterator()), 2);
  // Nor may it reach an entry that names no user.
  FileMetaData ownerless = meta_of(id);
  // A missing user name must not count as equal to the empty name of `nobody`. Alice is refused as
  // well, since the entry no longer names her.
  ownerless.username.reset();
  ownerless.write_meta(store_);
  EXPECT_EQ(call("GET", "/file-transfer/" + id, nobody).response.status, 403);
  EXPECT_EQ(call("GET", "/file-transfer/" + id, {}).response.status, 403);
  // Gives the entry back to alice, without which her DELETE below would be refused.
  FileMetaData owned = ownerless;
  owned.username = "alice";
  owned.write_meta(store_);

  const Answer deleted = call("DELETE", "/file-transfer/" + id, {});
  EXPECT_EQ(deleted.response.status, 200);
  EXPECT_EQ(deleted.response.body, R"({"file_id":")" + id + R"("})");
  EXPECT_FALSE(fs::exists(store_ / id));
  // Deleting what is not there: for administrators only, answered with the id.
  EXPECT_EQ(call("DELETE", "/file-transfer/" + id, {}).response.status, 403);
  EXPECT_EQ(call("DELETE", "/file-transfer/" + id, admin).response.body, R"({"file_id":")" + id + R"("})");
}

TEST_F(FileTransferRoutesTest, InvalidFileIds) {
  const std::string complete = upload("x");
  const std::string data_only = upload("x");
  fs::remove(store_ / (data_only + ".meta"));
  const std::string meta_only = upload("x");
  fs::remove(store_ / meta_only);
  const std::string expired = upload("x");
  FileMetaData meta = meta_of(expired);
  // An expiry before the creation time has passed whatever the clock says, so the test needn't
  // wait. Both files are still there; the expiry alone makes the id invalid.
  meta.expires = meta.created - 1;
  meta.write_meta(store_);
  const std::string broken = upload("x");
  kelm::testing::write_file(store_ / (broken + ".meta"), "{");
  // An unknown id, either half of an entry missing, an expired entry and unreadable metadata share
  // one message, so the caller can't tell them apart.
  for (const std::string& id : {std::string("0f8fad5b-d9cb-469f-a165-70867728950e"), data_only, meta_only, expired, broken}) {
    EXPECT_EQ(call("GET", "/file-transfer/" + id, {}).error, "Invalid file ID") << id;
  }
  EXPECT_EQ(call("GET", "/file-transfer/" + complete, {}).response.status, 200);
  // An id in upper case is the same UUID.
  std::string upper = complete;
  // The cast to unsigned char is needed because toupper is undefined for negative values; digits
  // and dashes pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("GET", "/file-transfer/" + upper, {}).response.status, 200);
}

// A backup service method prepares an entry and writes the backup into it; the administrator
// downloads it. A restore reads an uploaded entry directly and deletes it afterwards.
TEST_F(FileTransferRoutesTest, EntriesOfTheBackupMethods) {
  const FileMetaData backup = prepare_file(store_, "root", "backup.msgpack.zstd", "binary/octet-stream");
  DataFileWriter writer(backup.file_path(store_));
  writer.write("the backup");
  // Closed before the download, so that the route finds the finished data.
  writer.close();
  const Answer downloaded = call("GET", "/file-transfer/" + backup.file_id, {"root", true});
  EXPECT_EQ(downloaded.response.body, "the backup");
  EXPECT_EQ(downloaded.response.headers.get("Content-Type"), "binary/octet-stream");
  EXPECT_EQ(downloaded.response.headers.get("Content-Disposition"), "attachment; filename=\"backup.msgpack.zstd\"");

  const std::string uploaded = upload("a backup to restore", {}, {"root", true});
  EXPECT_EQ(kelm::testing::read_file(meta_of(uploaded).file_path(store_)), "a backup to restore");
  // Removes the entry through the store's own function, not the route; the GET that follows shows
  // that the routes keep no memory of it.
  delete_file(store_, uploaded);
  EXPECT_EQ(call("GET", "/file-transfer/" + uploaded, {"root", true}).error, "Invalid file ID");
}

// An upload that does not end whole leaves nothing in the store, and its data file never holds part
// of a body: the connection lost after some pieces, the form never closed.
TEST_F(FileTransferRoutesTest, FailedUploadsLeaveNothing) {
  const std::string form_type = "multipart/form-data; boundary=----form";
  const std::string form_start =
      "------form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + std::string(3000000, 'f');
  const Answer raw = call("POST", "/file-transfer/raw", {}, {}, std::vector<std::string>(3, std::string(700000, 'r')), true);
  EXPECT_EQ(raw.status, 400);
  const Answer form = call("POST", "/file-transfer/multipart", {}, {{"Content-Type", form_type}},
                           std::vector<std::string>{form_start}, true);
  EXPECT_EQ(form.status, 400);
  // Here the body ends normally, with no error from the stream, so the missing closing delimiter
  // has to be noticed by the form's parser.
  const Answer unclosed =
      call("POST", "/file-transfer/multipart", {}, {{"Content-Type", form_type}}, std::vector<std::string>{form_start});
  EXPECT_NE(unclosed.error, "");
  // is_empty throws if the directory is missing, so this also requires that the store was created.
  EXPECT_TRUE(fs::is_empty(store_));
}

// A full disk (here: the process's file size limit, which the file system enforces the same way)
// answers 507 and leaves nothing.
TEST_F(FileTransferRoutesTest, NoRoomOnTheDiskAnswers507) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the route can answer.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // 524288 bytes, less than the first piece of 700000. Lowering just the soft limit lets the test
  // raise it again without privileges.
  limited.rlim_cur = 512 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The limit holds for the whole process and so for the pool's threads too. It is lifted straight
  // after this call, before the results are checked.
  const Answer answer = call("POST", "/file-transfer/raw", {}, {}, std::vector<std::string>(3, std::string(700000, 'r')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(answer.status, 507) << answer.error;
  EXPECT_EQ(answer.error, "Insufficient storage for the upload");
  EXPECT_TRUE(fs::is_empty(store_));
}

// What a user other than an administrator keeps in the store is bounded: an upload beyond it is
// refused with 507 and leaves nothing, whether its size was declared or not.
class FileTransferQuotaTest : public FileTransferRoutesTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which copies the value into the routes' settings.
    quota_ = 1000;
    FileTransferRoutesTest::SetUp();
  }
};

TEST_F(FileTransferQuotaTest, UploadsBeyondTheQuotaAreRefused) {
  const std::string first = upload(std::string(600, 'a'));
  // With 600 bytes stored, the first piece still fits at 900 and the second would make 1200, so
  // the refusal comes in the middle of the upload and what was written has to be removed.
  const Answer second = call("POST", "/file-transfer/raw", {}, {}, std::vector<std::string>{std::string(300, 'b'), std::string(300, 'c')});
  EXPECT_EQ(second.status, 507);
  EXPECT_EQ(second.error, "Storage quota exceeded: user 'alice' may keep at most 1000 bytes in the file-transfer store");
  const std::string form = "------form\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + std::string(500, 'm') +
                           "\r\n------form--\r\n";
  EXPECT_EQ(call("POST", "/file-transfer/multipart", {}, {{"Content-Type", "multipart/form-data; boundary=----form"}},
                 std::vector<std::string>{form}).status, 507);
  EXPECT_EQ(std::distance(fs::directory_iterator(store_), fs::directory_iterator()), 2);
  // Room for what is left; another user and an administrator have their own.
  upload(std::string(400, 'd'));
  // The 400 bytes before this bring alice to exactly 1000, and bob reaches 1000 in one upload: the
  // limit itself is still allowed.
  upload(std::string(1000, 'e'), {}, {"bob", false});
  upload(std::string(5000, 'f'), {}, {"root", true});
  // 600 + 400: the count covers the data of alice's entries, without their metadata files and
  // without what bob and root hold.
  EXPECT_EQ(stored_bytes(store_, "alice"), 1000u);
  // Deleting an entry makes room again.
  EXPECT_EQ(call("DELETE", "/file-transfer/" + first, {}).response.status, 200);
  // The deletion left 400 bytes, so these 600 fill the quota exactly again.
  upload(std::string(600, 'g'));
}

// Ids that are no UUID are refused before the directory is looked at.
TEST_F(FileTransferRoutesTest, IdsThatAreNoUuid) {
  // The last of these looks like a UUID but has one digit too few in its final group.
  for (const char* path : {"/file-transfer/abc", "/file-transfer/..", "/file-transfer/0f8fad5b-d9cb-469f-a165-70867728950"}) {
    EXPECT_EQ(call("GET", path, {}).error, "422") << path;
    EXPECT_EQ(call("DELETE", path, {}).error, "422") << path;
  }
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(call("GET", "/file-transfer/a/b", {}).response.status, 404);
  EXPECT_EQ(call("PUT", "/file-transfer/0f8fad5b-d9cb-469f-a165-70867728950e", {}).response.status, 405);
  // "raw" is matched as the upload route, which takes no GET, and not as a file id; as an id it
  // would give "422".
  EXPECT_EQ(call("GET", "/file-transfer/raw", {}).response.status, 405);
}

}  // namespace
}  // namespace vozarerid::filetransfer
