// Grafana behind a running daemon: an administrator reaches a stand-in for Grafana through the
// daemon's "/grafana" path over HTTP and WebSocket, and the daemon answers Grafana's JSON
// data-source protocol itself under "/metrics/grafana".
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/client/websocket_client.hpp"
#include "common/utils/base64.hpp"
#include "server/grafana/grafana_stand_in_testing.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;

class GrafanaDaemonTest : public DaemonLoginTest {
 protected:
  // curl as the administrator: the answer's head and body.
  std::string admin(const std::string& path, const std::vector<std::string>& extra = {}) {
    // `-D -` writes the answer's head to standard output ahead of the body, so one string holds
    // both. The X-Forwarded-For address is the one the proxy test later looks for in the forwarded
    // request.
    std::vector<std::string> args = {"curl", "-sS", "-D", "-", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                     "-u", "adminuser:admin-secret", "-H", "X-Forwarded-For: 192.0.2.50"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    // Any exit code is accepted and curl's error text is appended, so a failed request shows up in
    // the expectation that reads the answer.
    const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
    return output.standard_output + output.standard_error;
  }

  // The first blank line ends the head, and the 4 skips its "\r\n\r\n". The answer must contain a
  // head, as those from admin() do.
  static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  // Grafana's query for the CPU samples of worker 1 in the minutes around now, and for an unknown
  // target.
  static std::string cpu_query() {
    const auto now = std::chrono::system_clock::now();
    // Formats a time as UTC in whole seconds with fixed ".000" milliseconds.
    const auto iso = [](std::chrono::system_clock::time_point at) {
      const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
      std::tm tm{};
      ::gmtime_r(&seconds, &tm);
      // The text takes 24 characters plus the terminator, so it fits. strftime returns the length
      // without the terminator, which becomes the string's length.
      char text[32];
      return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm));
    };
    // Doubled braces are fmt's escape for literal ones, so `{{}}` becomes `{}`. The range ends ten
    // minutes ahead so that a query built once still covers samples taken while a test goes on
    // sending it.
    return fmt::format(
        R"({{"app":"dashboard","range":{{"from":"{}","to":"{}","raw":{{}}}},"intervalMs":5000,"timezone":"browser",)"
        R"("targets":[{{"type":"timeserie","target":"Average CPU usage of worker 1 on e2e","refId":"A"}},)"
        R"({{"type":"timeserie","target":"unknown","refId":"B"}}]}})",
        iso(now - 10min), iso(now + 10min));
  }

  // The status of each of `times` POSTs of `body` to `path` as the administrator, made by one curl.
  std::vector<std::string> statuses_of_posts(const std::string& path, const std::string& body, int times) {
    // curl expands `[1-N]` into N requests: with `times` 3 it asks for n=1, n=2 and n=3. The
    // bodies go to /dev/null, so standard output holds one status per line. The time limit is for
    // the whole batch.
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "--data-binary", body, "-o", "/dev/null", "-w", "%{http_code}\n",
         fmt::format("https://localhost:{}{}?n=[1-{}]", port_, path, times)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(300));
    std::vector<std::string> statuses;
    std::istringstream lines(output.standard_output);
    for (std::string line; std::getline(lines, line);) statuses.push_back(line);
    return statuses;
  }

  grafana::testing::ThreadedGrafanaStandIn grafana_;
};

TEST_F(GrafanaDaemonTest, AnAdministratorReachesGrafanaOverHttpAndWebSocket) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--grafana-internal-url", grafana_->url()});
  ASSERT_TRUE(wait_for_workers());

  // Without a login the proxy is not reached.
  EXPECT_THAT(request("anonymous", "/grafana/api/health", {}), HasSubstr("HTTP/1.1 401"));
  EXPECT_TRUE(grafana_->requests().empty());

  const std::string health = admin("/grafana/api/health", {"-H", "Cookie: grafana_session=g1; other=x"});
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(health, HasSubstr("grafana_session=fresh; Path=/; Max-Age=600; SameSite=Lax"));
  EXPECT_EQ(body_of(health), R"({"database":"ok"})");
  // A body streamed in chunks comes back whole.
  const std::string echoed = admin("/grafana/echo?x=1", {"-H", "Transfer-Encoding: chunked", "-H",
                                                         "Content-Type: text/plain", "--data-binary", "chunked body"});
  EXPECT_THAT(echoed, HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(body_of(echoed), "chunked body");

  // The curl calls ran one after the other, so index 0 is the health request and index 1 the echo.
  const auto requests = grafana_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The "/grafana" prefix is removed on the way, while a query string stays: "/grafana/echo?x=1"
  // arrives as "/echo?x=1" below.
  EXPECT_EQ(requests[0].target, "/api/health");
  EXPECT_EQ(requests[0].headers.get("x-forwarded-proto"), "https");
  EXPECT_EQ(requests[0].headers.get("x-forwarded-for"), "192.0.2.50");
  EXPECT_EQ(requests[0].headers.get("Host"), fmt::format("localhost:{}", port_));
  // Of the two cookies sent, only Grafana's session cookie is forwarded; "other=x" is dropped.
  EXPECT_EQ(requests[0].headers.get("Cookie"), "grafana_session=g1");
  // curl's `-u` sent the administrator's password in this header, which must not reach Grafana.
  EXPECT_FALSE(requests[0].headers.contains("Authorization"));
  EXPECT_EQ(requests[1].target, "/echo?x=1");
  EXPECT_EQ(requests[1].body, "chunked body");

  kelm::client::WebSocketSettings settings;
  settings.host = "localhost";
  settings.port = port_;
  settings.target = "/grafana/api/live/ws";
  settings.ca_file = (dir_.path() / "ssl" / "ca-cert.pem").string();
  settings.headers = {{"Authorization", "Basic " + kelm::utils::base64_encode("adminuser:admin-secret")}};
  // The handlers write the values below under this mutex while the test thread waits on `changed`.
  // The final checks read them after the connection thread was joined.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::optional<int> close_code;
  bool closed = false;
  std::string error;
  kelm::client::WebSocketHandlers handlers;
  // The client needs its handlers when it is built, and the handlers need the client. They capture
  // this pointer by reference, so it must be set before run() starts.
  kelm::client::WebSocketClient* running = nullptr;
  handlers.on_open = [&] { running->send_binary("hello"); };
  // The exchange is a chain: opening sends "hello", the echo of it triggers "close", and the
  // resulting close ends the wait below.
  handlers.on_message = [&](std::string data) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(data));
    // Grafana closing its side closes the client's.
    running->send_binary("close");
    changed.notify_all();
  };
  // An error is only kept for the failure messages; it does not end the wait, which on_close does.
  handlers.on_error = [&](const std::exception& failure) {
    std::lock_guard lock(mutex);
    error = failure.what();
  };
  handlers.on_close = [&](std::optional<int> code, std::optional<std::string>) {
    std::lock_guard lock(mutex);
    close_code = code;
    closed = true;
    changed.notify_all();
  };
  kelm::client::WebSocketClient client(settings, handlers);
  running = &client;
  std::thread connection([&client] { client.run(); });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return closed; });
  }
  // join() waits for run() to return, so if no close came within the 30 seconds the client is
  // closed from here first.
  if (!closed) client.close();
  connection.join();
  EXPECT_THAT(messages, ::testing::ElementsAre("echo: hello")) << error << log();
  // 1000 is WebSocket's code for a normal closure.
  EXPECT_EQ(close_code, 1000) << error;
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(GrafanaDaemonTest, TheDaemonIsGrafanasJsonDataSource) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::string index = admin("/metrics/grafana/");
  EXPECT_THAT(index, HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(body_of(index), "null");
  EXPECT_THAT(request("anonymous", "/metrics/grafana/", {}), HasSubstr("HTTP/1.1 401"));

  // Grafana's proxied data-source requests are answered here, never by Grafana.
  const std::string search = admin("/grafana/api/datasources/proxy/1/search", {"-X", "POST", "-d", "{}"});
  EXPECT_THAT(search, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(body_of(search), HasSubstr(R"("Average CPU usage of worker 1 on e2e")"));
  EXPECT_THAT(body_of(search), HasSubstr(R"("Average system load on e2e")"));

  // The workers' CPU samples of the last minutes, as Grafana asks for them.
  const std::string query = cpu_query();
  std::string answer;
  // A fresh daemon may have no CPU samples yet, so the query is repeated until one appears or the
  // time is up.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  do {
    answer = admin("/metrics/grafana/query", {"-H", "Content-Type: application/json", "--data-binary", query});
    // The second bracket opens a first data point; an empty series, `[]`, does not match.
    if (answer.find("\"datapoints\":[[") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(body_of(answer),
              ::testing::StartsWith(R"([{"target":"Average CPU usage of worker 1 on e2e","datapoints":[[)"));
  // `{}` is valid JSON but lacks the range and targets of a query, so it is refused by validation.
  const std::string refused = admin("/metrics/grafana/query", {"-H", "Content-Type: application/json", "--data-binary", "{}"});
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 422"));
  EXPECT_THAT(refused, HasSubstr("RequestValidationError"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// What Grafana asks whenever a dashboard is opened or edited, answered again and again by the
// same worker.
TEST_F(GrafanaDaemonTest, TheDataSourceRoutesAnswerManyTimesWithoutAWorkerRestart) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // Taken before the load: a worker that died and was replaced would change this list, even if
  // every request had been answered.
  const std::vector<pid_t> workers = worker_pids();
  ASSERT_EQ(workers.size(), 1u);
  constexpr int kTimes = 100;
  // Comparing whole lists checks the number of answers as well as each status.
  const std::vector<std::string> expected(kTimes, "200");
  EXPECT_EQ(statuses_of_posts("/metrics/grafana/search", R"({"target":""})", kTimes), expected) << log();
  EXPECT_EQ(statuses_of_posts("/metrics/grafana/query", cpu_query(), kTimes), expected) << log();
  EXPECT_EQ(worker_pids(), workers) << log();
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
