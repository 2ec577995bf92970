/*
 * Runs REST endpoints in memory and checks the status, headers and body they answer with, as well
 * as the SQL text built from paging and sorting parameters. `returning` and `throwing` turn a
 * fixed result or a thrown exception into an endpoint; `call` builds a request, runs the endpoint
 * under a client session and hands back what `Sink` caught. Admin rights reach the tested code
 * through that context session, not through the request, so the session must be in scope while the
 * endpoint runs. The SQL test calls the parameter and query helpers directly.
 */
#include "server/rest/rest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/application/request_context.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::rest {

using namespace application;
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects what a handler answered.
class Sink : public ResponseSink {
 public:
  // Holds the last complete response. The head, chunk and end methods below drop what they get, so
  // an endpoint that streamed its answer would leave this default-constructed.
  Response response;
  boost::asio::awaitable<void> send_response(Response r) override {
    response = std::move(r);
    co_return;
  }
  boost::asio::awaitable<void> send_head(Response) override { co_return; }
  boost::asio::awaitable<void> send_chunk(std::string) override { co_return; }
  boost::asio::awaitable<void> send_end() override { co_return; }
  boost::asio::awaitable<std::shared_ptr<WebSocket>> accept_websocket(Headers) override { co_return nullptr; }
};

// Splits the target at the first '?': "/items?perPage=20" gives path "/items" and query
// "perPage=20", while a target without '?' is all path and leaves the query untouched. Each call
// makes its own session, so no state carries over from one call to the next.
Response call(const Endpoint& endpoint, std::string target, bool admin = false, std::string body = {}) {
  Request request;
  // Must come before the body is moved into the request below; afterwards the parameter could no
  // longer tell GET from POST.
  request.method = body.empty() ? "GET" : "POST";
  request.target = target;
  request.body = std::move(body);
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  // The absolute URLs expected in the Link headers are built on this host and port.
  request.headers.set("Host", "server.test:4447");
  Sink sink;
  Responder responder(sink);
  auto session = std::make_shared<session::KELMSession>("127.0.0.1");
  session->set_is_admin(admin);
  // Keeps the session current until `call` returns, so it has to be created before the endpoint
  // runs and outlive it.
  auto scope = contextvar_client_session.scoped(session);
  redis::testing::run_async(endpoint(request, responder));
  return sink.response;
}

// The handler captures the result by value and returns a copy, so one endpoint can be called
// repeatedly. `source` decides whether paging parameters are read from the query or from the body.
Endpoint returning(RestResult result, CommonsSource source = CommonsSource::query) {
  return rest_api({"list", std::nullopt, source},
                  [result](Request&, const Commons&) -> boost::asio::awaitable<RestResult> { co_return result; });
}

// The last page is the total divided by the page size, rounded up: 45 entries at 20 per page give
// 3, and 30 at 10 also give 3. With 20 entries at 20 per page there is a single page and no Link.
// Other parameters keep their order in the links, while pageNumber moves to the end.
TEST(RestPagingTest, TotalAndLinkHeaders) {
  struct Case {
    std::string target;
    std::int64_t total;
    std::string link;  // empty: none
  };
  const std::string base = "https://server.test:4447/items?";
  for (const auto& item : std::vector<Case>{
           {"/items?perPage=20&pageNumber=2", 45,
            "<" + base + "perPage=20&pageNumber=3>; rel=\"next\", <" + base + "perPage=20&pageNumber=3>; rel=\"last\""},
           {"/items?perPage=20&pageNumber=3", 45,
            "<" + base + "perPage=20&pageNumber=4>; rel=\"next\", <" + base + "perPage=20&pageNumber=3>; rel=\"last\""},
           {"/items?perPage=20", 20, ""},
           {"/items?a=1&pageNumber=2&b=2&perPage=10", 30,
            "<" + base + "a=1&b=2&perPage=10&pageNumber=3>; rel=\"next\", <" + base +
                "a=1&b=2&perPage=10&pageNumber=3>; rel=\"last\""}}) {
    SCOPED_TRACE(item.target);
    const auto response = call(returning(RESTResponse(Value(List{1, 2}), item.total)), item.target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[1,2]");
    EXPECT_EQ(response.headers.get("X-Total-Count"), std::to_string(item.total));
    // An absent header reads as empty text here, which is how a case with an empty `link` expects
    // none.
    EXPECT_EQ(std::string(response.headers.get("Link").value_or("")), item.link);
  }
}

// A handler may return a map with `data` and `total` instead of a RESTResponse: `data` becomes the
// body and `total` the header. The second request names no perPage, so last page 3 follows from
// the default page size of 20 (45 / 20, rounded up). A value that is no such map is sent as it
// stands.
TEST(RestPagingTest, OlderResultForm) {
  auto response = call(returning(Value(Map{{"data", List{}}, {"total", 0}})), "/items");
  EXPECT_EQ(response.body, "null");
  EXPECT_FALSE(response.headers.contains("X-Total-Count"));
  response = call(returning(Value(Map{{"data", List{"a"}}, {"total", 45}})), "/items?pageNumber=1");
  EXPECT_EQ(response.body, "[\"a\"]");
  EXPECT_EQ(response.headers.get("X-Total-Count"), "45");
  EXPECT_THAT(std::string(response.headers.get("Link").value_or("")), HasSubstr("pageNumber=3>; rel=\"last\""));
  EXPECT_EQ(call(returning(Value("plain")), "/items").body, "\"plain\"");
}

Endpoint throwing(std::function<void()> thrower, std::optional<int> default_status = std::nullopt) {
  return rest_api({"fails", default_status, CommonsSource::none},
                  [thrower](Request&, const Commons&) -> boost::asio::awaitable<RestResult> {
                    thrower();
                    // Makes the lambda a coroutine, so the exception leaves it when the handler is
                    // awaited, inside the endpoint's own error handling.
                    co_return Value();
                  });
}

// Shows which status wins. One carried by the exception (422) beats the endpoint's default of 400;
// that default beats the one belonging to the exception class, so a permission error gives 400
// with it and 401 without; an exception with neither ends as 500.
TEST(RestErrorTest, StatusClassAndDetails) {
  using namespace kelm::exceptions;
  struct Case {
    std::function<void()> thrower;
    std::optional<int> default_status;
    int status;
    std::string error_class;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { throw KelmApiException("Bad input", 422, 7, std::string("the details")); }, 400, 422, "KelmApiException",
       "Bad input"},
      {[] { throw KelmServicePermissionError("no"); }, 400, 400, "KelmServicePermissionError",
       "Kelm service permission error: no"},
      {[] { throw KelmServiceConnectionRefusedError("x"); }, std::nullopt, 403, "KelmServiceConnectionRefusedError",
       "Kelm service connection refused error: x"},
      {[] { throw KelmServiceAuthenticationError("x"); }, std::nullopt, 401, "KelmServiceAuthenticationError",
       "Kelm service authentication error: x"},
      {[] { throw KelmServicePermissionError("x"); }, std::nullopt, 401, "KelmServicePermissionError",
       "Kelm service permission error: x"},
      {[] { throw std::runtime_error("boom"); }, std::nullopt, 500, "RuntimeError", "boom"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.message);
    for (const bool admin : {false, true}) {
      const auto response = call(throwing(item.thrower, item.default_status), "/x", admin);
      EXPECT_EQ(response.status, item.status);
      const auto body = kelm::types::json_decode(response.body).as_map();
      EXPECT_EQ(body.find("status")->as_int(), item.status);
      EXPECT_THAT(body.find("class")->as_string(), HasSubstr(item.error_class));
      EXPECT_EQ(body.find("message")->as_string(), item.message);
      EXPECT_EQ(body.contains("details"), admin);
    }
  }
  // Repeats the first case on its own because it is the one whose exception carries a code and a
  // details text. The admin session is needed to see the details.
  const auto api = kelm::types::json_decode(call(throwing(cases[0].thrower), "/x", true).body).as_map();
  EXPECT_EQ(api.find("code")->as_int(), 7);
  EXPECT_EQ(api.find("details")->as_string(), "the details");
}

TEST(RestErrorTest, ErrorResponseAndValidation) {
  // `rest_error_response` is called directly here, without `call`, so the test has to put a
  // session in the context itself.
  auto session = std::make_shared<session::KELMSession>("127.0.0.1");
  auto scope = contextvar_client_session.scoped(session);
  auto cause = std::make_exception_ptr(kelm::exceptions::ValueError("bad"));
  auto response = rest_error_response("Failed", ErrorDetails{cause}, std::nullopt, std::nullopt, 400);
  EXPECT_EQ(response.status(), 400);
  EXPECT_EQ(kelm::types::json_encode(response.content()),
            R"({"class":"ValueError","code":null,"status":400,"message":"Failed","details":null})");
  // The context shares this session object, so switching the flag is enough for the next response
  // to show the cause's text as details.
  session->set_is_admin(true);
  response = rest_error_response("Failed", ErrorDetails{cause});
  EXPECT_EQ(response.content().as_map().find("details")->as_string(), "bad");
  EXPECT_THROW(RESTResponse().set_total(Value("x")), kelm::exceptions::TypeError);
  EXPECT_THROW(RESTResponse().set_status(Value("x")), kelm::exceptions::TypeError);

  // Paging parameters of the wrong kind are answered 422.
  const auto invalid = call(returning(Value(1)), "/items?perPage=many");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body, R"({"class":"RequestValidationError","code":null,"status":422,"message":"Validation error: 'perPage' must be an integer","details":null})");
}

// Query values arrive as text and are converted, whereas a JSON body must already hold the right
// kind: perPage=10 is fine in a query, but "10" in quotes is refused in a body. Each case runs
// with and without admin rights, since these errors carry null details for both.
TEST(RestErrorTest, ValidationMessagesNameWhatWasWrong) {
  struct Case {
    CommonsSource source;
    std::string target;
    std::string body;
    std::string message;  // a body that does not parse: the beginning of the message
  };
  const std::vector<Case> cases = {
      {CommonsSource::query, "/items?perPage=many", "", "Validation error: 'perPage' must be an integer"},
      {CommonsSource::query, "/items?pageNumber=2.5", "", "Validation error: 'pageNumber' must be an integer"},
      {CommonsSource::query, "/items?sortDesc=maybe", "", "Validation error: 'sortDesc' must be a boolean"},
      {CommonsSource::body, "/items", "[1]", "Validation error: The body must be a JSON object"},
      {CommonsSource::body, "/items", R"({"perPage": "10"})", "Validation error: 'perPage' must be an integer"},
      {CommonsSource::body, "/items", R"({"filterQuery": 3})", "Validation error: 'filterQuery' must be a string"},
      {CommonsSource::body, "/items", R"({"sortBy": "name"})", "Validation error: 'sortBy' must be a list of strings"},
      {CommonsSource::body, "/items", R"({"sortBy": [1]})", "Validation error: 'sortBy' must be a list of strings"},
      {CommonsSource::body, "/items", R"({"sortDesc": 1})", "Validation error: 'sortDesc' must be a boolean"},
      {CommonsSource::body, "/items", "{not json", "Validation error: Invalid JSON body: "},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.target + " " + item.body);
    for (const bool admin : {false, true}) {
      const auto response = call(returning(Value(1), item.source), item.target, admin, item.body);
      EXPECT_EQ(response.status, 422);
      const auto body = kelm::types::json_decode(response.body).as_map();
      EXPECT_EQ(body.find("class")->as_string(), "RequestValidationError");
      // Compares the beginning only, because the message for unparsable JSON goes on with text
      // that the case does not fix.
      EXPECT_THAT(body.find("message")->as_string(), ::testing::StartsWith(item.message));
      EXPECT_TRUE(body.find("details")->is_null());
    }
  }
  // A handler's own refusal, such as a sort column it does not know, reads the same way.
  const auto sorted = call(throwing([] { (void)order_by("q", common_parameters(R"({"sortBy": ["x"]})"), {"name"}); }),
                           "/items");
  EXPECT_EQ(kelm::types::json_decode(sorted.body).as_map().find("message")->as_string(),
            "Validation error: Invalid sort column 'x'");
}

// Without parameters the limit is 20 and there is no ORDER BY; a sort without sortDesc is
// descending. The offset is (pageNumber - 1) * perPage, so page 3 at 5 per page starts at 10.
// perPage=0 turns paging off, and pageNumber then has no effect. sortBy may be repeated or given
// as one bracketed list.
TEST(RestSqlTest, OrderByAndPagination) {
  const std::vector<std::string> allowed = {"name", "created"};
  struct Case {
    std::string target;
    std::string sql;
  };
  for (const auto& item : std::vector<Case>{
           {"", "SELECT * FROM t LIMIT 20"},
           {"sortBy=name&sortBy=created", "SELECT * FROM t ORDER BY `name` DESC, `created` DESC LIMIT 20"},
           {"sortBy=%5Bname,%20%22created%22%5D&sortDesc=false&perPage=5&pageNumber=3",
            "SELECT * FROM t ORDER BY `name` ASC, `created` ASC LIMIT 5 OFFSET 10"},
           {"perPage=0&pageNumber=4", "SELECT * FROM t"}}) {
    SCOPED_TRACE(item.target);
    const auto commons = common_query_parameters(item.target);
    EXPECT_EQ(pagination(order_by("SELECT * FROM t", commons, allowed), commons), item.sql);
  }
  // Column names become part of the SQL text, so each must match the allowed list exactly, case
  // included. One unknown name refuses the whole sort, even next to a valid one.
  for (const auto* body : {R"({"sortBy": ["name", "id; DROP TABLE t"]})", R"({"sortBy": ["NAME"]})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(order_by("SELECT * FROM t", common_parameters(body), allowed), RequestValidationError);
  }
  const auto commons = common_parameters(R"({"filterQuery": "x", "pageNumber": 2, "perPage": 10, "sortDesc": false})");
  EXPECT_EQ(commons.filter_query, "x");
  // Page 2 at 10 per page skips (2 - 1) * 10 = 10 rows.
  EXPECT_EQ(pagination("q", commons), "q LIMIT 10 OFFSET 10");
  EXPECT_THROW(common_parameters("[1]"), RequestValidationError);
  EXPECT_THROW(common_parameters(R"({"perPage": "10"})"), RequestValidationError);
}

}  // namespace
}  // namespace vozarerid::rest
