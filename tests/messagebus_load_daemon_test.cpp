// Many bus connections against a running daemon with a Redis server of its own: Redis keeps
// serving and the daemon's Redis connections stay bounded while they are open, and go with them;
// the caps per session hold; a forced stop with bus clients sending leaves no memory error.
#include <fstream>

#include "common/messagebus/message.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/utils/text.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using namespace std::chrono_literals;

// Opens COUNT bus connections with the session cookie, 100 at a time, and sorts them by the first
// frame the broker sends: a message (accepted) or a close (refused, its code counted). With a
// message in hex, each accepted connection sends it every 50 ms. Writes "<accepted> <refused>
// <failed> <close codes>" to RESULT once all have been tried, then holds the connections until
// the file RELEASE exists.
constexpr std::string_view kBusClients = R"py(
import asyncio, base64, os, ssl, struct, sys
host, port, cookie, count, ca, result, release, message = sys.argv[1:9]
message = bytes.fromhex(message)
stats = {"accepted": 0, "refused": 0, "failed": 0, "codes": set()}
ctx = ssl.create_default_context(cafile=ca)
gate = asyncio.Semaphore(100)

async def frame(reader):
    head = await reader.readexactly(2)
    length = head[1] & 0x7f
    if length == 126:
        length = struct.unpack(">H", await reader.readexactly(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", await reader.readexactly(8))[0]
    return head[0] & 0x0f, await reader.readexactly(length)

def masked(payload):
    mask = os.urandom(4)
    size = len(payload)
    head = bytes([0x82]) + (bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + struct.pack(">H", size))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

async def drain(reader):
    try:
        while True:
            await frame(reader)
    except Exception:
        pass

async def one(opened):
    async with gate:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, int(port), ssl=ctx), 60)
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write(("GET /messagebus/v1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                          "Cookie: %s\r\n\r\n" % (key, cookie)).encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
            if not head.startswith(b"HTTP/1.1 101"):
                raise RuntimeError(head.split(b"\r\n")[0])
            opcode, payload = await asyncio.wait_for(frame(reader), 60)
        except Exception as error:
            stats["failed"] += 1
            return
        if opcode == 8:
            stats["refused"] += 1
            stats["codes"].add(struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0)
            writer.close()
            return
        stats["accepted"] += 1
        opened.append((reader, writer))

async def main():
    opened = []
    await asyncio.gather(*(one(opened) for _ in range(int(count))))
    with open(result + ".part", "w") as out:
        out.write("%d %d %d %s\n" % (stats["accepted"], stats["refused"], stats["failed"],
                                     ",".join(str(c) for c in sorted(stats["codes"]))))
    os.rename(result + ".part", result)
    readers = [asyncio.ensure_future(drain(reader)) for reader, writer in opened]
    while not os.path.exists(release):
        if message:
            for reader, writer in opened:
                try:
                    writer.write(masked(message))
                except Exception:
                    pass
        await asyncio.sleep(0.05)
    for reader, writer in opened:
        writer.close()
    for task in readers:
        task.cancel()

asyncio.run(main())
)py";

class MessagebusLoadDaemonTest : public OwnRedisDaemonTest {
 protected:
  void SetUp() override {
    OwnRedisDaemonTest::SetUp();
    if (IsSkipped()) return;
    std::ofstream(dir_.path() / "bus_clients.py") << kBusClients;
    // The bus connections spread over the workers, whose Redis connections and the caps of a
    // session hold together, and a forced stop ends all of them.
    set_workers(2);
  }
  void TearDown() override {
    if (clients_) {
      release_clients();
      clients_->wait_for(kelm::system::Seconds(60));
    }
    OwnRedisDaemonTest::TearDown();
  }

  // An administrator's session cookie ("<name>=<value>"), from a JSON-RPC call with credentials.
  std::string admin_cookie() {
    const std::string jar = (dir_.path() / "admin.cookies").string();
    kelm::system::execute({"curl", "-sS", "-o", "/dev/null", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                           "-c", jar, "-u", "adminuser:admin-secret", "-H", "Content-Type: application/json", "-d",
                           R"({"id":1,"method":"host_getIdents","params":[]})", fmt::format("https://localhost:{}/rpc", port_)},
                          kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    std::ifstream in(jar);
    for (std::string line; std::getline(in, line);) {
      const auto fields = kelm::utils::split(line, '\t');
      if (fields.size() == 7) return fields[5] + "=" + fields[6];
    }
    return {};
  }

  // A fresh administrator login and a JSON-RPC call: the HTTP status and whether a result came.
  std::pair<std::string, bool> admin_call() {
    const auto output = kelm::system::execute(
        {"curl", "-sS", "-w", "\n%{http_code}", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
         "adminuser:admin-secret", "-H", "Content-Type: application/json", "-d",
         R"({"id":1,"method":"host_getIdents","params":[]})", fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    const std::string& text = output.standard_output;
    const auto newline = text.rfind('\n');
    const std::string status = newline == std::string::npos ? text : text.substr(newline + 1);
    return {status, text.find("\"result\":[") != std::string::npos && text.find("\"error\":null") != std::string::npos};
  }

  void start_clients(int count, const std::string& cookie, const std::string& message_hex = {}) {
    kelm::system::ProcessOptions options;
    options.args = {"python3",
                    (dir_.path() / "bus_clients.py").string(),
                    "localhost",
                    std::to_string(port_),
                    cookie,
                    std::to_string(count),
                    (dir_.path() / "ssl" / "ca-cert.pem").string(),
                    (dir_.path() / "clients.result").string(),
                    (dir_.path() / "clients.release").string(),
                    message_hex};
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::null;
    fs::remove(dir_.path() / "clients.result");
    fs::remove(dir_.path() / "clients.release");
    clients_.emplace(std::move(options));
  }
  // "<accepted> <refused> <failed> <codes>" once every connection was tried.
  std::string wait_for_clients(std::chrono::seconds timeout = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_.path() / "clients.result");
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(200ms);
    }
    return "timed out";
  }
  void release_clients() { std::ofstream(dir_.path() / "clients.release") << "\n"; }
  bool clients_ended(std::chrono::seconds timeout = 60s) {
    const bool ended = clients_->wait_for(kelm::system::Seconds(timeout.count())).has_value();
    if (ended) clients_.reset();
    return ended;
  }

  std::int64_t redis_clients() {
    const std::string info = redis({"INFO", "clients"});
    const auto at = info.find("connected_clients:");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + std::string_view("connected_clients:").size()));
  }
  // Clients of the server blocked in a stream read (flag "b"; a pooled connection whose last
  // command was a read that did not block is not one).
  std::size_t blocked_stream_reads() {
    std::size_t count = 0;
    for (const auto& line : kelm::utils::split(redis({"CLIENT", "LIST"}), '\n')) {
      if (line.find(" flags=b ") == std::string::npos) continue;
      if (line.find(" cmd=xread ") != std::string::npos || line.find(" cmd=xreadgroup ") != std::string::npos) ++count;
    }
    return count;
  }

  std::optional<kelm::system::Popen> clients_;
};

TEST_F(MessagebusLoadDaemonTest, HundredsOfBusConnectionsOfOneSessionLeaveRedisServingAndGoWithTheirClose) {
  // Without the caps: the connections of one session all come in, as many as an attack brings.
  // Five hundred of them, six times the Redis connections that the workers may hold between them
  // (8 stream readers and 32 pooled connections each): connections that took one each would show.
  constexpr int kConnections = 500;
  start_daemon({"--mysql-internal-url", mysql_url(), "--messagebus-max-connections-per-session", "0",
                "--messagebus-max-connections-per-address", "0", "--max-connections-per-ip", "5000"});
  ASSERT_TRUE(wait_for_workers());
  const std::string cookie = admin_cookie();
  ASSERT_FALSE(cookie.empty()) << log();
  // The workers' own stream reads.
  const std::size_t reads_idle = blocked_stream_reads();
  // The pools grow to their working size with a first round of connections.
  start_clients(200, cookie);
  ASSERT_EQ(wait_for_clients(), "200 0 0 ") << log();
  release_clients();
  ASSERT_TRUE(clients_ended());
  // The level the daemon holds with no bus connection, once the last ones have gone: the end of a
  // connection takes back its count of the user's connections once it stopped its readers, whose
  // stream reads then end.
  const std::string connections_of_user = prefix_ + ":messagebus:connections:users:adminuser";
  const auto ended = std::chrono::steady_clock::now();
  std::string counted = redis({"HGET", connections_of_user, "websocket_count"});
  while (counted != "0\n" && std::chrono::steady_clock::now() - ended < 60s) {
    std::this_thread::sleep_for(100ms);
    counted = redis({"HGET", connections_of_user, "websocket_count"});
  }
  ASSERT_EQ(counted, "0\n");
  while (blocked_stream_reads() > reads_idle && std::chrono::steady_clock::now() - ended < 60s) {
    std::this_thread::sleep_for(100ms);
  }
  const std::int64_t before = redis_clients();
  const std::size_t reads_before = blocked_stream_reads();

  start_clients(kConnections, cookie);
  // An administrator logs in and calls while the connections come in.
  const auto [status, answered] = admin_call();
  EXPECT_EQ(status, "200") << log();
  EXPECT_TRUE(answered) << log();
  ASSERT_EQ(wait_for_clients(), fmt::format("{} 0 0 ", kConnections)) << log();
  const std::int64_t during = redis_clients();
  const std::size_t reads_during = blocked_stream_reads();
  const auto [status_during, answered_during] = admin_call();
  EXPECT_EQ(status_during, "200");
  EXPECT_TRUE(answered_during);
  // Each worker reads all its bus channels over at most 8 connections, not one per bus connection.
  EXPECT_LE(reads_during, reads_before + 2 * 8) << redis({"CLIENT", "LIST"});
  EXPECT_LE(during, before + 2 * 8 + 2 * 32);

  release_clients();
  ASSERT_TRUE(clients_ended());
  // The workers take in the ends of the connections and close the reads of their streams.
  const auto closed = std::chrono::steady_clock::now();
  std::int64_t after = redis_clients();
  std::size_t reads_after = blocked_stream_reads();
  while ((after > before || reads_after > reads_before) && std::chrono::steady_clock::now() - closed < 60s) {
    std::this_thread::sleep_for(100ms);
    after = redis_clients();
    reads_after = blocked_stream_reads();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_LE(after, before) << "Redis clients before " << before << ", during " << during << ", after " << after;
  EXPECT_LE(reads_after, reads_before) << redis({"CLIENT", "LIST"});
  RecordProperty("redis_clients_before", static_cast<int>(before));
  RecordProperty("redis_clients_during", static_cast<int>(during));
  RecordProperty("redis_clients_after", static_cast<int>(after));
  RecordProperty("seconds_until_back", fmt::format("{:.1f}", seconds));
  std::printf("Redis clients: before %lld, with %d bus connections %lld (blocked reads %zu), after %lld, back after %.1f s\n",
              static_cast<long long>(before), kConnections, static_cast<long long>(during), reads_during,
              static_cast<long long>(after), seconds);
}

TEST_F(MessagebusLoadDaemonTest, BusConnectionsBeyondTheCapOfTheirSessionAreClosed) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--messagebus-max-connections-per-session", "30"});
  ASSERT_TRUE(wait_for_workers());
  const std::string cookie = admin_cookie();
  ASSERT_FALSE(cookie.empty()) << log();
  start_clients(40, cookie);
  EXPECT_EQ(wait_for_clients(), "30 10 0 1013") << log();
  release_clients();
  ASSERT_TRUE(clients_ended());
  // Their places are free again once they closed.
  std::string again;
  for (int round = 0; round < 20; ++round) {
    start_clients(30, cookie);
    again = wait_for_clients();
    release_clients();
    ASSERT_TRUE(clients_ended());
    if (again == "30 0 0 ") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(again, "30 0 0 ") << log();
}

// What a process that corrupts or misuses memory, or aborts, writes to its standard error.
constexpr std::string_view kFaultTexts[] = {"Sanitizer", "runtime error:", "corrupted", "double free",
                                            "free(): ", "terminate called", "Fatal error:"};

TEST_F(MessagebusLoadDaemonTest, AForcedStopWithBusClientsSendingEndsEveryProcessCleanly) {
  const kelm::messagebus::Message event = kelm::messagebus::Message::create(
      kelm::messagebus::MessageType::EVENT,
      kelm::types::Map{{"sender", "@"}, {"channel", "event:test_load"}, {"event", "test_load"}, {"data", kelm::types::Map{}}});
  const std::string packed = event.to_msgpack();
  std::string hex;
  for (const unsigned char c : packed) hex += fmt::format("{:02x}", c);
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    clear_log();
    start_daemon({"--mysql-internal-url", mysql_url(), "--check-running", "false"});
    ASSERT_TRUE(wait_for_workers());
    const std::string cookie = admin_cookie();
    ASSERT_FALSE(cookie.empty()) << log();
    start_clients(20, cookie, hex);
    ASSERT_EQ(wait_for_clients(), "20 0 0 ") << log();
    daemon_->send_signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    daemon_->send_signal(SIGTERM);
    const std::optional<int> exit_code = wait_for_daemon_exit(60s);
    release_clients();
    ASSERT_TRUE(clients_ended());
    ASSERT_TRUE(exit_code.has_value()) << "the daemon did not end\n" << log();
    const std::string output = log();
    for (const std::string_view text : kFaultTexts) {
      EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vozarerid::e2e
