// The daemon's Redis connections: a large JSON-RPC batch stays within the bound of a worker's
// pool, and pooled connections survive a restart of Redis. The daemon gets a Redis server of its
// own, so that the connection counts are its alone and a restart disturbs no other test.
#include "tests/daemon_fixture.hpp"

#include <atomic>

namespace {

using vozarerid::e2e::OwnRedisDaemonTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RedisPoolDaemonTest : public OwnRedisDaemonTest {
 protected:
  // Head and body of one POST to /rpc as the administrator.
  std::string rpc(const std::string& body, int timeout_seconds = 30) {
    const fs::path body_file = dir_.path() / "rpc-body";
    std::ofstream(body_file, std::ios::binary | std::ios::trunc) << body;
    return kelm::system::execute({"curl", "-sS", "-i", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                  "-u", "adminuser:admin-secret", "--data-binary", "@" + body_file.string(),
                                  fmt::format("https://localhost:{}/rpc", port_)},
                                 kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(timeout_seconds))
        .standard_output;
  }

  std::int64_t connected_clients(vozarerid::redis::RedisClient& client) {
    return client.info("clients").at("clients").as_map().at("connected_clients").as_int();
  }
};

// A thousand calls: thirty times the bound, which statistics written a connection each would pass.
TEST_F(RedisPoolDaemonTest, ABatchOf1000CallsStaysWithinThePoolBound) {
  constexpr int kCalls = 1000;
  constexpr std::int64_t kPoolBound = 32;  // the default of redis-max-connections
  start_daemon({"--mysql-internal-url", mysql_url(), "--workers", "1"});
  ASSERT_TRUE(wait_for_workers(1));
  const std::string one = R"({"id":0,"method":"host_getIdents","params":["str",{"id":"none.example.org"}]})";
  ASSERT_THAT(rpc(one), HasSubstr(R"("result":[])")) << log();

  vozarerid::redis::RedisClient observer = vozarerid::redis::get_redis_connection(redis_url_);
  const std::int64_t before = connected_clients(observer);
  // The highest count while the batch runs and its statistics are written.
  struct Sampler {
    std::atomic<bool> done = false;
    std::atomic<std::int64_t> highest = 0;
    std::thread thread;
    ~Sampler() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } sampler;
  sampler.highest = before;
  sampler.thread = std::thread([&] {
    try {
      vozarerid::redis::RedisClient client = vozarerid::redis::get_redis_connection(redis_url_);
      while (!sampler.done) {
        sampler.highest = std::max(sampler.highest.load(), connected_clients(client));
        std::this_thread::sleep_for(10ms);
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "reading the client count: " << error.what();
    }
  });

  // Calls that fail at once follow each other without a pause: the statistics of all of them are
  // due together.
  std::string batch = "[";
  for (int i = 0; i < kCalls; ++i) {
    if (i > 0) batch += ",";
    batch += fmt::format(R"({{"id":{},"method":"no_such_method","params":[]}})", i + 1);
  }
  batch += "]";
  const std::string answer = rpc(batch, 600);
  // Every call of the batch has its record once the statistics are written.
  std::int64_t stored = 0;
  try {
    for (int i = 0; i < 300 && stored != kCalls + 1; ++i) {
      const auto reply = observer.command("GET", prefix_ + ":stats:num_rpcs");
      stored = reply.is_string() ? reply.as_int() : 0;
      if (stored != kCalls + 1) std::this_thread::sleep_for(100ms);
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << "reading the statistics: " << error.what();
  }
  sampler.done = true;
  sampler.thread.join();

  // Counted together with the sampler's own connection.
  std::cout << "Redis connected_clients before the batch: " << before << ", highest while it ran: "
            << sampler.highest << " (sampler included)\n";
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr(fmt::format(R"({{"id":{},)", kCalls)));
  EXPECT_THAT(answer, HasSubstr("Invalid method 'no_such_method'"));
  EXPECT_EQ(stored, kCalls + 1);
  EXPECT_LE(sampler.highest - before - 1, kPoolBound);

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(RedisPoolDaemonTest, CallsSucceedRightAfterRedisRestarted) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--workers", "1"});
  ASSERT_TRUE(wait_for_workers(1));
  const std::string one = R"({"id":1,"method":"host_getIdents","params":["str",{"id":"none.example.org"}]})";
  // Several calls leave the worker's pools with idle connections.
  for (int i = 0; i < 3; ++i) ASSERT_THAT(rpc(one), HasSubstr(R"("result":[])")) << log();

  redis_server_.stop();
  redis_server_.start();
  // The first call after the restart already succeeds, and so do those after it.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = rpc(one);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200")) << log();
    EXPECT_THAT(answer, HasSubstr(R"("result":[])"));
  }

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
