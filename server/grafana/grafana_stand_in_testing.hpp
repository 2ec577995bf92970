/*
 * Plays the upstream that proxy and API-client tests talk to. One mount at "/" takes each request,
 * reads its body to the end, stores a copy in the shared State and then lets State choose the
 * answer, so a test that has its answer also finds the request recorded. Server coroutines and
 * test code meet only in State, whose mutex guards the data; the accessors hand out copies. The
 * port is picked by the system, so tests must ask port() or url() for it. The threaded variant
 * fills the cached port before its thread starts and joins that thread before it drops the server.
 */
#pragma once
// Tests only: a small stand-in for Grafana on a loopback port (plain HTTP), played by the daemon's
// own HTTP server. It records every request (method, target, headers, body read as it streams
// in), answers the few HTTP API calls that the daemon makes (health, user lookup, creation and
// password, data sources by name and id, dashboards), a handful of fixed pages for the proxy and a
// WebSocket echo that closes on the message "close".
//
// `GrafanaStandIn` runs on the caller's loop; `ThreadedGrafanaStandIn` on a thread of its own
// (for tests that drive a daemon).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/types/value.hpp"
#include "common/utils/body_codec.hpp"
#include "server/application/app.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"

namespace vozarerid::grafana::testing {

// The body is complete here: what was already buffered in the request followed by the streamed
// pieces.
struct RecordedRequest {
  std::string method;
  std::string target;
  application::Headers headers;
  std::string body;
};

// The password is kept as plain text so that tests can compare it and POST "/login" can match it.
struct StandInUser {
  std::int64_t id = 0;
  std::string login;
  std::string password;
};

class GrafanaStandIn {
 public:
  // The session that a login through POST "/login" gets.
  static constexpr std::string_view kLoginSession = "0123456789abcdef0123456789abcdef";

  explicit GrafanaStandIn(boost::asio::io_context& loop) {
    // The handler captures this pointer and not the object, so it shares ownership of the State
    // with the GrafanaStandIn.
    auto state = state_;
    application::Route route(
        application::RouteKind::mount, "/", {},
        [state](application::Request& request, application::Responder& responder) -> boost::asio::awaitable<void> {
          RecordedRequest recorded{request.method, request.target, request.headers, request.body};
          if (request.body_stream) {
            for (;;) {
              // An empty piece marks the end of the body.
              std::string piece = co_await request.body_stream->read();
              if (piece.empty()) break;
              recorded.body += piece;
            }
          }
          {
            // The lock must end before the co_await below: answer() reaches api(), which locks the
            // same non-recursive mutex and would deadlock.
            const std::lock_guard lock(state->mutex);
            state->requests.push_back(recorded);
          }
          co_await state->answer(recorded, responder);
        });
    // Makes the body arrive through body_stream, which the handler above drains; it has to be set
    // before the route is moved into the app.
    route.streamed_body = true;
    app_.routes.push_back(std::move(route));
    app_.add_websocket_mount("/", application::accept_websocket_with(
                                      [](application::Request&, std::shared_ptr<application::WebSocket> ws)
                                          -> boost::asio::awaitable<void> {
                                        for (;;) {
                                          // An empty result means that the connection has ended,
                                          // so there is nothing left to close.
                                          auto message = co_await ws->receive();
                                          if (!message) break;
                                          if (message->data == "close") {
                                            co_await ws->close(1000);
                                            break;
                                          }
                                          // The binary flag is handed back, so a text message is
                                          // echoed as text and a binary one as binary.
                                          co_await ws->send("echo: " + message->data, message->binary);
                                        }
                                      }));
    server_ = std::make_unique<http::HttpServer>(loop, app_, http::HttpServerSettings{});
    server_->listen(http::bind_listening_socket("127.0.0.1", 0, 16));
  }

  // Asks the server once and keeps the result; 0 means not asked yet. The first call writes port_
  // without a lock, so it belongs before the object is shared between threads.
  std::uint16_t port() const { return port_ ? port_ : (port_ = server_->port()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Returns a copy, so the caller can walk it while the server goes on recording.
  std::vector<RecordedRequest> requests() const {
    const std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::vector<StandInUser> users() const {
    const std::lock_guard lock(state_->mutex);
    return state_->users;
  }
  void add_user(std::string login, std::string password) {
    const std::lock_guard lock(state_->mutex);
    state_->users.push_back({state_->next_id++, std::move(login), std::move(password)});
  }
  std::map<std::int64_t, kelm::types::Value> datasources() const {
    const std::lock_guard lock(state_->mutex);
    return state_->datasources;
  }
  std::map<std::string, kelm::types::Value> dashboards() const {
    const std::lock_guard lock(state_->mutex);
    return state_->dashboards;
  }
  // The status of the next data-source writes (PUT and POST).
  void set_datasource_status(int status) {
    const std::lock_guard lock(state_->mutex);
    // The value stays until it is set again. Anything but 200 makes both kinds of write fail with
    // that status, and 200 restores them.
    state_->datasource_status = status;
  }

 private:
  // Everything below the mutex is read and written only while it is held, by the server's
  // coroutines as well as by the accessors.
  struct State {
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::vector<StandInUser> users;
    // Keyed by id. The record is the body as the client sent it; the id is added only to the copy
    // that a lookup by name returns.
    std::map<std::int64_t, kelm::types::Value> datasources;
    std::map<std::string, kelm::types::Value> dashboards;
    std::int64_t next_id = 1;
    int datasource_status = 200;

    static application::Response json(int status, const kelm::types::Value& value) {
      return application::Response{status, {{"Content-Type", "application/json"}}, kelm::utils::encode_body(value, "json")};
    }

    // The answer of the API and of the fixed pages.
    application::Response api(const RecordedRequest& request) {
      using kelm::types::Map;
      using kelm::types::Value;
      // Without a '?' find gives npos and substr returns the whole target.
      // "/api/users/lookup?loginOrEmail=ann" splits into the path "/api/users/lookup" and the
      // query "loginOrEmail=ann".
      const std::string path = request.target.substr(0, request.target.find('?'));
      const std::string query = request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1);
      // Held for the whole function, which is possible because nothing in it suspends.
      const std::lock_guard lock(mutex);
      if (path == "/api/users/lookup") {
        // Takes what follows the first '=' whatever the parameter is called: "loginOrEmail=ann"
        // gives "ann". Without a '=' npos + 1 wraps to 0 and the whole query is the login.
        const std::string login = query.substr(query.find('=') + 1);
        for (const StandInUser& user : users) {
          if (user.login == login) return json(200, Value(Map{{"id", user.id}, {"login", user.login}}));
        }
        return json(404, Value(Map{{"message", "user not found"}}));
      }
      if (path == "/api/admin/users" && request.method == "POST") {
        const Value body = kelm::utils::decode_body(request.body, "json");
        users.push_back({next_id, body.as_map().at("login").as_string(), body.as_map().at("password").as_string()});
        // The counter moves on only here, so the answer carries the id just stored: with next_id 3
        // the user gets 3, the answer says 3 and the next id is 4.
        return json(200, Value(Map{{"id", next_id++}, {"message", "User created"}}));
      }
      if (path.starts_with("/api/admin/users/") && path.ends_with("/password") && request.method == "PUT") {
        // 17 is the length of "/api/admin/users/" and 9 that of "/password":
        // "/api/admin/users/12/password" has 28 characters, which leaves 2, the "12".
        const std::int64_t id = std::stoll(path.substr(17, path.size() - 17 - 9));
        for (StandInUser& user : users) {
          if (user.id != id) continue;
          user.password = kelm::utils::decode_body(request.body, "json").as_map().at("password").as_string();
          return json(200, Value(Map{{"message", "User password updated"}}));
        }
        return json(404, Value(Map{{"message", "user not found"}}));
      }
      // Stands before the PUT branch, whose shorter prefix also matches these paths and would try
      // to read "name/..." as a number.
      if (path.starts_with("/api/datasources/name/")) {
        // 22 is the length of "/api/datasources/name/".
        const std::string name = path.substr(22);
        for (const auto& [id, record] : datasources) {
          if (record.as_map().at("name").as_string() == name) {
            // The id goes into a copy, so datasources() still shows exactly what the client wrote.
            Map found = record.as_map();
            found["id"] = Value(id);
            return json(200, Value(std::move(found)));
          }
        }
        return json(404, Value(Map{{"message", "Data source not found"}}));
      }
      if (path == "/api/datasources" && request.method == "POST") {
        // Refused before anything is decoded or stored, so a failed write leaves the records and
        // the counter as they were.
        if (datasource_status != 200) return json(datasource_status, Value(Map{{"message", "refused"}}));
        datasources[next_id] = kelm::utils::decode_body(request.body, "json");
        return json(200, Value(Map{{"id", next_id++}}));
      }
      if (path.starts_with("/api/datasources/") && request.method == "PUT") {
        if (datasource_status != 200) return json(datasource_status, Value(Map{{"message", "refused"}}));
        // Replaces the whole record, or creates it when the id is not there yet;
        // "/api/datasources/5" writes id 5.
        datasources[std::stoll(path.substr(17))] = kelm::utils::decode_body(request.body, "json");
        return json(200, Value(Map{{"message", "Datasource updated"}}));
      }
      if (path == "/api/dashboards/db" && request.method == "POST") {
        const Value body = kelm::utils::decode_body(request.body, "json");
        const Value& dashboard = body.as_map().at("dashboard");
        // A second dashboard with the same uid overwrites the first.
        dashboards[dashboard.as_map().at("uid").as_string()] = dashboard;
        return json(200, Value(Map{{"status", "success"}}));
      }
      if (path == "/api/health") {
        application::Response answer = json(200, Value(Map{{"database", "ok"}}));
        // Gives the proxy something to filter: under the lists of reverse_proxy_setup only
        // grafana_session passes, while the other cookie and the internal header are dropped.
        answer.headers.add("Set-Cookie", "grafana_session=fresh; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Strict");
        answer.headers.add("Set-Cookie", "other=1; Path=/");
        answer.headers.add("X-Grafana-Internal", "not for the client");
        return answer;
      }
      if (path == "/login" && request.method == "POST") {
        // The browser's login: a session for a known user with the right password.
        const Value body = kelm::utils::decode_body(request.body, "json");
        // Both pointers are null when the body is no map, so such a login ends in the 401 below
        // instead of an exception.
        const Value* login = body.is_map() ? body.as_map().find("user") : nullptr;
        const Value* password = body.is_map() ? body.as_map().find("password") : nullptr;
        for (const StandInUser& user : users) {
          if (login == nullptr || password == nullptr || *login != Value(user.login) || *password != Value(user.password)) {
            continue;
          }
          application::Response answer = json(200, Value(Map{{"message", "Logged in"}}));
          answer.headers.add("Set-Cookie", "redirect_to=; Path=/grafana; HttpOnly");
          // Comes after another cookie, so a client has to look through all Set-Cookie headers to
          // find the session.
          answer.headers.add("Set-Cookie", "grafana_session=" + std::string(kLoginSession) + "; Path=/grafana; HttpOnly");
          return answer;
        }
        return json(401, Value(Map{{"message", "Invalid username or password"}}));
      }
      // Reached by the other methods only, since the POST branch above returns in each case.
      if (path == "/login") {
        application::Response answer{302, {{"Location", "/grafana/home"}}, {}};
        answer.headers.add("Set-Cookie", "grafana_session_expiry=1700000000; Path=/grafana; HttpOnly");
        answer.headers.add("Set-Cookie", "redirect_to=%2F; Path=/");
        return answer;
      }
      if (path == "/missing") return application::text_response(404, "no such page");
      if (path == "/echo") {
        application::Response answer = application::text_response(200, request.body);
        // Replaces the type that text_response gave, so the client gets back both its body and its
        // type.
        if (auto type = request.headers.get("Content-Type")) answer.headers.set("Content-Type", std::string(*type));
        return answer;
      }
      // Any other path succeeds and names itself, which shows a test the path that reached the
      // upstream; the query is left out.
      return application::text_response(200, "page " + path);
    }

    boost::asio::awaitable<void> answer(const RecordedRequest& request, application::Responder& responder) {
      // Compares the whole target: "/stream?x=1" falls through to api() and gets "page /stream".
      if (request.target == "/stream") {
        // Unknown length, compressed as the client asked: passed on as it comes.
        // Built before the co_await: GCC 12 cannot carry braced lists across a suspension.
        application::Response head{200, {{"Content-Encoding", "gzip"}}, {}};
        co_await responder.start(std::move(head));
        // These are plain text and not gzip data, so they arrive intact only if nothing on the way
        // tries to decode them.
        static constexpr std::array<const char*, 3> kPieces{"first ", "second ", "third"};
        for (const char* piece : kPieces) co_await responder.write(piece);
        co_await responder.end();
        co_return;
      }
      co_await responder.send(api(request));
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  application::VozareridApp app_;
  // Declared after app_, so it is destroyed first and the app outlives the server built on it.
  std::unique_ptr<http::HttpServer> server_;
  mutable std::uint16_t port_ = 0;
};

// The stand-in on a loop and thread of its own, until the object ends.
class ThreadedGrafanaStandIn {
 public:
  ThreadedGrafanaStandIn() : stand_in_(std::make_unique<GrafanaStandIn>(loop_)) {
    (void)stand_in_->port();
    // Started last, when the server listens and port() has filled its cache. Each run_for returns
    // after at most about 50 ms of waiting, so stop_ is noticed soon even while the loop is idle.
    thread_ = std::thread([this] {
      while (!stop_) loop_.run_for(std::chrono::milliseconds(50));
    });
  }
  ~ThreadedGrafanaStandIn() {
    stop_ = true;
    // The join comes before the reset: the server must not be destroyed while the thread may still
    // run its handlers.
    thread_.join();
    stand_in_.reset();
  }
  // The thread holds this object's address, so it can be neither copied nor moved.
  ThreadedGrafanaStandIn(const ThreadedGrafanaStandIn&) = delete;
  ThreadedGrafanaStandIn& operator=(const ThreadedGrafanaStandIn&) = delete;

  GrafanaStandIn& operator*() { return *stand_in_; }
  GrafanaStandIn* operator->() { return stand_in_.get(); }

 private:
  boost::asio::io_context loop_;
  std::unique_ptr<GrafanaStandIn> stand_in_;
  // Written by the destroying thread and read by the loop's thread, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace vozarerid::grafana::testing
