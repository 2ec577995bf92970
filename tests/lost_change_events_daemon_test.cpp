// A running daemon whose Redis refuses the bus's writes for longer than a worker retries its change events:
// the events it gave up are counted for the whole daemon once Redis takes writes again, shown on
// the status page and warned of by the Redis health check. The daemon gets a Redis server of its
// own, so that the refused writes disturb no other test.

#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::Map;
using kelm::types::Value;

class LostChangeEventsDaemonTest : public OwnRedisDaemonTest {
 protected:
  // The administrator's JSON-RPC call; the answer's body.
  std::string rpc(const std::string& body) {
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "-d", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    return output.standard_output + output.standard_error;
  }

  // The partial result of the Redis health check with this id, null when there is none.
  static Value partial_result(const Value& answer, std::string_view id) {
    for (const Value& result : answer.as_map().at("result").as_list()) {
      const Map& map = result.as_map();
      if (map.at("check").as_map().at("id") != Value("redis")) continue;
      for (const Value& partial : map.at("partial_results").as_list()) {
        if (partial.as_map().at("check").as_map().at("id") == Value(std::string(id))) return partial;
      }
    }
    return nullptr;
  }
};

TEST_F(LostChangeEventsDaemonTest, EventsGivenUpWhileRedisRefusedWritesAreOnTheStatusPageAndInTheHealthCheck) {
  start_daemon({"--workers", "1", "--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  EXPECT_THAT(https_get("/status/").standard_output, ::testing::HasSubstr("\nlost-change-events: 0\n"));

  // Redis refuses the daemon the appends to the bus's streams and the addition to the count of
  // lost events, and leaves it the rest (its sessions), so that the write itself goes through.
  redis({"ACL", "SETUSER", "default", "-xadd", "-hsetnx"});
  const std::string created =
      rpc(R"({"id":1,"method":"host_createKelmClient","params":["lost-event.example.org"]})");
  EXPECT_THAT(created, ::testing::Not(::testing::HasSubstr("\"error\":{"))) << created;
  // A worker sends a refused event again for 30 s before it gives it up.
  ASSERT_TRUE(wait_for_log("given up (1 given up so far)", 1, 90s)) << created;
  EXPECT_EQ(redis({"EXISTS", prefix_ + ":stats:lost-change-events"}), "0\n");
  redis({"ACL", "SETUSER", "default", "+@all"});

  std::string status;
  for (int attempt = 0; attempt < 60; ++attempt) {
    status = https_get("/status/").standard_output;
    if (status.find("\nlost-change-events: 0\n") == std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_THAT(status, ::testing::HasSubstr("\nlost-change-events: 1\n")) << status;

  const Value answer = kelm::types::json_decode(rpc(R"({"id":2,"method":"service_healthCheck","params":[true]})"));
  const Value lost = partial_result(answer, "redis:lost_change_events");
  ASSERT_TRUE(lost.is_map()) << kelm::types::repr(answer);
  EXPECT_EQ(lost.as_map().at("check_status"), Value("warning"));
  const std::string message = lost.as_map().at("message").as_string();
  EXPECT_THAT(message, ::testing::StartsWith("1 change event(s) could not be sent to the message bus since "));
  EXPECT_EQ(lost.as_map().at("details").as_map().at("count"), Value(1));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
