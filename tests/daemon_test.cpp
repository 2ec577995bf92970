// The daemon's control actions, workers and signals, and logins, /rpc and the broker's refusals
// against a running daemon.
#include "tests/daemon_fixture.hpp"

#include <condition_variable>

#include "common/client/websocket_client.hpp"
#include "common/utils/base64.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace {

using vozarerid::e2e::DaemonLoginTest;
using vozarerid::e2e::DaemonTest;
using vozarerid::e2e::OwnRedisDaemonTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST_F(DaemonTest, ControlActionsWithoutAManager) {
  const auto probe = kelm::system::execute({"unshare", "--pid", "--fork", "--mount-proc", "true"},
                                           kelm::system::AllowedExitCodes::any());
  if (probe.exit_code != 0) GTEST_SKIP() << "no PID namespace for the control actions: " << probe.standard_error;
  for (const char* action : {"stop", "force-stop", "reload"}) {
    SCOPED_TRACE(action);
    const auto output = run({action}, {}, true);
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.standard_error, "No running kelmconfd manager process found\n");
  }
  // status and restart hand over to systemctl and end with its exit code.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$@\"\nexit 3\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const auto status = run({"status"}, bin.string(), true);
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(status.standard_output, "--no-pager --lines 0 status vozarerid\n");
}

TEST_F(DaemonTest, WorkersServeAreSupervisedAndFollowReloads) {
  set_workers(2);
  start_daemon();
  // The manager's start-up window (15 s) begins once its set-up has run, which alone takes half a
  // minute on two loaded cores.
  ASSERT_TRUE(wait_for_log("Startup completed, all workers running", 1, 120s));

  // Both workers listen on the one port and answer HTTPS.
  ASSERT_EQ(worker_pids().size(), 2u);
  const auto answer = https_get("/");
  EXPECT_EQ(answer.exit_code, 0) << answer.standard_error;
  // "/" leads to the welcome page.
  EXPECT_THAT(answer.standard_output, HasSubstr("HTTP/1.1 307 Temporary Redirect"));
  // The steps in the order they ran: the session middleware's before the request's whole time.
  EXPECT_THAT(answer.standard_output, HasSubstr("Server-Timing: session_handling;dur="));
  EXPECT_THAT(answer.standard_output, HasSubstr(",request_processing;dur="));
  const std::string record = prefix_ + ":state:workers:e2e:2";
  EXPECT_EQ(redis({"HGET", record, "worker_num"}), "2\n");
  const int ttl = std::stoi(redis({"TTL", record}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);

  // A second start beside it fails and names the running manager.
  const auto second = run(daemon_args({"start"}));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.standard_error,
              HasSubstr("Vozarerid manager process already running (pid: "));

  // A worker killed from outside is found vanished, its record deleted, and it is replaced.
  const std::string first_worker = "Worker(id='e2e:1' pid=";
  ASSERT_TRUE(wait_for_log("New " + first_worker));
  const auto pids = worker_pids();
  const std::string text = log();
  const auto at = text.find("New " + first_worker) + 4 + first_worker.size();
  const pid_t first_pid = std::stoi(text.substr(at));
  ASSERT_NE(std::find(pids.begin(), pids.end(), first_pid), pids.end());
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(wait_for_log(first_worker + std::to_string(first_pid) + ") vanished", 1, 20s));
  ASSERT_TRUE(wait_for_log("New " + first_worker, 2, 20s));
  EXPECT_EQ(https_get("/").exit_code, 0);

  // SIGHUP with workers 2 -> 3, then 3 -> 1 (the last ones stop first).
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 3\n";
  daemon_->send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_log("New Worker(id='e2e:3'"));
  EXPECT_EQ(count_in_log("Sending SIGHUP to Worker(id='e2e:"), 2u);
  std::this_thread::sleep_for(2500ms);
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  daemon_->send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_log("Stopping Worker(id='e2e:2'"));
  const std::string after = log();
  EXPECT_LT(after.find("Stopping Worker(id='e2e:3'"), after.find("Stopping Worker(id='e2e:2'"));

  // SIGINT (what the stop action sends) ends the daemon cleanly.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
  EXPECT_EQ(redis({"KEYS", prefix_ + ":state:workers:*"}), "\n");
  EXPECT_THAT(log(), HasSubstr("All workers stopped"));
}

TEST_F(DaemonTest, SecondSignalForcesTheStop) {
  set_workers(2);
  start_daemon();
  ASSERT_TRUE(wait_for_log("New Worker(id='e2e:2'"));
  std::this_thread::sleep_for(3s);
  daemon_->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_log("Stopping all workers (force=False)"));
  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
  // The second signal either forced the stop or came after the workers had gone.
  const std::string text = log();
  if (text.find("Manager stopping force=True") != std::string::npos) {
    EXPECT_THAT(text, HasSubstr("Stopping all workers (force=True)"));
  }
  EXPECT_EQ(count_in_log("Manager stopping force=False"), 1u);
}

TEST_F(DaemonTest, WorkerThatCannotBindStopsTheDaemon) {
  start_daemon({"--interface", "192.0.2.1"});
  // A daemon that could not start its workers says so by its exit code, for a supervisor to act on.
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(60)), 1) << log();
  EXPECT_THAT(log(), HasSubstr("Failed to bind to 192.0.2.1:"));
  EXPECT_THAT(log(), HasSubstr("Failed to start workers: [Worker(id='e2e:"));
}

TEST_F(DaemonTest, MaintenanceStateReachesEveryWorkerAndIsAccomplished) {
  // Left-overs of a previous run that the full message-bus clean-up at the start removes.
  const std::string channels = prefix_ + ":messagebus:channels:";
  redis({"XADD", channels + "session:2a0b7e531c444d5b9f6a6c2b8f6e0a11", "*", "ignore", ""});
  redis({"HSET", prefix_ + ":messagebus:connections:users:admin", "websocket_count", "1"});
  set_workers(2);
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  ASSERT_TRUE(wait_for_log("App state is now: AppState(normal/accomplished)"));
  EXPECT_EQ(redis({"EXISTS", channels + "session:2a0b7e531c444d5b9f6a6c2b8f6e0a11"}), "0\n");
  EXPECT_EQ(redis({"EXISTS", prefix_ + ":messagebus:connections:users:admin"}), "0\n");

  vozarerid::redis::RedisSettings settings;
  settings.internal_url = redis_url_;
  settings.prefix = prefix_;
  vozarerid::redis::set_redis_settings(settings);
  const vozarerid::redis::RedisAccess access(settings);
  const auto stored = [&access] {
    const auto reply = access.client().command("GET", vozarerid::appstate::app_state_key(access));
    return vozarerid::application::AppState::from_dict(kelm::utils::msgpack_decode(reply.str).as_map());
  };
  const auto workers_show = [&](const std::string& type) {
    for (const char* id : {"e2e:1", "e2e:2"}) {
      if (redis({"HGET", prefix_ + ":state:workers:" + id, "app_state"}) != type + "\n") return false;
    }
    return true;
  };

  // This process runs no state manager: it sets the state and watches Redis.
  vozarerid::appstate::AppStateManager setter(access, "e2e", vozarerid::appstate::bus_event_sender(vozarerid::messagebus::Transport(access)));
  const auto start = std::chrono::steady_clock::now();
  setter.set_app_state(vozarerid::application::AppState::maintenance(), 0);
  while (!workers_show("maintenance") && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto reached = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(workers_show("maintenance")) << log();
  EXPECT_LE(reached, 4s) << "a worker's state manager follows Redis every 3 s";
  while (!stored().accomplished && std::chrono::steady_clock::now() - start < 15s) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stored().to_string(), "AppState(maintenance/accomplished)");
  EXPECT_TRUE(wait_for_log("App state is now: AppState(maintenance/accomplished)", 3));

  // A graceful stop sets the state shutdown and waits for it.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(40)), 0) << log();
  EXPECT_EQ(stored().type, vozarerid::application::AppStateType::shutdown);
  vozarerid::redis::reset_redis_pools();
}


TEST_F(DaemonLoginTest, ClientAndAdministratorKeepTheirSessions) {
  // Clients must present a certificate of the daemon's CA naming their host id.
  const fs::path ssl = dir_.path() / "ssl";
  const std::string client_key = (ssl / "client-key.pem").string();
  const std::string client_cert = (ssl / "client-cert.pem").string();
  kelm::system::execute({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client1.example.org",
                         "-keyout", client_key, "-out", (ssl / "client.csr").string()});
  kelm::system::execute({"openssl", "x509", "-req", "-days", "1", "-in", (ssl / "client.csr").string(), "-CA",
                         (ssl / "ca-cert.pem").string(), "-CAkey", (ssl / "ca-key.pem").string(), "-set_serial", "7",
                         "-out", client_cert});
  start_daemon({"--mysql-internal-url", mysql_url(), "--client-cert-auth", "client"});
  ASSERT_TRUE(wait_for_workers());
  // Paths below "/rpc" need authentication; no route serves this one, so a passed request gets 404.
  const std::string path = "/rpc-login-check";

  EXPECT_THAT(request("anonymous", path, {}), HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(request("no-cert", path, {"-u", "client1.example.org:" + std::string(kClientKey)}),
              HasSubstr("HTTP/1.1 401"));

  const std::string client = request("client", path, {"-u", "client1.example.org:" + std::string(kClientKey), "--cert",
                                                      client_cert, "--key", client_key});
  EXPECT_THAT(client, HasSubstr("HTTP/1.1 404")) << log();
  EXPECT_THAT(client, HasSubstr("X-kelm-user-id: client:client1.example.org"));
  EXPECT_THAT(client, HasSubstr("Set-Cookie: vozarerid-session="));
  const std::string again = request("client", path, {});
  EXPECT_THAT(again, HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(again, HasSubstr("X-kelm-user-id: client:client1.example.org"));
  // The host record took the forwarded address.
  const auto hosts = backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_getObjects", {}, {{"id", "client1.example.org"}}).objects();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts.front()->get("ipAddress"), kelm::types::Value("192.0.2.50"));

  const std::string admin = request("admin", "/admin-login-check", {"-u", "adminuser:admin-secret"});
  EXPECT_THAT(admin, HasSubstr("HTTP/1.1 404")) << log();
  EXPECT_THAT(admin, HasSubstr("X-kelm-user-id: user:adminuser"));
  EXPECT_THAT(request("admin", "/admin-login-check", {}), HasSubstr("HTTP/1.1 404"));
  // The client's session is no administrator's.
  EXPECT_THAT(request("client", "/admin-login-check", {}), HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(request("wrong", path, {"-u", "adminuser:wrong"}), HasSubstr("HTTP/1.1 401"));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// A logout on one worker ends the session on every worker at once, though each keeps the
// session's version in memory.
TEST_F(DaemonLoginTest, SessionLoggedOutOnOneWorkerIsRefusedByAllWorkers) {
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::string login = request("browser", "/auth/login",
                                    {"-H", "Content-Type: application/json", "--data",
                                     R"({"username":"adminuser","password":"admin-secret"})"});
  ASSERT_THAT(login, HasSubstr("HTTP/1.1 200")) << log();
  const std::string name = "vozarerid-session=";
  const auto at = login.find(name);
  ASSERT_NE(at, std::string::npos);
  const std::vector<std::string> cookie = {"-H", "Cookie: " + login.substr(at, name.size() + 32)};
  // Every curl process opens a connection of its own, which either worker may accept: after a
  // few both workers hold the session.
  for (int i = 0; i < 8; ++i) {
    EXPECT_THAT(request(fmt::format("before-{}", i), "/auth/authenticated", cookie), HasSubstr("HTTP/1.1 200"));
  }
  EXPECT_THAT(request("logout", "/auth/logout", cookie), HasSubstr("HTTP/1.1 200"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_THAT(request(fmt::format("after-{}", i), "/auth/authenticated", cookie), HasSubstr("HTTP/1.1 401"));
  }
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// A browser-like client logs in and out through the login endpoints, keeping its cookie.
TEST_F(DaemonLoginTest, BrowserLogsInThroughAuthLogin) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::vector<std::string> json = {"-H", "Content-Type: application/json", "--data"};
  auto with_body = [&json](const std::string& body) {
    auto args = json;
    args.push_back(body);
    return args;
  };
  EXPECT_THAT(request("browser", "/auth/login", with_body(R"({"username":"adminuser","password":"wrong"})")),
              HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(request("browser", "/auth/login", with_body(R"({"username":"adminuser"})")), HasSubstr("HTTP/1.1 422"));
  const std::string login =
      request("browser", "/auth/login", with_body(R"({"username":"adminuser","password":"admin-secret"})"));
  EXPECT_THAT(login, HasSubstr("HTTP/1.1 200")) << log();
  EXPECT_THAT(login, HasSubstr("Set-Cookie: vozarerid-session="));
  EXPECT_THAT(request("browser", "/auth/authenticated", {}), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(request("browser", "/auth/logout", {}), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(request("browser", "/auth/authenticated", {}), HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(request("console", "/auth/session_id", {}), HasSubstr("HTTP/1.1 200"));
  // A management console below min-vestrel-version: the middleware tells it to update (426, with
  // the reason), the login endpoint refuses it like any failed login.
  const std::vector<std::string> old_console = {"-A", "kelm vestrel 1.0", "-u", "adminuser:admin-secret"};
  const std::string update = request("old-console", "/rpc-login-check", old_console);
  EXPECT_THAT(update, HasSubstr("HTTP/1.1 426"));
  EXPECT_THAT(update, HasSubstr("Vestrel 1.0 is not allowed to connect"));
  auto old_login = with_body(R"({"username":"adminuser","password":"admin-secret"})");
  old_login.insert(old_login.end(), {"-A", "kelm vestrel 1.0"});
  EXPECT_THAT(request("old-console-login", "/auth/login", old_login), HasSubstr("HTTP/1.1 401"));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// JSON-RPC at /rpc of a running daemon, called by a logged-in administrator and a client agent:
// the request and answer forms, encodings and compressions, and the failures with their status.
TEST_F(DaemonLoginTest, JsonRpcOverHttps) {
  kelm::types::List hosts;
  for (int i = 0; i < 60; ++i) {
    hosts.emplace_back(kelm::types::Map{{"type", "KelmClient"}, {"id", fmt::format("pc{:03}.example.org", i)},
                                        {"description", std::string(200, 'd')}});
  }
  (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createObjects",
                                  {kelm::types::Value(std::move(hosts))});
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  // The answer's head and body; `body` goes in a file, sent as it is.
  const auto rpc = [this](const std::string& jar, const std::string& method, const std::string& path,
                          const std::string& body, std::vector<std::string> extra) {
    const fs::path body_file = dir_.path() / "body";
    {
      std::ofstream out(body_file, std::ios::binary | std::ios::trunc);
      out << body;
    }
    const std::string jar_file = (dir_.path() / (jar + ".cookies")).string();
    std::vector<std::string> args = {"curl", "-sS", "-i", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                     "-c", jar_file, "-b", jar_file};
    if (method == "HEAD") {
      args.push_back("-I");
    } else {
      args.push_back("-X");
      args.push_back(method);
    }
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back("@" + body_file.string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    return kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30)).standard_output;
  };
  const std::vector<std::string> admin_login = {"-u", "adminuser:admin-secret"};
  const std::string one = R"({"id":1,"method":"host_getIdents","params":["str",{"id":"pc001.example.org"}]})";

  const struct {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    std::vector<std::string> expected;
  } cases[] = {
      // The method's database time reaches the request's timings through its call context.
      {"POST", "/rpc", one, {}, {"HTTP/1.1 200", "content-type: application/json", "database;dur=",
                                 R"({"id":1,"result":["pc001.example.org"],"error":null})"}},
      {"POST", "/rpc/anything", R"([{"jsonrpc":"2.0","id":"b","method":"host_getIdents","params":["str",{"id":"pc002.example.org"}]}])", {},
       {"HTTP/1.1 200", R"({"id":"b","result":["pc002.example.org"],"jsonrpc":"2.0"})"}},
      {"POST", "/rpc", "[]", {}, {"HTTP/1.1 200", "\r\n\r\n[]"}},
      {"GET", "/rpc?%7B%22id%22%3A5%2C%22method%22%3A%22host_getIdents%22%2C%22params%22%3A%5B%22str%22%2C%7B%22id%22%3A%22pc003.example.org%22%7D%5D%7D", "", {},
       {"HTTP/1.1 200", R"({"id":5,"result":["pc003.example.org"],"error":null})"}},
      {"POST", "/rpc", kelm::utils::compress_data(one, "gzip"), {"-H", "Content-Encoding: gzip"}, {"HTTP/1.1 200", R"("result":["pc001.example.org"])"}},
      {"POST", "/rpc", R"({"id":1,"method":"host_getObjects","params":[]})", {"-H", "Accept-Encoding: gzip, deflate"},
       {"HTTP/1.1 200", "content-encoding: deflate"}},
      {"POST", "/rpc", one, {"-H", "Accept-Encoding: br"},
       {"HTTP/1.1 400", R"({"id":0,"error":{"message":"Unhandled Content-Encoding 'br'","class":"ValueError","details":)"}},
      {"POST", "/rpc", "", {}, {"HTTP/1.1 400", R"("message":"Request data empty","class":"ValueError")"}},
      {"POST", "/rpc", R"({"id":1,"method":"nope"})", {}, {"HTTP/1.1 200", R"("message":"Invalid method 'nope'","class":"ValueError")"}},
      // The keyword create of software offers no operating-system flag, not even by position.
      {"POST", "/rpc", R"({"id":2,"method":"auditSoftware_create","params":["os","1","","de","x64",null,null,null,10,true]})", {},
       {"HTTP/1.1 200", "auditSoftware_create() takes 9 positional arguments but 10 were given"}},
      {"HEAD", "/rpc", "", {}, {"HTTP/1.1 200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    std::vector<std::string> extra = admin_login;
    extra.insert(extra.end(), c.headers.begin(), c.headers.end());
    const std::string answer = rpc("admin", c.method, c.path, c.body, extra);
    for (const auto& part : c.expected) {
      EXPECT_THAT(kelm::utils::to_lower(answer), HasSubstr(kelm::utils::to_lower(part))) << log();
    }
  }

  // MessagePack in, MessagePack out.
  const std::string packed = rpc("admin", "POST", "/rpc", kelm::utils::msgpack_encode(kelm::types::json_decode(one)),
                                 {"-H", "Content-Type: application/msgpack", "-H", "Accept: application/json"});
  EXPECT_THAT(packed, HasSubstr("content-type: application/msgpack"));
  EXPECT_THAT(packed, HasSubstr("pc001.example.org"));

  // A refused call: details only for administrators.
  const std::string denied = R"({"jsonrpc":"2.0","id":9,"method":"user_getObjects","params":[]})";
  const std::string client = rpc("client", "POST", "/rpc", denied, {"-u", "client1.example.org:" + std::string(kClientKey)});
  EXPECT_THAT(client, HasSubstr(R"("code":0,"data":{"class":"KelmServicePermissionError","details":null})")) << log();
  const std::string failing = R"({"jsonrpc":"2.0","id":9,"method":"host_createKelmClient","params":["not a host id"]})";
  const std::string admin = rpc("admin", "POST", "/rpc", failing, {});
  EXPECT_THAT(admin, HasSubstr(R"("class":"ValueError","details":"Traceback)")) << log();
  EXPECT_THAT(rpc("anonymous", "POST", "/rpc", one, {}), HasSubstr("HTTP/1.1 401"));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The message broker of a running configuration server, behind the session middleware: its page,
// and WebSocket openings refused before they are accepted.
TEST_F(DaemonLoginTest, MessagebusRefusesBeforeAccepting) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const std::vector<std::string> admin = {"-u", "adminuser:admin-secret"};
  EXPECT_THAT(request("admin", "/messagebus/", admin), HasSubstr("HTTP/1.1 200")) << log();
  const auto open = [&](const std::string& jar, const std::string& query, std::vector<std::string> extra) {
    for (const char* header : {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) {
      extra.push_back("-H");
      extra.push_back(header);
    }
    extra.insert(extra.end(), {"--http1.1", "--max-time", "5"});
    return request(jar, "/messagebus/v1" + query, extra);
  };
  EXPECT_THAT(open("anonymous", "", {}), HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(open("admin", "?compression=zstd", admin), HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(open("admin", "?compression=gzip", admin), HasSubstr("HTTP/1.1 101")) << log();
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}


// What the administrators' log viewer at `target` of the daemon on `port` sends until its first
// frame (30 s at most), and the error when the connection failed.
struct LogViewerAnswer {
  std::vector<std::string> frames;
  std::string error;
};

LogViewerAnswer first_log_viewer_frame(int port, const fs::path& ca_file, const std::string& target) {
  kelm::client::WebSocketSettings settings;
  settings.host = "localhost";
  settings.port = port;
  settings.target = target;
  settings.ca_file = ca_file.string();
  settings.headers = {{"Authorization", "Basic " + kelm::utils::base64_encode("adminuser:admin-secret")}};
  std::mutex mutex;
  std::condition_variable received;
  LogViewerAnswer answer;
  kelm::client::WebSocketHandlers handlers;
  handlers.on_message = [&](std::string data) {
    std::lock_guard lock(mutex);
    answer.frames.push_back(std::move(data));
    received.notify_all();
  };
  handlers.on_error = [&](const std::exception& failure) {
    std::lock_guard lock(mutex);
    answer.error = failure.what();
    received.notify_all();
  };
  kelm::client::WebSocketClient client(settings, handlers);
  std::thread connection([&client] { client.run(); });
  {
    std::unique_lock lock(mutex);
    received.wait_for(lock, 30s, [&] { return !answer.frames.empty() || !answer.error.empty(); });
  }
  client.close();
  connection.join();
  return answer;
}

std::string log_records_frame(const std::string& records) {
  return kelm::utils::msgpack_encode(kelm::types::Value(kelm::types::Map{{"type", "log-records"}})) + records;
}

// The administrators' log viewer of a running daemon reads this node's log stream in the daemon's
// Redis: the records of one client from the given start time on, in one frame.
TEST_F(DaemonLoginTest, LogViewerStreamsTheRecordsOfOneClient) {
  const std::string stream = prefix_ + ":log:e2e";
  redis({"XADD", stream, "1000-1", "client_address", "10.9.9.9", "record", "first"});
  redis({"XADD", stream, "1000-2", "client_address", "10.8.8.8", "record", "other"});
  redis({"XADD", stream, "2000-1", "client_address", "10.9.9.9", "record", "second"});
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  const LogViewerAnswer answer =
      first_log_viewer_frame(port_, dir_.path() / "ssl" / "ca-cert.pem", "/ws/log_viewer?start_time=1&client=10.9.9.9");
  ASSERT_EQ(answer.frames.size(), 1U) << answer.error << log();
  EXPECT_EQ(answer.frames[0], log_records_frame("first" "second"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The log viewer reads through the worker's Redis access: once a reload has moved the daemon to
// another Redis database, the viewer reads the log stream there.
TEST_F(OwnRedisDaemonTest, LogViewerReadsTheRedisOfAReload) {
  // The Redis URL comes from the options file, so that a reload can change it.
  const auto write_options = [&](const std::string& url) {
    std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\nredis-internal-url = " << url << "\n";
  };
  write_options(redis_url_ + "/0");
  kelm::system::ProcessOptions options;
  options.args = daemon_args({"--mysql-internal-url", mysql_url()});
  const auto url_option = std::find(options.args.begin(), options.args.end(), "--redis-internal-url");
  ASSERT_NE(url_option, options.args.end());
  options.args.erase(url_option, url_option + 2);
  options.args.insert(options.args.begin(), binary_.string());
  options.env = environment();
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::pipe;
  daemon_.emplace(std::move(options));
  stderr_.start(daemon_->stderr_fd());
  ASSERT_TRUE(wait_for_workers());

  const std::string moved = redis_url_ + "/1";
  const auto redis_moved = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"redis-cli", "-u", moved});
    return kelm::system::execute(args).standard_output;
  };
  write_options(moved);
  wait_until_manager_takes_sighup();
  daemon_->send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_reload());
  // The worker has taken the reload once the sessions of new logins land in the moved database.
  const std::vector<std::string> admin = {"-u", "adminuser:admin-secret"};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int attempt = 0; redis_moved({"--scan", "--pattern", prefix_ + ":session:*"}).empty(); ++attempt) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no session in the moved database\n" << log();
    request("poll" + std::to_string(attempt), "/admin/", admin);
    std::this_thread::sleep_for(200ms);
  }

  const std::string stream = prefix_ + ":log:e2e";
  redis({"XADD", stream, "*", "client_address", "10.9.9.9", "record", "before"});
  redis_moved({"XADD", stream, "*", "client_address", "10.9.9.9", "record", "after"});
  const LogViewerAnswer answer =
      first_log_viewer_frame(port_, dir_.path() / "ssl" / "ca-cert.pem", "/ws/log_viewer?start_time=1&client=10.9.9.9");
  ASSERT_EQ(answer.frames.size(), 1U) << answer.error << log();
  EXPECT_EQ(answer.frames[0], log_records_frame("after"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace