/*
 * Tests how log records are packed into frames, where reading starts, and how the Redis stream
 * reader filters and sends. The packing and start-id tests work in memory, while the reader test
 * writes entries to a stream under the fixture's prefix and runs read_log_stream against an
 * in-memory WebSocket. That socket reports itself closed after its first frame, which lets the
 * reader return. Expected frames in both groups are built from the same header bytes.
 */
#include "server/application/admin_websockets.hpp"

#include <gtest/gtest.h>

#include "common/utils/msgpack.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::application {
namespace {

namespace asio = boost::asio;

const std::string kHeader = kelm::utils::msgpack_encode(kelm::types::Value(kelm::types::Map{{"type", "log-records"}}));

TEST(LogFrameBuilderTest, ThreeRecordsOf400000BytesFillAFrame) {
  LogFrameBuilder builder;
  const std::string record(400000, 'r');
  std::vector<std::string> frames;
  // The header and two records stay below 1,000,000 bytes; the third takes the frame past
  // 1,200,000 and closes it. So add returns a frame at i = 2 and i = 5, and the seventh record is
  // left for finish.
  for (int i = 0; i < 7; ++i) {
    if (auto frame = builder.add(record)) frames.push_back(std::move(*frame));
  }
  if (auto frame = builder.finish()) frames.push_back(std::move(*frame));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], kHeader + record + record + record);
  EXPECT_EQ(frames[1].size(), kHeader.size() + 3 * record.size());
  EXPECT_EQ(frames[2], kHeader + record);
  // The last frame has been handed out, and a header without records is not a frame.
  EXPECT_EQ(builder.finish(), std::nullopt);
}

TEST(LogViewerTest, StartIds) {
  EXPECT_EQ(log_viewer_start_id(std::nullopt), "$");
  EXPECT_EQ(log_viewer_start_id("1700000000"), "1700000000000-0");
  for (const char* none : {"0", "-5", "12a", "", "1.5"}) EXPECT_EQ(log_viewer_start_id(std::string(none)), "$") << none;
  EXPECT_TRUE(EchoWebsocket().admin_only);
  EXPECT_TRUE(LoggerWebsocket(redis::RedisAccess(redis::RedisSettings{}), [] { return std::string(); }).admin_only);
}

// Records what the reader sends and ends the connection after the first frame.
class OneFrameWebSocket : public WebSocket {
 public:
  asio::awaitable<std::optional<WebSocketMessage>> receive() override { co_return std::nullopt; }
  asio::awaitable<void> send(std::string data, bool) override {
    frames.push_back(std::move(data));
    // Ends the reader after one frame; it reads for as long as the connection lasts.
    open = false;
    co_return;
  }
  asio::awaitable<void> close(std::uint16_t, std::string) override {
    open = false;
    co_return;
  }
  bool connected() const override { return open; }
  std::optional<std::uint16_t> peer_close_code() const override { return std::nullopt; }

  bool open = true;
  std::vector<std::string> frames;
};

using LogViewerRedisTest = redis::testing::PrefixedRedisTest;

TEST_F(LogViewerRedisTest, SendsTheRecordsOfOneClient) {
  const std::string stream = prefix_ + ":log:node";
  auto client = redis::testing::test_client();
  // Explicit ids fix the order and let the second read start between entries: 1500-0 lies after
  // 1000-2 and before 2000-1.
  client.command("XADD", stream, "1000-1", "client_address", "10.1.2.3", "record", "A");
  client.command("XADD", stream, "1000-2", "client_address", "10.9.9.9", "record", "B");
  client.command("XADD", stream, "2000-1", "client_address", "10.1.2.3", "record", "C");
  auto connection = std::make_shared<OneFrameWebSocket>();
  auto session = std::make_shared<session::KELMSession>("10.1.2.3");
  auto websocket = std::make_shared<VozareridWebSocket>(connection, session);
  redis::testing::run_async(read_log_stream(redis::testing::test_access(), websocket, stream, "0-0", std::string("10.1.2.3")));
  // B belongs to the other address. A and C arrive although they are far below the frame limit, so
  // a partly filled frame is sent too.
  EXPECT_EQ(connection->frames, std::vector<std::string>{kHeader + "A" + "C"});
  // Without a client every record, from the start id on.
  connection->open = true;
  connection->frames.clear();
  redis::testing::run_async(read_log_stream(redis::testing::test_access(), websocket, stream, "1500-0", std::nullopt));
  EXPECT_EQ(connection->frames, std::vector<std::string>{kHeader + "C"});
}

}  // namespace
}  // namespace vozarerid::application
