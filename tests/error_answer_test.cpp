// Every error class of the system meets every transport: the common answer (status, class name,
// log level, refusal text, challenge) and what the session middleware, REST, JSON-RPC and the bus
// make of it, which must be that same answer in their own form.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/exceptions/error_answer.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/exceptions/request_validation_error.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/auth/session_middleware.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/jsonrpc/jsonrpc.hpp"
#include "server/messagebus/websocket/messagebus_websocket.hpp"
#include "server/redis/errors.hpp"
#include "server/rest/rest.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::e2e {
namespace {

namespace asio = boost::asio;
namespace ex = kelm::exceptions;
using application::Request;
using application::Response;
using kelm::types::Map;
using kelm::types::Value;
using Level = ex::ErrorLogLevel;

// The test compares this value with the whole header, so a different realm, charset, quote or
// space counts as no challenge at all.
constexpr std::string_view kChallenge = R"(Basic realm="kelm", charset="UTF-8")";

// One expected answer per error. The error is held as an exception_ptr so that unrelated types,
// even a thrown int, fit into one table.
struct Row {
  std::exception_ptr error;
  int status;
  std::string class_name;
  Level level;
  // The text of the HTTP refusal; empty: the error's text.
  std::string refusal;
  // It comes last with a default so that a row may leave it out. Leaving it out is still a demand:
  // the test then requires that no challenge is sent.
  bool challenge = false;
};

// Makes the error without throwing it. E is named by the caller, and the constructor arguments are
// deduced.
template <class E, class... Args>
std::exception_ptr raised(Args&&... args) {
  // make_exception_ptr stores the static type of its argument. Building E right here keeps the
  // exact class; an error passed in through a base class would be sliced to that base and lose its
  // own name.
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

// The expected status is not always the number given to the constructor:
// KelmServicePermissionError with 403 expects 403, but KelmServiceError with 502 expects 500. The
// class name may differ from the C++ type too: HttpError answers as RuntimeError, ValueKindError
// as TypeError, and std::logic_error or an int as plain Exception. A new error class needs a row
// here to be covered by the test below.
std::vector<Row> rows() {
  // Used both as the error's text and as the expected refusal. This row and the blocked client's
  // row share one class and differ only in text, yet one expects 426 and the other 403, so the
  // text takes part in choosing the status.
  const std::string old_console = "Vestrel 1.0 is not allowed to connect (min-vestrel-version: 4.3.2.18)";
  return {
      {raised<ex::KelmServiceAuthenticationError>("bad password"), 401, "KelmServiceAuthenticationError", Level::warning,
       "Authentication error", true},
      {raised<ex::KelmServiceAuthenticationError>("x", 403), 403, "KelmServiceAuthenticationError", Level::warning,
       "Authentication error", true},
      {raised<ex::KelmServiceClientCertificateError>("x"), 401, "KelmServiceClientCertificateError", Level::warning,
       "Authentication error", true},
      {raised<ex::KelmServicePermissionError>("x"), 401, "KelmServicePermissionError", Level::warning, "Permission denied",
       true},
      {raised<ex::KelmServicePermissionError>("No permissions to access login", 403), 403, "KelmServicePermissionError",
       Level::warning, "Permission denied", true},
      {raised<ex::KelmServiceConnectionRefusedError>("Client '1.2.3.4' is blocked"), 403,
       "KelmServiceConnectionRefusedError", Level::warning, "Client '1.2.3.4' is blocked"},
      {raised<ex::KelmServiceConnectionRefusedError>(old_console), 426, "KelmServiceConnectionRefusedError",
       Level::warning, old_console},
      {raised<ex::RequestValidationError>("'perPage' must be an integer"), 422, "RequestValidationError", Level::debug, ""},
      {raised<ex::HttpError>(503, "Maintenance", ex::HttpError::HeaderList{{"Retry-After", "600"}}), 503, "RuntimeError",
       Level::debug, "Maintenance"},
      {raised<ex::ValueError>("bad"), 500, "ValueError", Level::error, ""},
      {raised<ex::ValueKindError>("bad"), 500, "TypeError", Level::error, ""},
      {raised<ex::JsonDecodeError>("bad"), 500, "ValueError", Level::error, ""},
      {raised<ex::JsonEncodeError>("bad"), 500, "TypeError", Level::error, ""},
      {raised<ex::TypeError>("bad"), 500, "TypeError", Level::error, ""},
      {raised<ex::KeyError>("'method'"), 500, "KeyError", Level::error, ""},
      {raised<ex::FileNotFoundError>("f"), 500, "FileNotFoundError", Level::error, ""},
      {raised<ex::FileExistsError>("f"), 500, "FileExistsError", Level::error, ""},
      {raised<ex::LockTimeoutError>("l"), 500, "RuntimeError", Level::error, ""},
      {raised<ex::KelmError>("k"), 500, "KelmError", Level::error, ""},
      {raised<ex::KelmBackupFileError>("k"), 500, "KelmBackupFileError", Level::error, ""},
      {raised<ex::KelmBackupFileNotFound>("k"), 500, "KelmBackupFileNotFound", Level::error, ""},
      {raised<ex::KelmBackupBackendNotFound>("k"), 500, "KelmBackupBackendNotFound", Level::error, ""},
      {raised<ex::KelmServiceError>("k", 502), 500, "KelmServiceError", Level::error, ""},
      {raised<ex::KelmServiceConnectionError>("k"), 500, "KelmServiceConnectionError", Level::error, ""},
      {raised<ex::KelmServiceVerificationError>("k"), 500, "KelmServiceVerificationError", Level::error, ""},
      {raised<ex::KelmServiceTimeoutError>("k"), 500, "KelmServiceTimeoutError", Level::error, ""},
      {raised<ex::KelmServiceUnavailableError>("k", 503, "busy", 1.0), 500, "KelmServiceUnavailableError", Level::error,
       ""},
      {raised<ex::KelmBadRpcError>("k"), 500, "KelmBadRpcError", Level::error, ""},
      {raised<ex::KelmRpcError>("k"), 500, "KelmRpcError", Level::error, ""},
      {raised<ex::KelmProductOrderingError>("cycle", kelm::types::List{"a"}), 500, "KelmProductOrderingError",
       Level::error, ""},
      {raised<ex::BackendError>("k"), 500, "BackendError", Level::error, ""},
      {raised<ex::BackendIOError>("k"), 500, "BackendIOError", Level::error, ""},
      {raised<ex::BackendUnableToConnectError>("k"), 500, "BackendUnableToConnectError", Level::error, ""},
      {raised<ex::BackendConfigurationError>("k"), 500, "BackendConfigurationError", Level::error, ""},
      {raised<ex::BackendReferentialIntegrityError>("k"), 500, "BackendReferentialIntegrityError", Level::error, ""},
      {raised<ex::BackendBadValueError>("k"), 500, "BackendBadValueError", Level::error, ""},
      {raised<ex::BackendMissingDataError>("k"), 500, "BackendMissingDataError", Level::error, ""},
      {raised<ex::BackendTemporaryError>("k"), 500, "BackendTemporaryError", Level::error, ""},
      {raised<ex::BackendUnaccomplishableError>("k"), 500, "BackendUnaccomplishableError", Level::error, ""},
      {raised<ex::LicenseConfigurationError>("k"), 500, "LicenseConfigurationError", Level::error, ""},
      {raised<ex::LicenseMissingError>("k"), 500, "LicenseMissingError", Level::error, ""},
      {raised<ex::RepositoryError>("k"), 500, "RepositoryError", Level::error, ""},
      {raised<ex::CanceledException>("stop"), 500, "CanceledException", Level::error, ""},
      {raised<std::runtime_error>("boom"), 500, "RuntimeError", Level::error, ""},
      {raised<std::logic_error>("boom"), 500, "Exception", Level::error, ""},
      {std::make_exception_ptr(42), 500, "Exception", Level::error, "Unknown error"},
      {raised<redis::ConnectionError>("Error connecting to redis://10.7.7.7:6379: Connection refused"), 500,
       "RuntimeError", Level::error, ""},
      {raised<backend::mysql::DatabaseError>(2003, "Can't connect to server on '10.7.7.8' (111)"), 500, "RuntimeError",
       Level::error, ""},
  };
}

// Runs a coroutine to its end on a loop of its own.
template <class T>
T run(asio::awaitable<T> task) {
  // co_spawn only queues the coroutine; nothing runs before loop.run(). The handler may capture
  // result by reference because run() does not return normally until the coroutine has ended and
  // the handler has been called.
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, T value) {
    // An exception thrown by the handler leaves loop.run() and reaches the caller of run(), so the
    // empty result is never dereferenced.
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  loop.run();
  return std::move(*result);
}

// Stands in for a connection and keeps the complete response given to send_response. Heads and
// chunks are dropped, so an answer sent in pieces would leave response in its default state and
// not be seen by the test.
class Sink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(Response r) override { response = std::move(r); co_return; }
  asio::awaitable<void> send_head(Response) override { co_return; }
  asio::awaitable<void> send_chunk(std::string) override { co_return; }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override { co_return nullptr; }
  Response response;
};

// The session middleware's HTTP refusal of a request that failed with `error`.
Response middleware_refusal(const std::exception_ptr& error, Request request) {
  // Default settings are enough here, and each call gets its own middleware and sink, so nothing
  // carries over from one row to the next.
  const auth::SessionMiddleware middleware(auth::SessionMiddlewareSettings{});
  Sink sink;
  // The coroutine reaches its captures through the lambda object, which is a temporary. It lives
  // until the end of this full expression, and run() finishes the coroutine within it. Storing the
  // awaitable first and running it in a later statement would leave the captures dangling. It
  // returns an int because run() keeps its result in an optional, which cannot hold void.
  run([&]() -> asio::awaitable<int> {
    application::Responder responder(sink);
    co_await middleware.handle_request_exception(error, request, responder);
    co_return 0;
  }());
  return sink.response;
}

// Each row is checked in two steps: the common answer against the table, then every transport
// against that answer. A wrong table value therefore shows up in the first group of checks, and a
// transport that deviates in its own group.
TEST(ErrorAnswer, EveryClassThroughEveryTransport) {
  // JSON-RPC reads its debug options: from an empty configuration below a root of the test's own.
  kelm::testing::TempDir root;
  kelm::testing::write_file(root / "etc/kelm/vozarerid.conf", "");
  // Declared after root, so it is destroyed first, while the directory still exists.
  kelm::testing::ScopedSystemRoot system_root(root.path().string());
  // One administrator session serves all rows. The calls with a null session or a false flag are
  // its counterpart and must not get details.
  auto admin = std::make_shared<session::KELMSession>("10.1.2.3");
  admin->set_is_admin(true);
  const jsonrpc::JsonRpcServices services;
  for (const Row& row : rows()) {
    const ex::ErrorAnswer answer = ex::error_answer(row.error);
    // The text is part of the trace because class names repeat: TypeError, for example, is
    // expected by three rows.
    SCOPED_TRACE(row.class_name + ": " + answer.message);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.class_name, row.class_name);
    EXPECT_EQ(answer.log_level, row.level);
    // For ValueError("bad") the table's refusal is empty, so the refusal must equal the message.
    // For "bad password" it must be "Authentication error" instead.
    EXPECT_EQ(answer.refusal, row.refusal.empty() ? answer.message : row.refusal);
    EXPECT_FALSE(answer.message.empty());
    // Searching for an empty string succeeds at position 0, so rows named Exception pass here
    // whatever their details say. All others must name their class in the details.
    EXPECT_NE(answer.details.find(answer.class_name == "Exception" ? "" : answer.class_name), std::string::npos);
    const bool challenge = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& header) {
      return header.first == "WWW-Authenticate" && header.second == kChallenge;
    });
    EXPECT_EQ(challenge, row.challenge);

    // Session middleware: plain text, JSON under /rpc; the challenge only for a browser.
    Request plain;
    // Without an X-Requested-With header the request counts as a browser's, which is the case that
    // gets the challenge.
    plain.path = "/some/page";
    const Response text = middleware_refusal(row.error, plain);
    EXPECT_EQ(text.status, answer.status);
    EXPECT_EQ(text.body, answer.refusal);
    // The header carries at most 64 characters of the refusal. The 69 characters of the refused
    // old console end there after "4.3.", while the body above keeps the full text.
    EXPECT_EQ(text.headers.get("x-kelm-error"), answer.refusal.substr(0, 64));
    EXPECT_EQ(text.headers.get("WWW-Authenticate").has_value(), row.challenge);
    for (const auto& [name, value] : answer.headers) EXPECT_EQ(text.headers.get(name), value);
    Request script = plain;
    script.path = "/rpc";
    // This marks a script's request. A challenge in its answer would make a browser open its own
    // login dialog, so it must be missing even where the row expects one.
    script.headers.set("X-Requested-With", "XMLHttpRequest");
    const Response json = middleware_refusal(row.error, script);
    EXPECT_EQ(json.status, answer.status);
    // Compared as encoded text, so id and result must be present as nulls and the refusal must
    // stand directly under error.
    EXPECT_EQ(json.body, kelm::types::json_encode(Value(Map{{"id", Value()}, {"result", Value()}, {"error", answer.refusal}})));
    EXPECT_FALSE(json.headers.get("WWW-Authenticate").has_value());

    // REST: the same status, class and text; details for administrators only.
    const auto [status, body] = rest::rest_error_body(row.error, std::nullopt);
    EXPECT_EQ(status, answer.status);
    EXPECT_EQ(body.at("class"), Value(answer.class_name));
    EXPECT_EQ(body.at("status"), Value(answer.status));
    // A refused request body or query names itself as a validation error there.
    const std::string rest_message =
        answer.class_name == "RequestValidationError" ? "Validation error: " + answer.message : answer.message;
    // For the 422 row this is "Validation error: 'perPage' must be an integer", while the common
    // answer has the text without the prefix.
    EXPECT_EQ(body.at("message"), Value(rest_message));

    // JSON-RPC: class and text, the details behind the call's own lines for an administrator.
    const jsonrpc::JsonRpcResponse record = run(jsonrpc::process_rpc_error(row.error, nullptr, admin, services));
    EXPECT_EQ(record.error_class, answer.class_name);
    EXPECT_EQ(record.error_message, answer.message);
    // An assertion, not an expectation, because the next line reads the value as a string. A
    // failure here ends the whole test, and later rows are not run.
    ASSERT_TRUE(record.error_details.is_string());
    EXPECT_TRUE(record.error_details.as_string().ends_with(answer.details));
    EXPECT_TRUE(run(jsonrpc::process_rpc_error(row.error, nullptr, nullptr, services)).error_details.is_null());

    // The bus: the text as message, code null, details for administrators only.
    EXPECT_EQ(messagebus::general_error(row.error, true),
              (Map{{"message", answer.message}, {"code", Value()}, {"details", answer.details}}));
    // at() needs the key, so details must be present as null and not left out.
    EXPECT_TRUE(messagebus::general_error(row.error, false).at("details").is_null());
  }
}

// The servers behind the service name their addresses in their errors: the log keeps them, callers
// get the class and a plain text that names the kind of failure on every transport. A refused row
// keeps its text.
TEST(ErrorAnswer, InternalAddressesStayInTheLog) {
  // Each error text must contain the address prefix searched for at the end of the loop, or that
  // check fails. The MySQL cases differ by error number: 2003 and 2013 get different texts, 1045
  // gets only the general one, and 1062 keeps its number and text.
  const struct {
    std::exception_ptr error;
    std::string message;
  } cases[] = {
      {raised<redis::ConnectionError>("Error connecting to redis://10.7.7.7:6379: Connection refused"),
       "Redis server not reachable"},
      {raised<redis::TimeoutError>("Timeout reading from redis://10.7.7.7:6379"), "Redis server did not answer in time"},
      {raised<redis::ResponseError>("OOM command not allowed at 10.7.7.7"), "Redis error"},
      {raised<backend::mysql::DatabaseError>(2003, "Can't connect to server on '10.7.7.8' (111)"),
       "Database error: database server not reachable"},
      {raised<backend::mysql::DatabaseError>(2013, "Lost connection to server at 'handshake: reading initial "
                                                   "communication packet', system error: 10.7.7.8"),
       "Database error: connection to the database server lost"},
      {raised<backend::mysql::DatabaseError>(1205, "Lock wait timeout exceeded; try restarting transaction 10.7.7.10"),
       "Database error: lock wait timeout exceeded"},
      {raised<backend::mysql::DatabaseError>(1213, "Deadlock found when trying to get lock 10.7.7.11"),
       "Database error: deadlock"},
      {raised<backend::mysql::DatabaseError>(1969, "Query execution was interrupted (max_statement_time exceeded) "
                                                   "10.7.7.12"),
       "Database error: statement time-out"},
      {raised<backend::mysql::DatabaseError>(1064, "You have an error in your SQL syntax near '10.7.7.13' at line 1"),
       "Database error: statement refused"},
      {raised<backend::mysql::DatabaseError>(1045, "Access denied for user 'kelm'@'10.7.7.9'"), "Database error"},
      {raised<backend::mysql::DatabaseError>(1062, "Duplicate entry '10.7.7.1' for key 'PRIMARY'"),
       "(1062, 'Duplicate entry '10.7.7.1' for key 'PRIMARY'')"},
  };
  for (const auto& c : cases) {
    const ex::ErrorAnswer answer = ex::error_answer(c.error);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_EQ(answer.refusal, c.message);
    // The details are built from the replaced message, so even an administrator does not see the
    // original text; the bus check below confirms this.
    EXPECT_EQ(answer.details, "RuntimeError: " + c.message);
    EXPECT_EQ(answer.class_name, "RuntimeError");
    EXPECT_EQ(messagebus::general_error(c.error, true).at("details"), Value(answer.details));
    // The counterpart of the checks above: the full text must still be available for the log.
    EXPECT_NE(ex::exception_text(c.error).find("10.7.7."), std::string::npos) << "the log's text";
  }
}

}  // namespace
}  // namespace vozarerid::e2e
