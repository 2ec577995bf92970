/*
 * Checks the record functions on their own and then the whole endpoint against a real backend on a
 * scratch database. The record tests compare encoded answers with literal texts or with the
 * encoding of equal plain values. The endpoint tests send requests through a helper that runs one
 * coroutine on a fresh event loop until it ends and returns what a recording sink received.
 * Blocking methods run on a small thread pool beside that loop, and test methods report which
 * thread they ran on. The path root, the configuration and the caller's thread id are
 * process-wide, so these tests can't run in parallel threads.
 */
#include "server/jsonrpc/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/fiber_share.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/msgpack.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"
#include "server/jsonrpc/loop_answer.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/main/groups/method_groups.hpp"

namespace vozarerid::jsonrpc {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Response;
using backend::rpc::BoundArgs;
using backend::rpc::MethodSpec;
using backend::rpc::ObjectValue;

// Sends the id and version of each decoded call into a response with result 1 and compares the
// text, which fixes the key order as well. Null, false and empty ids all come back as 0, and just
// the text "2.0" selects the 2.0 form: the number 2.0 gives the older one.
TEST(JsonRpcRecordsTest, CallRecordsAndTheirWireForms) {
  const struct {
    const char* call;
    const char* response;
  } cases[] = {
      {R"({"method":"m"})", R"({"id":0,"result":1,"error":null})"},
      {R"({"method":"m","id":null,"params":null})", R"({"id":0,"result":1,"error":null})"},
      {R"({"method":"m","id":false,"params":[]})", R"({"id":0,"result":1,"error":null})"},
      {R"({"method":"m","id":""})", R"({"id":0,"result":1,"error":null})"},
      {R"({"method":"m","id":"a","jsonrpc":"1.0"})", R"({"id":"a","result":1,"error":null})"},
      {R"({"method":"m","id":7,"jsonrpc":2.0})", R"({"id":7,"result":1,"error":null})"},
      {R"({"method":"m","id":7,"jsonrpc":"2.0"})", R"({"id":7,"result":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    const JsonRpcRequest request = jsonrpc_request_from_dict(kelm::types::json_decode(c.call).as_map(), "client");
    EXPECT_EQ(request.params, Value(List{}));
    JsonRpcResponse response{.id = request.id, .jsonrpc20 = request.jsonrpc20, .result = 1};
    EXPECT_EQ(kelm::types::json_encode(response.to_value()), c.response) << c.call;
  }
  // The error text carries the quotes around the key name, and clients see it in that form.
  EXPECT_EQ(kelm::testing::error_of<kelm::exceptions::KeyError>(
                [] { (void)jsonrpc_request_from_dict(Map{{"id", 1}}, ""); }),
            "'method'");
  JsonRpcResponse error{.id = 3, .is_error = true, .error_message = "bad", .error_class = "ValueError"};
  // `error` is an lvalue, so the copying `to_value` runs and the record can be changed to 2.0 and
  // encoded again below.
  EXPECT_EQ(kelm::types::json_encode(error.to_value()),
            R"({"id":3,"error":{"message":"bad","class":"ValueError","details":null},"result":null})");
  error.jsonrpc20 = true;
  error.error_details = "trace";
  EXPECT_EQ(kelm::types::json_encode(error.to_value()),
            R"({"id":3,"error":{"message":"bad","code":0,"data":{"class":"ValueError","details":"trace"}},"jsonrpc":"2.0"})");
}

// A source of a kind that no encoder knows: one value of its own and no objects to list, so an
// encoder that took it for a list of objects fails.
class OneValueSource final : public kelm::objects::ObjectSource {
 public:
  explicit OneValueSource(Value value) : value_(std::move(value)) {}
  void for_each(const std::function<void(const kelm::objects::BaseObject&)>&) const override {
    throw std::logic_error("no objects to list");
  }
  // Sends `encode_with_rows` to the source's own writers, past the branches that write row by row.
  bool lists_objects() const override { return false; }
  // Used where the source has to become a plain value, as in a batch.
  Value to_value() const override { return value_; }
  void write_json(std::string& out) const override { kelm::types::json_encode(value_, out); }
  void write_msgpack(std::string& out) const override { kelm::utils::msgpack_encode(value_, out); }

 private:
  Value value_;
};

// Has nothing to send: the source above is written whole.
class NoSink final : public AnswerSink {
 public:
  void pass(std::string&) override {}
  void hold(std::string&) override {}
  void release(std::string&) override {}
  // As nothing counts as sent, a failure while encoding would still cut the output back.
  bool sent() const override { return false; }
};

// Groups "g<n>", made one at a time.
class Groups final : public kelm::objects::ObjectSource {
 public:
  explicit Groups(int count) : count_(count) {}
  // Builds group n inside the callback's call, so the groups need not exist together. A count of 3
  // gives the ids g0, g1 and g2, and a second pass gives the same ones again.
  void for_each(const std::function<void(const kelm::objects::BaseObject&)>& on_object) const override {
    const kelm::objects::ObjectClass& group = kelm::objects::get_object_type("HostGroup");
    for (int n = 0; n < count_; ++n) on_object(group.fromHash(Map{{"id", "g" + std::to_string(n)}}));
  }

 private:
  int count_;
};

// The loop writes one record's rows itself while the answer stays within its share; past it,
// with nothing sent, the writer gives up and leaves the output as it was. Rows in a batch and
// large values are encoded on the pool, small values on the loop.
TEST(JsonRpcRecordsTest, TheLoopWritesAnswersWithinItsShareOnly) {
  // One source serves all the encodings below: it has no reading position, so each pass starts at
  // the first group.
  const auto rows = std::make_shared<const Groups>(500);
  for (const char* serialization : {"json", "msgpack"}) {
    std::vector<JsonRpcResponse> responses{JsonRpcResponse{.id = 1, .rows = rows}};
    // A lone record with rows has no size known beforehand, so the loop starts writing it and
    // relies on a bound to stop.
    ASSERT_EQ(loop_encoding(responses, serialization), LoopEncoding::bounded);
    std::string whole;
    // The unbounded answer is the reference. Encoding rows leaves the record intact, which is why
    // `responses` can be used three times.
    encode_responses(responses, serialization, whole);
    // The "x" stands for bytes that were in the output before: success must append to it and
    // failure must give back exactly it.
    std::string out = "x";
    // The bound has room for the "x" and the full answer, so the writer must get to the end.
    LoopBoundAnswer within(nullptr, whole.size() + 1);
    encode_responses(responses, serialization, out, &within);
    EXPECT_EQ(out, "x" + whole) << serialization;
    out = "x";
    // Half the size is passed somewhere between the rows. The exception then leaves through
    // `encode_with_rows`, which cuts the output back to "x" because nothing was sent.
    LoopBoundAnswer beyond(nullptr, whole.size() / 2);
    EXPECT_THROW(encode_responses(responses, serialization, out, &beyond), kelm::async::FiberShareSpent) << serialization;
    EXPECT_EQ(out, "x") << serialization;
  }
  const JsonRpcResponse pulled{.id = 1, .rows = rows};
  const struct {
    std::vector<JsonRpcResponse> responses;
    LoopEncoding expected;
  } cases[] = {
      {{JsonRpcResponse{.id = 1, .result = List{"a", "b"}}}, LoopEncoding::whole},
      {{JsonRpcResponse{.id = 1, .result = std::string(1000, 'a')}}, LoopEncoding::pool},
      {{JsonRpcResponse{.id = 1, .result = List(600, Value(1))}}, LoopEncoding::pool},
      {{pulled, JsonRpcResponse{.id = 2, .result = 1}}, LoopEncoding::pool},
  };
  // With 500 as the bound, the short list stays on the loop. The text takes 1002 bytes as JSON and
  // the list of 600 ones 1201, so both go to the pool; so does the batch, because one of its
  // records has rows.
  for (const auto& c : cases) EXPECT_EQ(loop_encoding(c.responses, "json", 500), c.expected);
}

// Such a source is its value wherever a result goes: converted inside other values, encoded alone,
// and as an answer alone (with and without a sink) or in a batch.
TEST(JsonRpcRecordsTest, SourceOfAnotherKindIsItsOwnValue) {
  // A quote and a non-ASCII letter in the key, a null and an empty map inside a list: differences
  // in escaping or nesting between the encoders would show up here.
  const Value value = Map{{"h\"ü", List{1, "x", Value(), Map{}}}};
  const auto source = std::make_shared<const OneValueSource>(value);
  const ObjectValue result(source);
  EXPECT_TRUE(result.objects().empty());
  // Inside a list the source must turn into its value, giving a list of one element and not an
  // empty list of objects.
  EXPECT_EQ(kelm::objects::to_value(ObjectValue(ObjectValue::List{result})), Value(List{value}));
  EXPECT_EQ(kelm::objects::to_json(result), kelm::types::json_encode(value));
  EXPECT_EQ(kelm::objects::to_msgpack(result), kelm::utils::msgpack_encode(value));
  const JsonRpcResponse pulled{.id = 1, .jsonrpc20 = true, .rows = source};
  // The same record with the value as its result. Its encoding is what the record with rows must
  // match byte for byte.
  const Value plain = JsonRpcResponse{.id = 1, .jsonrpc20 = true, .result = value}.to_value();
  NoSink sink;
  for (const char* serialization : {"json", "msgpack"}) {
    for (AnswerSink* with : {static_cast<AnswerSink*>(nullptr), static_cast<AnswerSink*>(&sink)}) {
      // A fresh copy for each run keeps `pulled` usable, since encoding may take what the records
      // hold.
      std::vector<JsonRpcResponse> single{pulled};
      std::string out;
      encode_responses(single, serialization, out, with);
      EXPECT_EQ(out, kelm::utils::encode_body(plain, serialization)) << serialization;
    }
    // Two records leave the row writer aside: each source is read into its record's result and the
    // list is encoded as one value.
    std::vector<JsonRpcResponse> batch{pulled, pulled};
    std::string out;
    encode_responses(batch, serialization, out);
    EXPECT_EQ(out, kelm::utils::encode_body(Value(List{plain, plain}), serialization)) << serialization;
  }
}

// The thread that runs the endpoint's loop in these tests.
std::thread::id caller_thread;

// Methods of the endpoint tests, composed after the real ones.
void register_test_methods(backend::rpc::BackendProtocol&, backend::rpc::MethodRegistry& registry) {
  // Gives its argument back unchanged, so an answer shows how params were decoded, bound and
  // encoded.
  registry.add(MethodSpec{.name = "test_echo",
                          .params = {{.name = "value"}},
                          .handler = [](BoundArgs& args) { return ObjectValue(args[0]); }});
  // Named params other than `first` end up in `kwargs`. Returning both shows which side a param
  // such as "id" landed on.
  registry.add(MethodSpec{.name = "test_keywords",
                          .params = {{.name = "first"}},
                          .keywords = "kwargs",
                          .handler = [](BoundArgs& args) {
                            return ObjectValue(Value(Map{{"first", args[0]}, {"kwargs", args.keywords}}));
                          }});
  // Wrapped by `deprecated`, it differs from an ordinary method in its spec and not in how it is
  // called.
  registry.add(backend::rpc::deprecated(MethodSpec{.name = "test_old", .handler = [](BoundArgs&) { return ObjectValue(Value(List{})); }}));
  // Refused by the access-control list of the tests.
  registry.add(MethodSpec{.name = "test_fail", .handler = [](BoundArgs&) { return ObjectValue(); }});
  // Methods that run on the loop; they tell where they ran.
  registry.add(MethodSpec{.name = "test_loop_echo",
                          .params = {{.name = "value"}},
                          .async_handler = [](BoundArgs args) -> asio::awaitable<ObjectValue> {
                            // Compares the running thread with the one that `call` noted before it
                            // started the loop, so true means the method ran on the loop.
                            co_return ObjectValue(Value(Map{{"value", args[0]}, {"on_caller", std::this_thread::get_id() == caller_thread}}));
                          }});
  // A blocking read of the object families' shape; it tells whether it ran on the loop.
  registry.add(MethodSpec{.name = "test_getObjects",
                          .params = {{.name = "attributes", .default_value = Value()}},
                          .keywords = "filter",
                          .handler = [](BoundArgs&) {
                            return ObjectValue(Value(Map{{"on_caller", std::this_thread::get_id() == caller_thread}}));
                          }});
  // The same read of another server (a depot's forwarder): it waits on the network, never on the
  // loop.
  registry.add(MethodSpec{.name = "remote_getObjects",
                          .params = {{.name = "attributes", .default_value = Value()}},
                          .keywords = "filter",
                          .handler = [](BoundArgs&) {
                            return ObjectValue(Value(Map{{"on_caller", std::this_thread::get_id() == caller_thread}}));
                          }});
  registry.add(MethodSpec{.name = "test_loop_fail", .async_handler = [](BoundArgs) -> asio::awaitable<ObjectValue> {
                            throw kelm::exceptions::ValueError("failed on the loop");
                            // Not reached, but a co_return makes this lambda a coroutine. Without
                            // it the exception would leave the plain call of the handler instead
                            // of the awaiting of its result.
                            co_return ObjectValue();
                          }});
}

// Keeps the last response that was sent in one piece. Heads and chunks of a streamed answer are
// dropped, so a test that expected such an answer would find an untouched `response`.
class RecordingSink : public application::ResponseSink {
 public:
  asio::awaitable<void> send_response(Response r) override {
    response = std::move(r);
    co_return;
  }
  asio::awaitable<void> send_head(Response) override { co_return; }
  asio::awaitable<void> send_chunk(std::string) override { co_return; }
  asio::awaitable<void> send_end() override { co_return; }
  asio::awaitable<std::shared_ptr<application::WebSocket>> accept_websocket(application::Headers) override {
    co_return nullptr;
  }
  Response response;
};

// A configuration server's protected backend on a scratch database with the test methods.
class JsonRpcEndpointTest : public backend::mysql::testing::ScratchDatabase {
 protected:
  // One root for the suite: the global configuration keeps the path it first read.
  static void SetUpTestSuite() { root_ = std::make_unique<kelm::testing::TempDir>(); }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    ScratchDatabase::SetUp();
    // A skip in the base class ends just that function, so this one has to return by itself or it
    // would go on without a database.
    if (IsSkipped()) return;
    auto scope = mysql().session();
    backend::mysql::create_tables(scope.session());
    // The tables are made in a session that is closed before the backend opens its own connection
    // to the same database.
    scope.close();
    // The global configuration and the hardware-audit files are read below the temporary root.
    std::filesystem::create_directories(dir_.path() / "etc/kelm");
    // Redirects the fixed paths of the whole process, not just of this backend. It comes before
    // the backend is built, and the debug files of a later test land below it too.
    kelm::utils::set_fixed_path_root(dir_.path().string());
    // Both patterns match `test_fail`, and the tests expect it to be refused. Other method names
    // match the second line alone.
    std::ofstream(dir_.path() / "acl.conf") << "test_fail : sys_user(nobody)\n.* : all\n";
    // The real method groups stay in the registry beside the test group, so tests can call real
    // methods such as `host_getObjects` as well.
    groups_.assign(main::method_groups().begin(), main::method_groups().end());
    groups_.push_back(backend::MethodGroup{.name = "TestMethods", .register_methods = &register_test_methods});
    backend::BackendParts parts;
    parts.mysql = std::make_unique<backend::mysql::MySQLConnection>(backend::mysql::testing::test_settings(database()));
    parts.groups = groups_;
    backend_ = std::make_shared<backend::Backend>(backend::Flavour::protected_,
                                                  backend::BackendSettings{.server_role = "configserver",
                                                                           .depot_id = "config.test.local",
                                                                           .acl_file = dir_.path() / "acl.conf",
                                                                           .extension_config_dir = dir_.path() / "extend.d"},
                                                  std::make_shared<backend::NoEvents>(), std::move(parts));
    // The registry and the endpoint share one pool, which is separate from the thread that runs
    // the loop.
    backend_->registry().set_executor(pool_.get_executor());
    // The lambda refers to the fixture, so copies of `services_` must not be used after the
    // fixture is gone.
    services_.backend = [this] { return backend_; };
    services_.pool = pool_.get_executor();
    // Statistics would require a Redis connection, and this fixture sets none.
    services_.store_statistics = false;
    // Reads the configuration on each call, so a test can change the options between two requests.
    services_.debug_options = [] { return config::config().get_string_list("debug_options"); };
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("");
    // The backend holds a connection to the scratch database, so it is released before the base
    // class tears that down.
    backend_.reset();
    ScratchDatabase::TearDown();
  }

  // Both kinds are authenticated and differ in name and administrator flag, so differences between
  // their answers come from these and not from a missing login.
  static std::shared_ptr<session::KELMSession> session(bool admin) {
    auto s = std::make_shared<session::KELMSession>("10.1.2.3");
    s->set_user_agent("agent 1.0");
    s->set_username(admin ? "admin" : "user");
    s->set_authenticated(true);
    s->set_is_admin(admin);
    return s;
  }

  // Sends one request through `process_request` and blocks until its answer is there. Session,
  // sink and loop are new for each call, so calls share just the backend, the services and the
  // pool.
  Response call(std::string method, std::string body, application::Headers headers = {}, std::string query = {},
                bool admin = false) {
    Request request;
    request.method = std::move(method);
    request.path = "/rpc";
    request.query = std::move(query);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.scope.session = session(admin);
    RecordingSink sink;
    asio::io_context loop;
    // Must be set before the loop runs, because handlers on the pool compare their own thread with
    // it.
    caller_thread = std::this_thread::get_id();
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      application::Responder responder(sink);
      co_await process_request(request, responder, services_);
    }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
    // Returns once the coroutine has ended, pool trips included, so the locals it refers to
    // outlive it. An exception from it is thrown again out of this call and fails the test.
    loop.run();
    return sink.response;
  }

  inline static std::unique_ptr<kelm::testing::TempDir> root_;
  // Bound when a fixture object is made, which works because GoogleTest runs SetUpTestSuite before
  // that.
  const kelm::testing::TempDir& dir_ = *root_;
  // Declared before the backend and the services and thus destroyed after them, as both were given
  // its executor.
  asio::thread_pool pool_{2};
  std::vector<backend::MethodGroup> groups_;
  std::shared_ptr<backend::Backend> backend_;
  JsonRpcServices services_;
};

// A failing call still gives status 200 with an error record under its own id, and the other calls
// of its batch are answered. A body that yields no call records gives 400 and an error with id 0.
// An array of one call is answered without a list, an empty array with an empty list.
TEST_F(JsonRpcEndpointTest, AnswersCallsAndBatches) {
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"id":1,"method":"test_echo","params":["a"]})", 200, R"({"id":1,"result":"a","error":null})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"test_echo","params":[{"k":1}]})", 200, R"({"id":"x","result":{"k":1},"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"test_echo","params":[1]}])", 200, R"({"id":1,"result":1,"error":null})"},
      {"[]", 200, "[]"},
      {R"([{"id":1,"method":"test_echo","params":[1]},{"id":2,"method":"nope"},{"id":3,"method":"test_echo","params":[3]}])", 200,
       R"([{"id":1,"result":1,"error":null},{"id":2,"error":{"message":"Invalid method 'nope'","class":"ValueError","details":null},"result":null},{"id":3,"result":3,"error":null}])"},
      {R"({"id":1,"method":"test_keywords","params":{"first":"a","id":"x"}})", 200, R"({"id":1,"result":{"first":"a","kwargs":{"id":"x"}},"error":null})"},
      {R"({"id":1,"method":"test_keywords","params":["a",{"id":"x"}]})", 200, R"({"id":1,"result":{"first":"a","kwargs":{"id":"x"}},"error":null})"},
      {R"({"id":1,"method":"test_keywords","params":["a","b"]})", 200,
       R"({"id":1,"error":{"message":"kwargs param is not a dict: str","class":"TypeError","details":null},"result":null})"},
      {R"({"id":1,"method":"test_echo","params":[{"type":"KelmClient","id":"bad id"}]})", 200, ""},
      {R"({"id":1,"method":"test_fail","params":[]})", 200,
       R"({"id":1,"error":{"message":"Kelm service permission error: No permission for method 'test_fail'","class":"KelmServicePermissionError","details":null},"result":null})"},
      {R"({"id":1,"params":[]})", 400, R"({"id":0,"error":{"message":"'method'","class":"KeyError","details":null},"result":null})"},
      {"{broken", 400, ""},
      {"", 400, R"({"id":0,"error":{"message":"Request data empty","class":"ValueError","details":null},"result":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response = call("POST", c.body);
    EXPECT_EQ(response.status, c.status);
    // These headers are checked for failed requests as well: the client learns what the endpoint
    // accepts from an error too.
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    EXPECT_EQ(response.headers.get("accept"), "application/msgpack,application/json");
    EXPECT_EQ(response.headers.get("accept-encoding"), "lz4,gzip");
    // An empty expected answer marks a message that is not compared in full. A fragment is looked
    // for instead: the error class for status 400, the start of the conversion failure for 200.
    if (!c.answer.empty()) {
      EXPECT_EQ(response.body, c.answer);
    } else {
      EXPECT_NE(response.body.find(c.status == 400 ? "\"class\":\"ValueError\"" : "Failed to create object from dict"), std::string::npos)
          << response.body;
    }
  }
}

// Calls 1 and 4 block and run on the pool, calls 2, 3, 5 and 7 run on the loop, and call 6 names
// no method. The request so changes between pool and loop several times, with two loop calls in a
// row and failures in between, and the answers must still stand in the order of the calls.
TEST_F(JsonRpcEndpointTest, ABatchOfBlockingAndLoopMethodsIsAnsweredInCallOrder) {
  const std::string body = R"([{"id":1,"method":"test_echo","params":[1]},)"
                           R"({"id":2,"method":"test_loop_echo","params":[2]},)"
                           R"({"id":3,"method":"test_loop_echo","params":[3]},)"
                           R"({"id":4,"method":"test_echo","params":[4]},)"
                           R"({"id":5,"method":"test_loop_fail"},)"
                           R"({"id":6,"method":"nope"},)"
                           R"({"id":7,"method":"test_loop_echo","params":[7]}])";
  const Response response = call("POST", body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"([{"id":1,"result":1,"error":null},)"
            R"({"id":2,"result":{"value":2,"on_caller":true},"error":null},)"
            R"({"id":3,"result":{"value":3,"on_caller":true},"error":null},)"
            R"({"id":4,"result":4,"error":null},)"
            R"({"id":5,"error":{"message":"failed on the loop","class":"ValueError","details":null},"result":null},)"
            R"({"id":6,"error":{"message":"Invalid method 'nope'","class":"ValueError","details":null},"result":null},)"
            R"({"id":7,"result":{"value":7,"on_caller":true},"error":null}])");
  // A large answer after a loop method is still compressed.
  const std::string large(20000, 'x');
  // Doubled braces are fmt's escape for one brace; the single pair in the middle takes the 20000
  // letters. Ending on a loop method checks that encoding and compression still follow it.
  const Response compressed = call("POST", fmt::format(R"({{"id":1,"method":"test_loop_echo","params":["{}"]}})", large),
                                   {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(compressed.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(kelm::utils::decompress_data(compressed.body, "gzip"),
            fmt::format(R"({{"id":1,"result":{{"value":"{}","on_caller":true}},"error":null}})", large));
}

// Blocking calls never run on the loop, not even a read by one id of a request alone there: one
// slow statement would hold every connection of the worker.
TEST_F(JsonRpcEndpointTest, BlockingReadsNeverRunOnTheLoop) {
  // Varies what might tempt the endpoint to treat a read as quick: one id given by position or by
  // name, batches, an empty filter, a wildcard, a mix with another blocking method and a read
  // whose name marks it as remote.
  const std::string bodies[] = {
      R"({"id":1,"method":"test_getObjects","params":[[],{"id":"a.test.local"}]})",
      R"({"id":1,"method":"test_getObjects","params":{"id":"a.test.local"}})",
      R"([{"id":1,"method":"test_getObjects","params":[[],{"id":"a"}]},{"id":2,"method":"test_getObjects","params":[[],{"id":"b"}]}])",
      R"({"id":1,"method":"test_getObjects","params":[[],{}]})",
      R"({"id":1,"method":"test_getObjects","params":[[],{"id":"client*"}]})",
      R"([{"id":1,"method":"test_getObjects","params":[[],{"id":"a"}]},{"id":2,"method":"test_echo","params":[1]}])",
      R"({"id":1,"method":"remote_getObjects","params":[[],{"id":"a.test.local"}]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const Response response = call("POST", body);
    EXPECT_EQ(response.status, 200);
    // Both checks are needed: the first shows that a reading method ran at all, the second that no
    // read of a batch ran on the loop.
    EXPECT_NE(response.body.find(R"("on_caller":false)"), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find(R"("on_caller":true)"), std::string::npos) << response.body;
  }
}

TEST_F(JsonRpcEndpointTest, QueryStringAndRealMethods) {
  // The call travels percent-encoded in the query string while the body is empty; id 5 and "q" in
  // the answer show that it was read from there.
  const Response query = call("GET", "", {}, "%7B%22id%22%3A5%2C%22method%22%3A%22test_echo%22%2C%22params%22%3A%5B%22q%22%5D%7D");
  EXPECT_EQ(query.body, R"({"id":5,"result":"q","error":null})");
  // A method of the real groups on the new, empty tables: an unknown id gives an empty list and
  // not an error.
  const Response hosts = call("POST", R"({"id":1,"method":"host_getObjects","params":[[],{"id":"none.test.local"}]})");
  EXPECT_EQ(hosts.body, R"({"id":1,"result":[],"error":null})");
}

TEST_F(JsonRpcEndpointTest, DetailsOnlyForAdministrators) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"test_fail"})";
  const Value user = kelm::types::json_decode(call("POST", body).body);
  // An ordinary user gets the key "details" with null, so the shape of the record is the same for
  // both kinds of session.
  EXPECT_EQ(user.as_map().at("error").as_map().at("data"), Value(Map{{"class", "KelmServicePermissionError"}, {"details", Value()}}));
  EXPECT_EQ(user.as_map().at("error").as_map().at("code"), Value(0));
  const Value admin = kelm::types::json_decode(call("POST", body, {}, {}, true).body);
  const Value& details = admin.as_map().at("error").as_map().at("data").as_map().at("details");
  // An assertion that ends the test, because the next line reads the details as text.
  ASSERT_TRUE(details.is_string());
  EXPECT_NE(details.as_string().find("KelmServicePermissionError"), std::string::npos);
}

TEST_F(JsonRpcEndpointTest, EncodingsAndCompressionsBothWays) {
  const std::string call_json = R"({"id":1,"method":"test_echo","params":["a"]})";
  const std::string answer_json = R"({"id":1,"result":"a","error":null})";
  // Answers in MessagePack are compared as decoded values, since their bytes differ from the JSON
  // text.
  const Value answer = kelm::types::json_decode(answer_json);

  // A MessagePack request gets a MessagePack answer whatever Accept says.
  Response packed = call("POST", kelm::utils::msgpack_encode(kelm::types::json_decode(call_json)),
                         {{"Content-Type", "application/msgpack"}, {"Accept", "application/json"}});
  EXPECT_EQ(packed.headers.get("content-type"), "application/msgpack");
  EXPECT_EQ(kelm::utils::msgpack_decode(packed.body), answer);
  // Without a usable Content-Type the Accept header decides.
  packed = call("POST", call_json, {{"Content-Type", "text/plain"}, {"Accept", "application/msgpack"}});
  EXPECT_EQ(kelm::utils::msgpack_decode(packed.body), answer);

  for (const char* compression : {"lz4", "deflate", "gzip"}) {
    SCOPED_TRACE(compression);
    // Request and answer are judged apart: the body is unpacked by its Content-Encoding, while the
    // answer stays plain for its size although the client accepts the same compression.
    const Response response = call("POST", kelm::utils::compress_data(call_json, compression),
                                   {{"Content-Encoding", compression}, {"Accept-Encoding", compression}});
    // Small answers stay uncompressed.
    EXPECT_FALSE(response.headers.contains("content-encoding"));
    EXPECT_EQ(response.body, answer_json);
  }
  // An unknown compression fails the request as a whole, so the error has id 0 and not the call's
  // id 1, and it comes back as uncompressed JSON.
  const Response refused = call("POST", call_json, {{"Accept-Encoding", "br"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"id":0,"error":{"message":"Unhandled Content-Encoding 'br'","class":"ValueError","details":null},"result":null})");
  // Bytes that are not gzip data fail while unpacking, before there is a call to answer.
  EXPECT_EQ(call("POST", "garbage", {{"Content-Encoding", "gzip"}}).status, 400);
}

TEST_F(JsonRpcEndpointTest, CompressesAnswersAboveTheThreshold) {
  // {"id":1,"result":"<n x>","error":null} is 33 bytes around the text.
  const auto body_of_size = [](std::size_t size) {
    // The text fills what the frame leaves free: for an answer of 100000 bytes it has 99967
    // letters. Sizes below 33 would wrap around, as the type is unsigned.
    return fmt::format(R"({{"id":1,"method":"test_echo","params":["{}"]}})", std::string(size - 33, 'x'));
  };
  // The limit itself still counts as small. Compression starts one byte above it, which is the
  // size used for gzip and deflate below.
  const Response exact = call("POST", body_of_size(kelm::utils::kCompressMinSize), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(exact.body.size(), kelm::utils::kCompressMinSize);
  EXPECT_FALSE(exact.headers.contains("content-encoding"));

  // With "gzip, deflate" the answer comes in deflate, so the order in the header does not decide.
  // The two lz4 rows differ in the agent alone.
  const struct {
    const char* accept;
    const char* agent;
    const char* encoding;
  } cases[] = {{"gzip, deflate", "curl", "deflate"}, {"gzip", "curl", "gzip"}, {"lz4", "curl", "lz4"}, {"lz4", "Kelm Vestrel 4.3", "lz4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // lz4 links blocks only in frames of more than one 64 KiB block.
    const bool lz4 = std::string_view(c.encoding) == "lz4";
    // At 100000 bytes the lz4 frame needs two blocks of up to 65536 bytes, so that linked and
    // independent blocks can be told apart.
    const std::size_t size = lz4 ? 100000 : kelm::utils::kCompressMinSize + 1;
    const Response response = call("POST", body_of_size(size), {{"Accept-Encoding", c.accept}, {"User-Agent", c.agent}});
    EXPECT_EQ(response.headers.get("content-encoding"), c.encoding);
    const std::string plain = kelm::utils::decompress_data(response.body, c.encoding);
    EXPECT_EQ(plain.size(), size);
    // Byte 4 comes right after the frame's four-byte magic number. Clients whose agent starts with
    // "Kelm Vestrel" must get independent blocks, the other agent here linked ones.
    if (lz4) {
      // Frame descriptor, FLG byte: bit 5 set means independent blocks.
      const bool independent = (static_cast<unsigned char>(response.body[4]) & 0x20) != 0;
      EXPECT_EQ(independent, std::string_view(c.agent).starts_with("Kelm Vestrel"));
    }
  }
}

// Goes through the application's routing instead of calling the handler directly. "/rpc/anything"
// lies below the mount and is served, while "/rpcx" merely starts with the same letters and gives
// 404.
TEST_F(JsonRpcEndpointTest, HeadAnswersEmptyAndOtherPathsBelowRpcCallToo) {
  application::VozareridApp app;
  jsonrpc_setup(app, std::make_shared<const JsonRpcServices>(services_));
  for (const auto& [method, path, status] : {std::tuple{"HEAD", "/rpc", 200}, std::tuple{"POST", "/rpc/anything", 200},
                                             std::tuple{"PUT", "/rpc", 405}, std::tuple{"POST", "/rpcx", 404}}) {
    SCOPED_TRACE(path);
    Request request;
    request.method = method;
    request.path = path;
    // The same valid call goes out with each method, so differences in status come from method and
    // path. HEAD must leave the body empty although a call was sent.
    request.body = R"({"id":1,"method":"test_echo","params":["a"]})";
    request.scope.session = session(false);
    RecordingSink sink;
    asio::io_context loop;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      application::Responder responder(sink);
      co_await app.handle(request, responder);
    }, asio::detached);
    loop.run();
    EXPECT_EQ(sink.response.status, status);
    if (std::string_view(method) == "HEAD") {
      EXPECT_EQ(sink.response.body, "");
    }
  }
}

TEST_F(JsonRpcEndpointTest, DebugFilesFollowTheDebugOptions) {
  const std::filesystem::path dir = dir_.path() / "tmp/vozarerid-rpc-debug";
  // Counts the files and then removes the directory, so each check sees the files written since
  // the last one. The error code keeps a missing directory from throwing: its iterator equals the
  // end iterator, which counts as 0.
  const auto files = [&dir] {
    std::error_code ignored;
    const auto count = std::distance(std::filesystem::directory_iterator(dir, ignored), std::filesystem::directory_iterator());
    std::filesystem::remove_all(dir, ignored);
    return count;
  };
  const std::string success = R"({"id":1,"method":"test_echo","params":["a"]})";
  const std::string failure = R"({"id":1,"method":"nope"})";
  // "rpc-error-log" writes a file for the failed call alone, "rpc-log" for both calls.
  for (const auto& [option, successes, failures] : {std::tuple{"rpc-error-log", 0, 1}, std::tuple{"rpc-log", 1, 1}}) {
    SCOPED_TRACE(option);
    // Takes effect with the next request, without building the services anew.
    config::config().set("debug_options", Value(List{option}));
    call("POST", success);
    EXPECT_EQ(files(), successes);
    call("POST", failure);
    EXPECT_EQ(files(), failures);
  }
  // Clears the option in the global configuration, which outlives this test, and checks that a
  // failing call then leaves no file.
  config::config().set("debug_options", Value());
  call("POST", failure);
  EXPECT_EQ(files(), 0);
}

}  // namespace
}  // namespace vozarerid::jsonrpc
