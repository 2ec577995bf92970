// The message-bus client against a scripted WebSocket server of the daemon's own HTTP layer, run in
// this process with a throwaway CA: the handshake with the client's credentials, messages and
// listeners, refused handshakes, "try again later" closes, subscriptions restored after a
// reconnect, JSON-RPC over the bus, and a CONNECT proxy stub.

#include "common/client/messagebus.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/client/service_client.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/compression.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/config/config.hpp"
#include "server/config/version.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "server/manager/depotserver_listener.hpp"
#include "common/ssl/issuing.hpp"

namespace vozarerid::bus_client_test {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using application::Response;
using kelm::client::Messagebus;
using kelm::client::MessagebusListener;
using kelm::client::ServiceClient;
using kelm::client::ServiceClientOptions;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
namespace exceptions = kelm::exceptions;

// What the server does with one WebSocket opening request.
struct ConnectionScript {
  int refuse_status = 0;
  application::Headers refuse_headers;
  std::vector<Message> send;
  std::optional<std::pair<std::uint16_t, std::string>> close;
};

struct ServerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ConnectionScript> scripts;
  std::vector<application::Headers> handshakes;
  std::vector<std::string> queries;
  std::vector<Message> received;

  template <typename Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), predicate);
  }
};

// Built outside the coroutines: GCC 12 mishandles such locals in coroutine frames.
Response answer(int status, application::Headers headers = {}, std::string body = {}) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

Response login_answer() {
  application::Headers headers;
  headers.set("Server", "vozarerid 4.3.55.1 (test)");
  return answer(200, std::move(headers));
}

std::string encode(const Message& message) { return kelm::utils::compress_data(message.to_msgpack(), "lz4", 0, true); }
Message decode(const std::string& data) { return Message::from_msgpack(kelm::utils::decompress_data(data, "lz4")); }

// Answers the JSON-RPC requests of the tests by their method.
std::optional<Message> reply_to(const Message& request) {
  if (request.type() != "jsonrpc_request") return std::nullopt;
  const std::string method(kelm::types::to_text(request.get("method")));
  Map fields{{"sender", "service_worker:node:1"},
             {"channel", std::string(request.response_channel())},
             {"ref_id", std::string(request.id())},
             {"rpc_id", request.get("rpc_id")}};
  if (method == "answer") {
    fields.insert_or_assign("result", Value(42));
  } else {
    const std::string error_class = method == "forbidden" ? "BackendPermissionDeniedError" : "ValueError";
    fields.insert_or_assign("error", Map{{"message", method + " failed"},
                                         {"code", 0},
                                         {"data", Map{{"class", error_class}, {"details", Value()}}}});
  }
  return Message::create(MessageType::JSONRPC_RESPONSE, std::move(fields));
}

// Records the listener callbacks in order.
class RecordingListener : public MessagebusListener {
 public:
  using MessagebusListener::MessagebusListener;
  void messagebus_connection_open(Messagebus&) override { add("open"); }
  void messagebus_connection_established(Messagebus&) override { add("established"); }
  void messagebus_connection_closed(Messagebus&) override { add("closed"); }
  void messagebus_connection_failed(Messagebus&, const std::exception&) override { add("failed"); }
  void message_received(const Message& message) override { add(std::string(message.type())); }
  void expired_message_received(const Message& message) override { add("expired " + std::string(message.type())); }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(const std::string& event, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= count; });
  }

 private:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A CONNECT proxy: records each request head, then relays bytes both ways.
class ProxyStub {
 public:
  ProxyStub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ProxyStub() {
    stop_ = true;
    acceptor_.join();
    for (auto& relay : relays_) relay.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 100) > 0;
  }
  void accept_loop() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      if (!readable(client)) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    const std::size_t colon = head.find(':', 8);
    const int target_port = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(client, ok.data(), ok.size());
      while (!stop_) {
        pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(entries, 2, 100) <= 0) continue;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
          if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
          if (n <= 0 || ::write(entries[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n) open = false;
        }
        if (!open) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

class MessagebusClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kelm::testing::TempDir();
    auto ca = kelm::testing::make_test_ca("vozarerid bus test CA");
    auto issued = kelm::ssl::create_server_cert(Map{{"CN", "localhost"}}, 1, {"127.0.0.1"}, {"localhost"}, ca.key.get(),
                                          ca.cert.get(), nullptr, 2048);
    kelm::testing::write_file(*dir_ / "server-key.pem", kelm::ssl::as_pem(issued.key.get()));
    kelm::testing::write_file(*dir_ / "server-cert.pem", kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(*dir_ / "ca.pem", ca.pem());
    state_ = new ServerState();
    loop_ = new asio::io_context();
    app_ = new application::VozareridApp();
    add_routes(*app_);
    http::HttpServerSettings settings;
    settings.tls = http::TlsSettings{*dir_ / "server-key.pem", "", *dir_ / "server-cert.pem", "", "", false};
    server_ = new http::HttpServer(*loop_, *app_, settings);
    server_->listen(http::bind_listening_socket("127.0.0.1", 0, 16));
    port_ = server_->port();
    thread_ = new std::thread([] {
      auto guard = asio::make_work_guard(*loop_);
      loop_->run();
    });
  }
  static void TearDownTestSuite() {
    loop_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    delete app_;
    delete loop_;
    delete state_;
    delete dir_;
  }
  void SetUp() override {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
    state_->handshakes.clear();
    state_->queries.clear();
    state_->received.clear();
  }

  static void add_routes(application::VozareridApp& app) {
    app.add_route("/rpc", [](Request&, Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(login_answer());
    });
    app.add_route("/ssl/ca-certs.pem", [](Request&, Responder& responder) -> asio::awaitable<void> {
      auto certs = answer(200, {}, kelm::testing::read_file(*dir_ / "ca.pem"));
      co_await responder.send(std::move(certs));
    });
    app.add_route("/session/logout", [](Request&, Responder& responder) -> asio::awaitable<void> {
      co_await responder.send(answer(200));
    });
    app.add_websocket_route("/messagebus/v1", [](Request& request, Responder& responder) -> asio::awaitable<void> {
      ConnectionScript script;
      {
        std::lock_guard lock(state_->mutex);
        state_->handshakes.push_back(request.headers);
        state_->queries.push_back(request.query);
        if (!state_->scripts.empty()) {
          script = std::move(state_->scripts.front());
          state_->scripts.pop_front();
        }
      }
      state_->changed.notify_all();
      if (script.refuse_status != 0) {
        co_await responder.send(answer(script.refuse_status, script.refuse_headers, "refused"));
        co_return;
      }
      auto websocket = co_await responder.accept_websocket();
      for (const Message& message : script.send) co_await websocket->send(encode(message), true);
      if (script.close) {
        co_await websocket->close(script.close->first, script.close->second);
        co_return;
      }
      while (auto frame = co_await websocket->receive()) {
        const Message message = decode(frame->data);
        {
          std::lock_guard lock(state_->mutex);
          state_->received.push_back(message);
        }
        state_->changed.notify_all();
        if (auto answer = reply_to(message)) co_await websocket->send(encode(*answer), true);
      }
    });
  }

  static void add_script(ConnectionScript script) {
    std::lock_guard lock(state_->mutex);
    state_->scripts.push_back(std::move(script));
  }

  static ServiceClientOptions options() {
    ServiceClientOptions result;
    result.address = {"https://127.0.0.1:" + std::to_string(port_)};
    result.username = "depot.test.local";
    result.password = "0123456789abcdef0123456789abcdef";
    result.ca_cert_file = *dir_ / "ca.pem";
    result.maker_ca_cert_file = "/nonexistent/maker.pem";
    result.proxy_url = "";
    return result;
  }

  static Message subscription_event(List channels) {
    return Message::create(MessageType::CHANNEL_SUBSCRIPTION_EVENT,
                           Map{{"sender", "service:messagebus"}, {"channel", "$"}, {"subscribed_channels", std::move(channels)}});
  }

  static inline kelm::testing::TempDir* dir_ = nullptr;
  static inline ServerState* state_ = nullptr;
  static inline asio::io_context* loop_ = nullptr;
  static inline application::VozareridApp* app_ = nullptr;
  static inline http::HttpServer* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(MessagebusClientTest, HandshakeMessagesListenersAndJsonRpc) {
  ServiceClientOptions client_options = options();
  client_options.session_cookie = "vozarerid-session=a b/c";
  client_options.user_agent = "bus-test/1";
  ServiceClient client(client_options);
  // In order, in the bus thread.
  client.messagebus().threaded_callbacks = false;
  auto all = std::make_shared<RecordingListener>();
  auto responses_only =
      std::make_shared<RecordingListener>(nullptr, std::vector<std::string>{"jsonrpc_response"});
  client.messagebus().register_messagebus_listener(all);
  client.messagebus().register_messagebus_listener(responses_only);
  EXPECT_EQ(all->messagebus(), &client.messagebus());
  ConnectionScript script;
  script.send = {subscription_event(List{"session:abc", "event:host_created"}),
                 Message::create(MessageType::EVENT, Map{{"sender", "service_worker:node:1"},
                                                         {"channel", "event:host_created"},
                                                         {"event", "host_created"}}),
                 Message::create(MessageType::EVENT, Map{{"sender", "service_worker:node:1"},
                                                         {"channel", "event:host_created"},
                                                         {"event", "host_created"},
                                                         {"expires", kelm::messagebus::timestamp(-1)}})};
  add_script(std::move(script));
  client.connect(true);
  ASSERT_TRUE(all->wait_for("expired event"));
  EXPECT_TRUE(client.messagebus_connected());
  // A second connect starts no second connection.
  client.messagebus().connect();

  {
    std::lock_guard lock(state_->mutex);
    ASSERT_EQ(state_->handshakes.size(), 1u);
    const application::Headers& headers = state_->handshakes.front();
    EXPECT_EQ(headers.get("authorization"),
              "Basic " + kelm::utils::base64_encode("depot.test.local:0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(headers.get("cookie"), "vozarerid-session=a%20b/c");
    EXPECT_EQ(headers.get("user-agent"), "bus-test/1/messagebus");
    EXPECT_TRUE(headers.get("x-kelm-version").has_value());
    EXPECT_EQ(state_->queries.front(), "compression=lz4");
  }
  EXPECT_EQ(all->events(), (std::vector<std::string>{"open", "established", "channel_subscription_event", "event",
                                                     "expired event"}));
  EXPECT_EQ(client.messagebus().subscribed_channels(), (std::vector<std::string>{"session:abc", "event:host_created"}));

  client.messagebus().send_message(
      Message::create(MessageType::TRACE_REQUEST, Map{{"sender", "@"}, {"channel", "host:client.test.local"}}));
  ASSERT_TRUE(state_->wait([] { return !state_->received.empty(); }));

  EXPECT_EQ(client.messagebus().jsonrpc("answer", List{1}), Value(42));
  {
    std::lock_guard lock(state_->mutex);
    const Message& request = state_->received.back();
    EXPECT_EQ(request.channel(), "service:config:jsonrpc");
    EXPECT_EQ(request.sender(), "*");
    EXPECT_EQ(request.get("params"), Value(List{1}));
    EXPECT_GT(request.expires(), kelm::messagebus::timestamp(50));
  }
  const Value whole = client.messagebus().jsonrpc("answer", Value(), false);
  EXPECT_EQ(whole.as_map().find("result")->as_int(), 42);
  EXPECT_THROW(client.messagebus().jsonrpc("forbidden"), exceptions::KelmServicePermissionError);
  EXPECT_THROW(client.messagebus().jsonrpc("failing"), exceptions::KelmRpcError);
  // Connection events reach every listener; messages only those of their types.
  ASSERT_TRUE(responses_only->wait_for("jsonrpc_response", 4));
  EXPECT_EQ(responses_only->events(), (std::vector<std::string>{"open", "established", "jsonrpc_response",
                                                                "jsonrpc_response", "jsonrpc_response", "jsonrpc_response"}));

  client.stop();
  EXPECT_TRUE(all->wait_for("closed"));
  // Our own close is no failure.
  const std::vector<std::string> events = all->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "failed"), 0);
  EXPECT_FALSE(client.messagebus_connected());
  EXPECT_THROW(client.messagebus().send_message(subscription_event(List{})), std::runtime_error);
}

TEST_F(MessagebusClientTest, RefusedHandshakes) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    double next_wait;
  };
  for (const Case& refusal : {Case{401, std::nullopt, 5}, Case{403, std::nullopt, 5}, Case{503, "30", 35},
                              Case{503, "99999", 7205}, Case{500, std::nullopt, 5}}) {
    SCOPED_TRACE(refusal.status);
    ConnectionScript script;
    script.refuse_status = refusal.status;
    if (refusal.retry_after) script.refuse_headers.set("Retry-After", *refusal.retry_after);
    add_script(std::move(script));
    ServiceClient client(options());
    auto listener = std::make_shared<RecordingListener>();
    client.messagebus().threaded_callbacks = false;
    client.messagebus().register_messagebus_listener(listener);
    client.connect();
    const auto connect = [&] { client.messagebus().connect(); };
    switch (refusal.status) {
      case 401: EXPECT_THROW(connect(), exceptions::KelmServiceAuthenticationError); break;
      case 403: EXPECT_THROW(connect(), exceptions::KelmServicePermissionError); break;
      case 503: EXPECT_THROW(connect(), exceptions::KelmServiceUnavailableError); break;
      default: EXPECT_THROW(connect(), exceptions::KelmServiceConnectionError); break;
    }
    ASSERT_TRUE(listener->wait_for("closed"));
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"open", "failed", "closed"}));
    EXPECT_EQ(client.messagebus().next_connect_wait(), refusal.next_wait);
    // The thread goes on trying until the bus is disconnected.
    EXPECT_TRUE(client.messagebus().should_be_connected());
    client.stop();
  }
}

TEST_F(MessagebusClientTest, TryAgainLaterCloses) {
  struct Case {
    std::string reason;
    double next_wait;
  };
  for (const Case& close : {Case{"Maintenance mode, please try again later\nRetry-After: 30", 35},
                            Case{"Maintenance mode, please try again later", 65}, Case{"retry-after:99999", 7205}}) {
    SCOPED_TRACE(close.reason);
    ConnectionScript script;
    script.close = std::pair<std::uint16_t, std::string>(1013, close.reason);
    add_script(std::move(script));
    ServiceClient client(options());
    auto listener = std::make_shared<RecordingListener>();
    client.messagebus().threaded_callbacks = false;
    client.messagebus().register_messagebus_listener(listener);
    client.connect(true);
    ASSERT_TRUE(listener->wait_for("closed"));
    EXPECT_EQ(client.messagebus().next_connect_wait(), close.next_wait);
    // The lost bus marks the service client not connected.
    EXPECT_FALSE(client.connected());
    client.stop();
  }
}

TEST_F(MessagebusClientTest, SubscriptionsRestoredAfterReconnect) {
  ConnectionScript first;
  first.send = {subscription_event(List{"session:old", "event:host_created", "service:depot:depot.test.local:jsonrpc"})};
  first.close = std::pair<std::uint16_t, std::string>(1000, "");
  add_script(std::move(first));
  ConnectionScript second;
  second.send = {subscription_event(List{"session:new", "event:host_created"})};
  add_script(std::move(second));
  ServiceClient client(options());
  client.messagebus().reconnect_wait_min = 0;
  client.messagebus().reconnect_wait_max = 0;
  auto listener = std::make_shared<RecordingListener>();
  client.messagebus().register_messagebus_listener(listener);
  client.connect(true);
  ASSERT_TRUE(state_->wait([] { return !state_->received.empty(); }));
  {
    std::lock_guard lock(state_->mutex);
    const Message& request = state_->received.front();
    EXPECT_EQ(request.type(), "channel_subscription_request");
    EXPECT_EQ(request.sender(), "@");
    EXPECT_EQ(request.channel(), "service:messagebus");
    EXPECT_EQ(request.get("channels"), Value(List{"service:depot:depot.test.local:jsonrpc"}));
    EXPECT_EQ(request.get("operation"), Value("add"));
    EXPECT_EQ(state_->handshakes.size(), 2u);
  }
  ASSERT_TRUE(listener->wait_for("established", 2));
  // The reconnected bus marks the service client connected again.
  EXPECT_TRUE(client.connected());
  client.stop();
}

TEST_F(MessagebusClientTest, ThroughConnectProxy) {
  ProxyStub proxy;
  ServiceClientOptions client_options = options();
  client_options.proxy_url = "http://proxy%20user:secret@127.0.0.1:" + std::to_string(proxy.port());
  {
    ServiceClient client(client_options);
    client.connect(true);
    EXPECT_TRUE(client.messagebus_connected());
    client.stop();
  }
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(port_) + " HTTP/1.1\r\n";
  bool bus_tunnel = false;
  for (const std::string& head : proxy.heads()) {
    if (head.starts_with(target) &&
        head.find("Proxy-Authorization: Basic " + kelm::utils::base64_encode("proxy user:secret")) != std::string::npos) {
      bus_tunnel = true;
    }
  }
  EXPECT_TRUE(bus_tunnel);
}

TEST_F(MessagebusClientTest, DepotManagerAnswersTraceRequests) {
  const Message request = Message::create(MessageType::TRACE_REQUEST, Map{{"sender", "user:admin"},
                                                                          {"channel", "service:depot:depot.test.local"},
                                                                          {"back_channel", "session:abc"},
                                                                          {"trace", Map{{"sender_ws_send", 1}}},
                                                                          {"payload", kelm::types::Bytes(std::string("xy"))}});
  ConnectionScript script;
  script.send = {request};
  add_script(std::move(script));
  ServiceClient client(options());
  client.messagebus().threaded_callbacks = false;
  auto listener = std::make_shared<manager::DepotserverManagerMessagebusListener>();
  client.messagebus().register_messagebus_listener(listener);
  client.connect(true);
  ASSERT_TRUE(state_->wait([] { return !state_->received.empty(); }));
  std::lock_guard lock(state_->mutex);
  const Message& response = state_->received.front();
  EXPECT_EQ(response.type(), "trace_response");
  EXPECT_EQ(response.sender(), "@");
  EXPECT_EQ(response.channel(), "session:abc");
  EXPECT_EQ(response.ref_id(), request.id());
  EXPECT_EQ(response.get("payload"), request.get("payload"));
  EXPECT_EQ(response.get("req_trace"), Value(Map{{"sender_ws_send", 1}}));
  EXPECT_TRUE(response.get("trace").as_map().contains("sender_ws_send"));
}

// The options that the pool reads, set for one test and restored afterwards.
class ScopedOptions {
 public:
  explicit ScopedOptions(const Map& values) {
    for (const auto& [name, value] : values) {
      saved_.insert_or_assign(name, config::config().get(name));
      config::config().set(name, value);
    }
  }
  ~ScopedOptions() {
    for (const auto& [name, value] : saved_) config::config().set(name, value);
  }

 private:
  Map saved_;
};

TEST_F(MessagebusClientTest, PooledServiceClients) {
  kelm::testing::TempDir root;
  kelm::testing::write_file(root / "etc/kelm/kelm.conf",
                            "[host]\nid = \"depot.test.local\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
                            "server-role = \"depotserver\"\n\n[service]\nurl = \"https://127.0.0.1:" +
                                std::to_string(port_) + "/rpc\"\n");
  kelm::testing::write_file(root / "ca.pem", kelm::testing::read_file(*dir_ / "ca.pem"));
  kelm::testing::ScopedSystemRoot system_root(root.path().string());
  ScopedOptions options(Map{{"ssl_ca_cert", (root / "ca.pem").string()},
                            {"ssl_server_key", (root / "missing-key.pem").string()},
                            {"ssl_server_cert", (root / "missing-cert.pem").string()},
                            {"shared_service_connection", true}});

  const auto backend_client = backend::get_service_client("backend");
  EXPECT_EQ(backend::get_service_client("manager"), backend_client);
  EXPECT_TRUE(backend_client->messagebus_connected());
  // A listener on a connected client is told at once, in the caller's thread.
  auto listener = std::make_shared<RecordingListener>();
  EXPECT_EQ(backend::get_service_client("messagebus jsonrpc", listener), backend_client);
  EXPECT_EQ(listener->events(), std::vector<std::string>{"established"});

  config::config().set("shared_service_connection", false);
  const auto manager_client = backend::get_service_client("manager");
  EXPECT_NE(manager_client, backend_client);
  EXPECT_NE(backend::get_service_client("backend"), manager_client);
  {
    std::lock_guard lock(state_->mutex);
    ASSERT_EQ(state_->handshakes.size(), 3u);
    const std::string prefix = std::string("vozarerid depotserver ") + config::kVersion;
    EXPECT_EQ(state_->handshakes[0].get("user-agent"), prefix + "/messagebus");
    EXPECT_EQ(state_->handshakes[1].get("user-agent"), prefix + " manager/messagebus");
    EXPECT_EQ(state_->handshakes[2].get("user-agent"), prefix + " backend/messagebus");
  }
  backend::stop_service_clients();
  EXPECT_FALSE(manager_client->messagebus_connected());
  EXPECT_FALSE(backend_client->connected());
}

}  // namespace
}  // namespace vozarerid::bus_client_test
