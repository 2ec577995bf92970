#pragma once
// Stand-ins of client agents for the tests and benchmarks: the agent's control server (HTTPS at
// "/kelmclientd", the host key as password, each JSON-RPC call answered with
// "<method> done by <client id>") on a shared loop of this process, and the agent's bus
// connection (a service client logged in as the client, answering the requests on its host
// channel the same way). Agents can be made silent: they then take calls and never answer.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/message.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "server/application/app.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"

namespace vozarerid::testing {

// What the stand-ins of one test share: the requests they saw ("<client> <method> <params as
// JSON>") and which clients keep silent.
struct AgentRecord {
  std::mutex mutex;
  std::vector<std::string> requests;
  std::set<std::string> silent;

  void add(const std::string& client, const std::string& method, const kelm::types::Value& params) {
    std::lock_guard lock(mutex);
    requests.push_back(fmt::format("{} {} {}", client, method, kelm::types::json_encode(params)));
  }
  bool is_silent(const std::string& client) {
    std::lock_guard lock(mutex);
    return silent.contains(client);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

inline std::string agent_result(const std::string& method, const std::string& client) {
  return fmt::format("{} done by {}", method, client);
}

// The control servers of many agents on one loop thread; each agent listens on a port of its own
// at 127.0.0.1 with the given certificate.
class AgentServers {
 public:
  AgentServers(std::string key_file, std::string cert_file, std::shared_ptr<AgentRecord> record)
      : key_file_(std::move(key_file)), cert_file_(std::move(cert_file)), record_(std::move(record)) {
    thread_ = std::thread([this] {
      auto guard = boost::asio::make_work_guard(loop_);
      loop_.run();
    });
  }
  ~AgentServers() {
    loop_.stop();
    thread_.join();
    agents_.clear();
  }
  AgentServers(const AgentServers&) = delete;
  AgentServers& operator=(const AgentServers&) = delete;

  // Starts the agent of `client_id` and returns its port.
  std::uint16_t add(const std::string& client_id, const std::string& host_key) {
    auto agent = std::make_unique<Agent>();
    const std::string expected = "Basic " + kelm::utils::base64_encode(":" + host_key);
    agent->app.add_route("/kelmclientd",
                         [this, client_id, expected](application::Request& request,
                                                     application::Responder& responder) -> boost::asio::awaitable<void> {
                           application::Response response = answer(client_id, expected, request);
                           if (request.method == "POST" && record_->is_silent(client_id)) {
                             // Takes the call and keeps quiet until the servers stop.
                             boost::asio::steady_timer quiet(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                             co_await quiet.async_wait(boost::asio::use_awaitable);
                           }
                           co_await responder.send(std::move(response));
                         });
    http::HttpServerSettings settings;
    settings.tls = http::TlsSettings{key_file_, "", cert_file_, "", "", false};
    agent->server = std::make_unique<http::HttpServer>(loop_, agent->app, settings);
    agent->server->listen(http::bind_listening_socket("127.0.0.1", 0, 64));
    const std::uint16_t port = agent->server->port();
    agents_.push_back(std::move(agent));
    return port;
  }

 private:
  struct Agent {
    application::VozareridApp app;
    std::unique_ptr<http::HttpServer> server;
  };

  application::Response answer(const std::string& client_id, const std::string& expected, application::Request& request) {
    application::Response response;
    response.headers.set("Content-Type", "application/json");
    if (request.headers.get("Authorization").value_or("") != expected) {
      response.status = 401;
      return response;
    }
    if (request.method != "POST") return response;
    const kelm::types::Value call = kelm::types::json_decode(request.body);
    const std::string method = call.as_map().at("method").as_string();
    const kelm::types::Value* params = call.as_map().find("params");
    record_->add(client_id, method, params == nullptr ? kelm::types::Value(kelm::types::List{}) : *params);
    response.body = kelm::types::json_encode(kelm::types::Value(kelm::types::Map{
        {"jsonrpc", "2.0"}, {"id", call.as_map().at("id")}, {"result", agent_result(method, client_id)}}));
    return response;
  }

  std::string key_file_;
  std::string cert_file_;
  std::shared_ptr<AgentRecord> record_;
  boost::asio::io_context loop_;
  std::thread thread_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

// An agent's bus connection to the daemon at `url`: logs in as the client and answers requests.
class BusAgent {
 public:
  BusAgent(const std::string& url, const std::string& ca_file, const std::string& client_id,
           const std::string& host_key, std::shared_ptr<AgentRecord> record)
      : client_id_(client_id), record_(std::move(record)) {
    kelm::client::ServiceClientOptions options;
    options.address = {url};
    options.username = client_id;
    options.password = host_key;
    options.ca_cert_file = ca_file;
    options.maker_ca_cert_file = "/nonexistent/maker.pem";
    options.proxy_url = "";
    client_ = std::make_unique<kelm::client::ServiceClient>(std::move(options));
    listener_ = std::make_shared<Listener>(this);
    client_->messagebus().register_messagebus_listener(listener_);
    client_->connect_messagebus();
  }
  ~BusAgent() { client_->stop(); }
  BusAgent(const BusAgent&) = delete;
  BusAgent& operator=(const BusAgent&) = delete;

  bool connected() const { return client_->messagebus_connected(); }
  // Messages other than requests that reached the agent ("<type> <event>").
  std::vector<std::string> others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  class Listener : public kelm::client::MessagebusListener {
   public:
    explicit Listener(BusAgent* agent) : agent_(agent) {}
    void message_received(const kelm::messagebus::Message& message) override { agent_->received(message); }

   private:
    BusAgent* agent_;
  };

  void received(const kelm::messagebus::Message& message) {
    if (message.type() != "jsonrpc_request") {
      std::lock_guard lock(mutex_);
      others_.push_back(fmt::format("{} {}", message.type(), kelm::types::json_encode(kelm::types::Value(message.to_dict()))));
      return;
    }
    const std::string method = message.get("method").as_string();
    record_->add(client_id_, method, message.get("params"));
    if (record_->is_silent(client_id_)) return;
    client_->messagebus().send_message(kelm::messagebus::Message::create(
        kelm::messagebus::MessageType::JSONRPC_RESPONSE,
        kelm::types::Map{{"sender", "@"},
                         {"channel", std::string(message.response_channel())},
                         {"rpc_id", message.get("rpc_id")},
                         {"result", agent_result(method, client_id_)}}));
  }

  std::string client_id_;
  std::shared_ptr<AgentRecord> record_;
  std::unique_ptr<kelm::client::ServiceClient> client_;
  std::shared_ptr<Listener> listener_;
  std::mutex mutex_;
  std::vector<std::string> others_;
};

}  // namespace vozarerid::testing
