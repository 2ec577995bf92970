/*
 * Tests how a blocking request handler is joined to an asynchronous web server: the body comes in
 * through a bounded buffer, the answer goes out through a sink. The first tests work on the buffer
 * and the environ builder directly. The others go through BridgeTest::run, with PiecesBody as the
 * sender and RecordingSink as the client, both driven by an event loop in the test's thread while
 * the bridge gets a thread pool for the handler. Values that two threads touch during a run are
 * therefore atomic, and plain ones are checked after the run.
 */
#include "server/webdav/wsgi_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exceptions/http_error.hpp"

namespace vozarerid::webdav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using application::Request;
using application::Response;

// Reads until an empty piece, which marks the end of the body; before end_of_data() is called that
// read would wait for more. `sizes` receives the length of each piece, so that a test sees where
// the reads were cut.
std::string read_all(InputBuffer& input, std::size_t size, std::vector<std::size_t>* sizes = nullptr) {
  std::string all;
  while (true) {
    const std::string_view piece = input.read(size);
    if (piece.empty()) return all;
    if (sizes) sizes->push_back(piece.size());
    all.append(piece);
  }
}

// A read stops at the end of a chunk even if more was asked for. In the second half 25 bytes read
// by 10 come as 10, 10 and 5, and the 2 bytes of the next chunk come on their own instead of
// filling up the 5.
TEST(InputBufferTest, ReadsNeverSpanTwoChunks) {
  InputBuffer input(true);
  for (std::size_t size : {100U, 200U, 300U}) {
    std::string chunk(size, 'x');
    ASSERT_TRUE(input.try_write(chunk));
  }
  input.end_of_data();
  std::vector<std::size_t> sizes;
  read_all(input, 65536, &sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 200, 300}));
  EXPECT_TRUE(input.read(10).empty());

  InputBuffer small(false);
  std::string chunk(25, 'a');
  std::string next = "bc";
  small.try_write(chunk);
  small.try_write(next);
  small.end_of_data();
  sizes.clear();
  read_all(small, 10, &sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5, 2}));
  EXPECT_EQ(small.readline(), "");
}

// After five writes, a refused one and one read the callback has run once. Reading c0 leaves four
// chunks, so the sixth then fits.
TEST(InputBufferTest, HoldsAtMostFiveChunksAndWaitsForData) {
  std::atomic<int> wakes = 0;
  InputBuffer input(true, [&] { ++wakes; });
  for (int i = 0; i < 5; ++i) {
    std::string chunk = "c" + std::to_string(i);
    ASSERT_TRUE(input.try_write(chunk));
  }
  std::string sixth = "c5";
  EXPECT_FALSE(input.try_write(sixth));
  // A refused write leaves the string with the caller, so the same chunk can be offered again
  // after a read.
  EXPECT_EQ(sixth, "c5");
  EXPECT_TRUE(input.full());
  EXPECT_EQ(input.read(100), "c0");
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(input.try_write(sixth));

  // A reader waits for the end of a body without data.
  InputBuffer empty(true);
  std::thread reader([&] { EXPECT_TRUE(empty.read(5).empty()); });
  empty.end_of_data();
  reader.join();
}

Request make_request(std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  // The copy for `target` is made before `path` is moved from; the order cannot be swapped.
  request.target = path;
  request.path = std::move(path);
  request.scope.client = {"192.0.2.7", 5050};
  return request;
}

TEST(BuildEnvironTest, Keys) {
  Request request = make_request("PROPFIND", "/depot/a/%C3%A4");
  request.query = "x=1";
  request.headers.add("Depth", "1");
  request.headers.add("depth", "0");
  request.headers.add("Content-Length", "12");
  request.headers.add("X-Name", "\xe9");
  const Environ environ = build_environ(request, "/depot", "https", nullptr);
  EXPECT_EQ(environ.get("SCRIPT_NAME"), "/depot");
  // The path is percent-decoded to the bytes C3 A4, and each byte is then taken as one Latin-1
  // character and written in UTF-8: C3 becomes C3 83 and A4 becomes C2 A4. The mount prefix /depot
  // is cut off and stands in SCRIPT_NAME.
  EXPECT_EQ(environ.get("PATH_INFO"), "/a/\xc3\x83\xc2\xa4");
  // Header names that differ in case are one header; their values are joined in the order they
  // came.
  EXPECT_EQ(environ.get("HTTP_DEPTH"), "1,0");
  EXPECT_EQ(environ.get("CONTENT_LENGTH"), "12");
  // The single byte E9 is taken as Latin-1 and comes out as the UTF-8 pair C3 A9.
  EXPECT_EQ(environ.get("HTTP_X_NAME"), "\xc3\xa9");
  EXPECT_EQ(environ.get("QUERY_STRING"), "x=1");
  EXPECT_EQ(environ.get("REMOTE_ADDR"), "192.0.2.7");
  EXPECT_EQ(environ.get("REMOTE_PORT"), "5050");
  EXPECT_EQ(environ.get("SERVER_PROTOCOL"), "HTTP/1.1");
  EXPECT_EQ(environ.get("SERVER_NAME"), "localhost");
  EXPECT_EQ(environ.get("wsgi.url_scheme"), "https");
  // Unlike PATH_INFO this keeps the prefix and holds the decoded path as plain UTF-8, without the
  // second encoding.
  EXPECT_EQ(environ.request_path, "/depot/a/\xc3\xa4");

  Request bad_query = make_request("GET", "/depot/a");
  bad_query.query = "\xff";
  EXPECT_THROW(build_environ(bad_query, "/depot", "https", nullptr), DavError);
  // A parent step is refused whether it is written plainly, with encoded dots, or between encoded
  // slashes: /depot/a%2F..%2Fb decodes to /depot/a/../b. The message quotes the path as it was
  // sent, not decoded.
  for (const std::string path : {"/dav/public/../workbench/x", "/dav/public/%2E%2E/workbench/x", "/depot/a%2F..%2Fb"}) {
    try {
      build_environ(make_request("GET", path), "/dav", "https", nullptr);
      ADD_FAILURE() << path;
    } catch (const DavError& error) {
      EXPECT_EQ(error.status(), 403);
      EXPECT_EQ(std::string(error.what()), "Access to '" + path + "' denied");
    }
  }
}

// Plays the client. A complete answer through send_response() sets `whole`, while a streamed one
// comes as send_head(), chunks and send_end(), the last of which sets `ended`; the tests tell the
// two ways apart by these flags.
class RecordingSink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(Response r) override {
    response = std::move(r);
    whole = true;
    co_return;
  }
  asio::awaitable<void> send_head(Response r) override {
    response = std::move(r);
    co_return;
  }
  asio::awaitable<void> send_chunk(std::string chunk) override {
    // A slow client: each chunk waits until the test lets it through.
    while (hold) {
      // Waiting on a timer gives the loop back between checks, so the bridge's other coroutines go
      // on running while the client is held.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    chunks.push_back(chunk.size());
    response.body += chunk;
  }
  asio::awaitable<void> send_end() override {
    ended = true;
    co_return;
  }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }
  Response response;
  std::vector<std::size_t> chunks;
  bool whole = false;
  bool ended = false;
  std::atomic<bool> hold = false;
};

// A request body that arrives in the given pieces, counting how many left.
class PiecesBody final : public application::RequestBodyStream {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, bool break_off = false)
      : pieces_(std::move(pieces)), break_off_(break_off) {}
  asio::awaitable<std::string> read() override {
    // After the last piece the body either ends with an empty string or throws. With pieces abc
    // and def and `break_off` set, the first two reads succeed and the third throws the 400.
    if (at_ == pieces_.size()) {
      if (break_off_) throw kelm::exceptions::HttpError(400, "broken off");
      co_return std::string();
    }
    ++reads;
    co_return pieces_[at_++];
  }
  bool finished() const override { return at_ == pieces_.size(); }
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
  std::atomic<int> reads = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
  bool break_off_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Runs one request through a bridge over `handler`; the failure text of the request, if any.
  std::string run(const DavHandler& handler, Request& request, RecordingSink& sink) {
    const WSGIMiddleware bridge(handler, BridgeSettings{pool_.get_executor(), "https"});
    asio::io_context loop;
    std::string failure;
    // asio::detached drops an exception that leaves the coroutine, so the failure is caught inside
    // and kept as text.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          application::Responder responder(sink);
          try {
            co_await bridge(request, responder, "/depot");
          } catch (const std::exception& error) {
            failure = error.what();
          }
        },
        asio::detached);
    loop.run();
    return failure;
  }

  asio::thread_pool pool_{2};
};

TEST_F(BridgeTest, StreamsTheBodyThroughTheQueues) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) pieces.emplace_back(1000, static_cast<char>('a' + i % 26));
  auto body = std::make_shared<PiecesBody>(pieces);
  Request request = make_request("PUT", "/depot/f");
  request.body_stream = body;
  std::atomic<int> most_ahead = 0;
  std::size_t total = 0;
  const DavHandler handler = [&](Environ& environ, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    EXPECT_EQ(environ.get("PATH_INFO"), "/f");
    // Because a read does not span chunks, one non-empty piece here is one piece of the body, and
    // `reads` minus `taken` is the number of pieces fetched ahead.
    for (int taken = 0;;) {
      const std::string_view piece = environ.input->read(65536);
      if (piece.empty()) break;
      ++taken;
      total += piece.size();
      // The receiver never runs more than the queue (and the piece it is placing) ahead.
      most_ahead = std::max(most_ahead.load(), body->reads.load() - taken);
    }
    start("201 Created", {{"Content-Type", "text/plain"}}, nullptr);
    return std::make_unique<ChunksBody>(std::vector<std::string>{"stored"});
  };
  RecordingSink sink;
  EXPECT_EQ(run(handler, request, sink), "");
  EXPECT_EQ(total, 40000U);
  EXPECT_LE(most_ahead, static_cast<int>(InputBuffer::kMaxChunks) + 1);
  EXPECT_EQ(sink.response.status, 201);
  EXPECT_EQ(sink.response.body, "stored");
  EXPECT_EQ(sink.response.headers.get("content-type"), "text/plain");
}

TEST_F(BridgeTest, AnswerWithoutReadingTheBodyLeavesItUnread) {
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>(100, std::string(1000, 'x')));
  Request request = make_request("PUT", "/depot/f");
  request.body_stream = body;
  const DavHandler handler = [](Environ&, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    start("403 Forbidden", {}, nullptr);
    return std::make_unique<ChunksBody>(std::vector<std::string>{"no"});
  };
  RecordingSink sink;
  EXPECT_EQ(run(handler, request, sink), "");
  EXPECT_EQ(sink.response.status, 403);
  EXPECT_EQ(body->reads, 0);

  // A handler that reads a little: the rest is dropped, the request ends.
  auto partly = std::make_shared<PiecesBody>(std::vector<std::string>(100, std::string(1000, 'x')));
  request.body_stream = partly;
  const DavHandler reads_one = [](Environ& environ, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    EXPECT_EQ(environ.input->read(10).size(), 10U);
    start("400 Bad Request", {}, nullptr);
    return nullptr;
  };
  RecordingSink second;
  EXPECT_EQ(run(reads_one, request, second), "");
  EXPECT_EQ(second.response.status, 400);
  // How far the receiver got depends on timing, so the test asks just for less than the whole 100
  // pieces.
  EXPECT_LT(partly->reads, 100);
}

TEST_F(BridgeTest, SlowClientHoldsTheHandler) {
  std::atomic<int> produced = 0;
  class Counting final : public ResponseBody {
   public:
    explicit Counting(std::atomic<int>& produced) : produced_(produced) {}
    std::optional<std::string> next() override {
      // Eight blocks of 1000000 bytes match the Content-Length of 8000000. The count goes up
      // before the block is returned, so it includes a block still waiting for room.
      if (produced_ == 8) return std::nullopt;
      ++produced_;
      return std::string(1000000, 'm');
    }

   private:
    std::atomic<int>& produced_;
  };
  const DavHandler handler = [&](Environ&, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    start("200 OK", {{"Content-Length", "8000000"}}, nullptr);
    return std::make_unique<Counting>(produced);
  };
  Request request = make_request("GET", "/depot/big");
  RecordingSink sink;
  sink.hold = true;
  int held_at = 0;
  // run() blocks the test's thread, so the client is released from another one.
  std::thread releaser([&] {
    // One chunk at the client, five queued, one waiting for room: the handler goes no further
    // until the client reads.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (produced < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Gives a handler that is not held back the time to go past seven; read at once, the count
    // could be 7 by chance.
    std::this_thread::sleep_for(50ms);
    held_at = produced;
    sink.hold = false;
  });
  EXPECT_EQ(run(handler, request, sink), "");
  releaser.join();
  EXPECT_EQ(held_at, 7);
  EXPECT_EQ(sink.chunks.size(), 8U);
  EXPECT_EQ(sink.response.body.size(), 8000000U);
  EXPECT_TRUE(sink.ended);
}

TEST_F(BridgeTest, HandlerFailuresAndSecondStart) {
  Request request = make_request("GET", "/depot/x");
  RecordingSink failed;
  const DavHandler throws = [](Environ&, const StartResponse&) -> std::unique_ptr<ResponseBody> {
    throw std::runtime_error("handler broke");
  };
  EXPECT_EQ(run(throws, request, failed), "handler broke");
  EXPECT_EQ(failed.response.status, 200);  // nothing was sent: the web core answers 500

  const DavHandler twice = [](Environ&, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    start("200 OK", {{"X-First", "1"}}, nullptr);
    // The first start stands, and the second one is ignored without an error.
    start("500 Internal Server Error", {{"X-Second", "1"}}, nullptr);
    // The empty piece does not end the body; a body ends with nullopt, so b still arrives.
    return std::make_unique<ChunksBody>(std::vector<std::string>{"a", "", "b"});
  };
  RecordingSink sink;
  EXPECT_EQ(run(twice, request, sink), "");
  EXPECT_EQ(sink.response.status, 200);
  EXPECT_TRUE(sink.response.headers.contains("x-first"));
  EXPECT_FALSE(sink.response.headers.contains("x-second"));
  EXPECT_EQ(sink.response.body, "ab");

  // Error information handed to the start operation is raised once the answer has left.
  const DavHandler with_error = [](Environ&, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    start("500 Internal Server Error", {}, std::make_exception_ptr(std::runtime_error("reported late")));
    return std::make_unique<ChunksBody>(std::vector<std::string>{"partial"});
  };
  RecordingSink late;
  EXPECT_EQ(run(with_error, request, late), "reported late");
  EXPECT_EQ(late.response.status, 500);
  EXPECT_EQ(late.response.body, "partial");

  // A failure in the middle of the body ends the request after what was sent.
  const DavHandler breaks = [](Environ&, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    class Breaking final : public ResponseBody {
     public:
      std::optional<std::string> next() override {
        // The first call gives a piece and the second throws, which leaves a begun answer: the
        // client has `first`, and send_end() is not called.
        if (sent_) throw std::runtime_error("read failed");
        sent_ = true;
        return std::string("first");
      }

     private:
      bool sent_ = false;
    };
    start("200 OK", {}, nullptr);
    return std::make_unique<Breaking>();
  };
  RecordingSink broken;
  EXPECT_EQ(run(breaks, request, broken), "read failed");
  EXPECT_EQ(broken.response.body, "first");
  EXPECT_FALSE(broken.ended);

  const DavHandler not_ascii = [](Environ&, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    try {
      // A header value outside ASCII makes start() throw inside the handler. The refused start
      // does not count as the first one, so the handler can still answer 500.
      start("200 OK", {{"X-Name", "\xc3\xa4"}}, nullptr);
    } catch (const std::invalid_argument&) {
      start("500 Internal Server Error", {}, nullptr);
    }
    return nullptr;
  };
  RecordingSink refused;
  EXPECT_EQ(run(not_ascii, request, refused), "");
  EXPECT_EQ(refused.response.status, 500);
}

// A body broken off is no short body: the handler's read fails with the body's error, so that no
// handler stores what came as if it were all.
TEST_F(BridgeTest, ABodyBrokenOffFailsTheRead) {
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"abc", "def"}, true);
  Request request = make_request("PUT", "/depot/f");
  request.body_stream = body;
  std::string seen;
  bool stored = false;
  const DavHandler handler = [&](Environ& environ, const StartResponse& start) -> std::unique_ptr<ResponseBody> {
    while (true) {
      const std::string_view piece = environ.input->read(100);
      if (piece.empty()) break;
      seen.append(piece);
    }
    // Not reached: the read after def throws, so the loop is not left through the break.
    stored = true;
    start("204 No Content", {}, nullptr);
    return nullptr;
  };
  RecordingSink sink;
  EXPECT_EQ(run(handler, request, sink), "broken off");
  EXPECT_EQ(seen, "abcdef");
  EXPECT_FALSE(stored);
  EXPECT_FALSE(sink.whole);
}

}  // namespace
}  // namespace vozarerid::webdav
