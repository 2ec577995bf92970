// The administration and welcome pages in a headless Chromium, driven through its DevTools
// protocol: the page renders without script errors, fills its tables from the JSON routes and
// changes the server's state through its buttons.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// A DevTools connection: commands by id, every event kept.
class DevTools {
 public:
  // Connects in blocking steps: the URL is cut by hand, then come the TCP connect and the
  // WebSocket handshake, so a constructed object is ready for call(). A failing step throws out of
  // the constructor.
  explicit DevTools(const std::string& url) : socket_(io_) {
    // ws://127.0.0.1:<port>/devtools/browser/<id>
    const std::string rest = url.substr(std::string("ws://").size());
    const std::string host_port = rest.substr(0, rest.find('/'));
    const std::string target = rest.substr(rest.find('/'));
    const std::string host = host_port.substr(0, host_port.rfind(':'));
    const std::string port = host_port.substr(host_port.rfind(':') + 1);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_.next_layer(), resolver.resolve(host, port));
    const timeval timeout{30, 0};
    ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    socket_.handshake(host_port, target);
    // DevTools messages are JSON, so they go out as text frames, not binary ones.
    socket_.text(true);
  }

  // The result of a command, of the page's session when given.
  Value call(const std::string& method, Map params = {}, const std::string& session = {}) {
    const std::int64_t id = next_id_++;
    Map message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    // The session id sits at the top level of the message, beside the id and not inside params.
    // Without one the command goes to the browser itself, as Target.createTarget does.
    if (!session.empty()) message.insert_or_assign("sessionId", session);
    socket_.write(asio::buffer(kelm::types::json_encode(Value(std::move(message)))));
    // Replies and events share the one socket, so this reads on until the reply with this
    // command's id arrives. Events are only picked up here: whatever the browser sends between two
    // calls waits in the socket until the next call reads it.
    while (true) {
      beast::flat_buffer buffer;
      socket_.read(buffer);
      Value answer = kelm::types::json_decode(beast::buffers_to_string(buffer.data()));
      const Value* answer_id = answer.as_map().find("id");
      // A message without an id is no reply but an event, which is kept for script_errors().
      if (answer_id == nullptr) {
        events.push_back(std::move(answer));
        continue;
      }
      if (answer_id->as_int() != id) continue;
      // A command that the protocol refuses becomes an exception. A script that throws inside the
      // page is different: Runtime.evaluate still answers with a result.
      if (const Value* error = answer.as_map().find("error")) {
        throw std::runtime_error(method + ": " + kelm::types::json_encode(*error));
      }
      return answer.as_map().at("result");
    }
  }

  std::vector<Value> events;

 private:
  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> socket_;
  std::int64_t next_id_ = 1;
};

// Adds a Chromium to the daemon fixture. A test calls open_browser() first, since navigate(),
// evaluate(), wait_until() and script_errors() all use the connection and session it sets up.
class AdminPageBrowserTest : public DaemonLoginTest {
 protected:
  void TearDown() override {
    // The connection goes before the browser it talks to. The block below is skipped when
    // open_browser() never launched a process or when that process has already ended.
    devtools_.reset();
    if (browser_ && !browser_->poll()) {
      browser_->send_signal(SIGTERM);
      // SIGTERM gives Chromium 20 seconds to end by itself before SIGKILL; the last wait then
      // collects the process.
      if (!browser_->wait_for(kelm::system::Seconds(20))) browser_->send_signal(SIGKILL);
      browser_->wait_for(kelm::system::Seconds(10));
    }
    browser_log_.finish(10s);
    DaemonLoginTest::TearDown();
  }

  // Starts Chromium and opens one page; false when there is no Chromium or it did not start.
  bool open_browser() {
    // A missing program is an expected answer here, so any exit code is accepted and the code
    // itself is tested.
    const auto found = kelm::system::execute({"sh", "-c", "command -v chromium"}, kelm::system::AllowedExitCodes::any());
    if (found.exit_code != 0) return false;
    kelm::system::ProcessOptions options;
    // Port 0 lets Chromium pick a free debugging port, so the real one has to be read from its
    // stderr below. The profile lives in the test's own directory, and certificate errors are
    // ignored because navigate() opens the daemon over https on localhost.
    options.args = {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--ignore-certificate-errors", "--remote-debugging-port=0",
                    "--user-data-dir=" + (dir_.path() / "chromium").string(), "about:blank"};
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::pipe;
    browser_.emplace(std::move(options));
    browser_log_.start(browser_->stderr_fd());
    std::string url;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (url.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string text = browser_log_.text();
      const auto at = text.find("DevTools listening on ");
      // The log may end in the middle of the line, so the address is taken only once the newline
      // after it has arrived. The marker is 22 characters long, hence the offset: with at = 10 the
      // address starts at 32 and runs up to the newline.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        url = text.substr(at + 22, text.find('\n', at) - at - 22);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (url.empty()) {
      ADD_FAILURE() << "Chromium did not start:\n" << browser_log_.text();
      return false;
    }
    devtools_ = std::make_unique<DevTools>(url);
    const Value target = devtools_->call("Target.createTarget", Map{{"url", "about:blank"}});
    // The address belongs to the browser, not to a page, so a page is created and attached to.
    // With flatten, its commands and events travel over this same socket, marked by the session
    // id.
    session_ = devtools_->call("Target.attachToTarget", Map{{"targetId", target.as_map().at("targetId")}, {"flatten", true}})
                   .as_map()
                   .at("sessionId")
                   .as_string();
    // Runtime.enable makes the page report uncaught exceptions as events; without it
    // script_errors() would have nothing to find.
    for (const char* domain : {"Runtime.enable", "Page.enable"}) devtools_->call(domain, {}, session_);
    return true;
  }

  // Does not wait for the page to finish loading or check that it did. Follow it with a
  // wait_until() whose condition is false on the page being left, or the old page may satisfy it.
  void navigate(const std::string& path) {
    devtools_->call("Page.navigate", Map{{"url", fmt::format("https://localhost:{}{}", port_, path)}}, session_);
  }

  // The value of a script expression in the page (promises awaited); null while the page loads.
  Value evaluate(const std::string& expression) {
    const Value result = devtools_->call(
        "Runtime.evaluate", Map{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
    // A result such as undefined carries no value field and comes back as a null Value, which is
    // what the click expressions give.
    const Value* value = result.as_map().at("result").as_map().find("value");
    return value != nullptr ? *value : Value();
  }

  // Asks every 200 ms for up to 40 seconds. The expression has to yield the boolean true, so write
  // it as a comparison. A timeout is recorded as a failure here; the returned false lets the
  // caller stop with ASSERT_TRUE.
  bool wait_until(const std::string& expression) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (evaluate(expression) == Value(true)) return true;
      } catch (const std::exception&) {
        // The page is being replaced.
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "never true in the page: " << expression;
    return false;
  }

  // Polls like wait_until() but records no failure itself, so the caller has to check the result.
  // The expected text must match the whole output, including its newline, as in "0\n". The closing
  // query decides the outcome, so a change right at the deadline still counts.
  bool wait_for_redis(const std::vector<std::string>& command, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (redis(command) != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    return redis(command) == expected;
  }

  // The exceptions the page's scripts threw.
  std::vector<std::string> script_errors() const {
    // Covers only the events that earlier calls have read. Each one is returned as JSON, so a
    // failed IsEmpty() prints what was thrown.
    std::vector<std::string> errors;
    for (const Value& event : devtools_->events) {
      if (event.as_map().at("method") == Value("Runtime.exceptionThrown")) errors.push_back(kelm::types::json_encode(event));
    }
    return errors;
  }

  // A file that cannot be opened gives an empty string, which then fails the caller's HasSubstr
  // check.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::optional<kelm::system::Popen> browser_;
  StderrLog browser_log_;
  std::unique_ptr<DevTools> devtools_;
  std::string session_;
};

TEST_F(AdminPageBrowserTest, AnAdministratorWorksThroughThePage) {
  const std::string source_dir = env_or_empty("VOZARERID_SOURCE_DIR");
  start_daemon({"--mysql-internal-url", mysql_url(), "--static-dir", source_dir + "/data/static"});
  ASSERT_TRUE(wait_for_workers());
  if (!open_browser()) FAIL() << "no Chromium to drive (scripts/install-deps installs chromium)";
  // A client with a session from another address, and a blocked one.
  ASSERT_THAT(request("client", "/rpc",
                      {"-u", "adminuser:admin-secret", "-H", "X-Forwarded-For: 192.0.2.60", "-H",
                       "Content-Type: application/json", "--data-binary", R"({"id":1,"method":"backend_info","params":[]})"}),
              ::testing::HasSubstr("HTTP/1.1 200"));
  // Written straight into Redis, so that the page has exactly this one blocked client to list.
  redis({"SET", prefix_ + ":stats:client:blocked:192.0.2.7", "1"});

  // The welcome page needs no login.
  navigate("/welcome/");
  ASSERT_TRUE(wait_until("document.getElementById('deactivate') !== null"));

  // The administration page sends a visitor without a session to the login page, whose form logs
  // in and goes back: a refused password is shown on the page, which stays.
  navigate("/admin/");
  ASSERT_TRUE(wait_until("location.pathname === '/login' && document.readyState === 'complete'"));
  // The password is pasted into a single-quoted script string, so it must hold no quote or
  // backslash. requestSubmit() fires the form's submit event, which form.submit() would skip, and
  // so the page's own handler runs.
  const auto submit = [this](const std::string& password) {
    evaluate("(() => { const form = document.getElementById('login'); form.elements.username.value = 'adminuser'; "
             "form.elements.password.value = '" + password + "'; form.requestSubmit(); })()");
  };
  submit("wrong");
  ASSERT_TRUE(wait_until("document.getElementById('login-error').textContent !== ''"));
  EXPECT_EQ(evaluate("location.pathname"), Value("/login"));
  submit("admin-secret");
  // The body's loaded mark is awaited because the checks below read the tables; the path alone
  // would match before they are filled.
  ASSERT_TRUE(wait_until("location.pathname === '/admin/' && document.body !== null && "
                         "document.body.dataset.loaded === 'true'"));
  EXPECT_EQ(evaluate("document.getElementById('messages').textContent"), Value(""));
  EXPECT_EQ(evaluate("document.getElementById('app-state').textContent"), Value("normal"));
  EXPECT_EQ(evaluate("[...document.querySelectorAll('#sessions tbody tr td:first-child')].map(c => c.textContent)"
                     ".includes('192.0.2.60')"),
            Value(true));
  EXPECT_EQ(evaluate("document.querySelectorAll('#users tbody tr').length > 0"), Value(true));

  // Maintenance and back, through the buttons.
  evaluate("document.getElementById('set-maintenance').click()");
  ASSERT_TRUE(wait_until("document.getElementById('app-state').textContent === 'maintenance'"));
  // Looks at the stored state as well, since the text on the page alone would not prove that the
  // server changed.
  EXPECT_THAT(redis({"GET", prefix_ + ":state:application:app_state"}), ::testing::HasSubstr("maintenance"));
  evaluate("document.getElementById('set-normal').click()");
  ASSERT_TRUE(wait_until("document.getElementById('app-state').textContent === 'normal'"));

  // Delete the other address's sessions and unblock the client, each by its row's button.
  evaluate("[...document.querySelectorAll('#sessions tbody tr')].find(r => r.cells[0].textContent === '192.0.2.60')"
           ".querySelector('button').click()");
  // EXISTS prints 0 once the key is gone. The click returns before the server has acted, hence the
  // polling.
  EXPECT_TRUE(wait_for_redis({"EXISTS", prefix_ + ":address_to_session:192.0.2.60"}, "0\n"));
  evaluate("[...document.querySelectorAll('#blocked-clients tbody tr')].find(r => r.cells[0].textContent === "
           "'192.0.2.7').querySelector('button').click()");
  EXPECT_TRUE(wait_for_redis({"EXISTS", prefix_ + ":stats:client:blocked:192.0.2.7"}, "0\n"));
  ASSERT_TRUE(wait_until("document.querySelectorAll('#blocked-clients tbody tr').length === 0"));

  // The welcome page switches itself off.
  navigate("/welcome/");
  // Its script, below the form, takes the submit over once it has run: a click before that would
  // post the form as a plain page.
  ASSERT_TRUE(wait_until("document.getElementById('deactivate') !== null && document.readyState === 'complete'"));
  evaluate("document.querySelector('#deactivate button').click()");
  // The path is awaited before the configuration file is read, so the switch has gone through by
  // then.
  ASSERT_TRUE(wait_until("location.pathname.startsWith('/admin')"));
  EXPECT_THAT(read(dir_.path() / "vozarerid.conf"), ::testing::HasSubstr("welcome-page = false"));
  EXPECT_THAT(script_errors(), ::testing::IsEmpty());
  // The daemon is stopped within the test, so that its exit code can be checked too: SIGINT has to
  // end it with 0 inside 30 seconds.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The login page goes on only to pages of this server, however the wanted page is written.
TEST_F(AdminPageBrowserTest, TheLoginPageLeadsOnlyToPagesOfThisServer) {
  const std::string source_dir = env_or_empty("VOZARERID_SOURCE_DIR");
  start_daemon({"--mysql-internal-url", mysql_url(), "--static-dir", source_dir + "/data/static"});
  ASSERT_TRUE(wait_for_workers());
  ASSERT_TRUE(open_browser()) << "chromium is missing (scripts/install-deps installs it)";
  // Each of these can end up as //evil.example, which a browser reads as another host. %09 and %0A
  // decode to a tab and a newline, which URL parsing drops; %5C is a backslash, which it treats as
  // a slash; and /admin/.. collapses to nothing, leaving the double slash.
  for (const std::string redirect : {"/%09/evil.example", "/%0A/evil.example", "/%5C%5Cevil.example",
                                     "//evil.example", "/admin/..//evil.example"}) {
    SCOPED_TRACE(redirect);
    navigate("/login?redirect=" + redirect);
    // From the second round on, the page being left is not /login, so this cannot pass before the
    // new form is there.
    ASSERT_TRUE(wait_until("location.pathname === '/login' && document.readyState === 'complete'"));
    evaluate("(() => { const form = document.getElementById('login'); form.elements.username.value = 'adminuser'; "
             "form.elements.password.value = 'admin-secret'; form.requestSubmit(); })()");
    ASSERT_TRUE(wait_until("location.pathname !== '/login' && document.readyState === 'complete'"));
    // location.host includes the port, so another port on localhost would fail as well.
    EXPECT_EQ(evaluate("location.host"), Value(fmt::format("localhost:{}", port_)));
  }
  EXPECT_THAT(script_errors(), ::testing::IsEmpty());
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
