/*
 * Tests the forwarding rules of ExtendedBackend with two small backend classes whose operations
 * mostly answer with their owner's tag, so a result shows which side ran. OuterBackend wraps
 * InnerBackend and records what passes through the _executeMethod hook. The cases cover the
 * overwrite rule, argument binding, the interface description, wrappers of wrappers, options and
 * exit. The last test wraps a FileBackend over a small directory tree and compares its answers
 * with and without the wrapper.
 */
#include "legacy/backend/extended_backend.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/file_backend.hpp"

namespace kelm::legacy::backend {
namespace {

namespace fs = std::filesystem;
using types::List;
using types::Map;
using types::Value;

// Each operation answers with its owner's tag and what it was given.
objects::ObjectValue answer(std::string_view owner, const types::BoundValues& a) {
  // The answer is a list of owner, positional values and extra named arguments; calling the outer
  // "both" without arguments gives ["outer",[1],{}], as value defaults to 1.
  Map keywords = a.keywords;
  return Value(List{Value(std::string(owner)), Value(List(a.params.begin(), a.params.end())), Value(keywords)});
}

// The wrapped backend of the tests: "both" exists here and in the extended class, "wrapped_only"
// only here; one operation takes extra named arguments, two must never be forwarded.
class InnerBackend : public Backend {
 public:
  InnerBackend() : Backend(Map{{"name", "inner"}}, {}, defaults()) {}
  static const Map& defaults() {
    static const Map map{{"shared", 1}, {"innerOnly", "a"}};
    return map;
  }
  // The rows cover each way a name can be treated: "both" collides with the outer class,
  // "wrapped_only" collects extra named arguments under filter, "old_name" is deprecated but still
  // offered, and "hidden" and "_private" must be held back. The parent table adds the common
  // backend operations.
  static const OperationTable& table() {
    static const auto inner = [](Backend&, types::BoundValues& a) { return answer("inner", a); };
    static const OperationTable t(
        &backend_operations(),
        {
            {{"both", {{"value", 1, "int"}}}, inner, "The inner one."},
            {{"wrapped_only", {{"first"}, {"second", "x"}}, std::nullopt, "filter"}, inner, "Only inside."},
            deprecated({{"old_name"}, inner}, "wrapped_only"),
            no_export({{"hidden"}, inner}),
            {{"_private"}, inner},
            {{"exit_count"},
             [](Backend& b, types::BoundValues&) -> objects::ObjectValue {
               // The cast holds because this table belongs to InnerBackend: a forwarded call runs
               // on the wrapped object, so the handler gets that object and not the wrapper.
               return Value(static_cast<InnerBackend&>(b).exits);
             }},
        });
    return t;
  }
  const OperationTable& operations() const override { return table(); }
  std::string_view class_name() const override { return "InnerBackend"; }
  // Counts calls, so that a test can see whether an exit arrived.
  void backend_exit() override { ++exits; }
  int exits = 0;
};

// An extended backend class with operations of its own; "calls_both" reaches "both" by name.
class OuterBackend : public ExtendedBackend {
 public:
  // Uses the protected constructor to bring its own option defaults. The empty links make the
  // wrapped backend the context.
  OuterBackend(Backend& inner, bool overwrite) : ExtendedBackend(inner, overwrite, {}, {}, defaults()) {}
  static const Map& defaults() {
    static const Map map{{"shared", 2}, {"outerOnly", true}};
    return map;
  }
  // "calls_both" goes through the virtual call(), so the overwrite rule is applied again to the
  // nested "both".
  static const OperationTable& table() {
    static const auto outer = [](Backend&, types::BoundValues& a) { return answer("outer", a); };
    static const OperationTable t(&backend_operations(),
                                  {
                                      {{"both", {{"value", 1, "int"}}}, outer, "The outer one."},
                                      {{"own_only"}, outer},
                                      {{"calls_both"},
                                       [](Backend& b, types::BoundValues&) { return b.call("both", {Value(7)}); }},
                                  });
    return t;
  }
  const OperationTable& operations() const override { return table(); }
  std::string_view class_name() const override { return "OuterBackend"; }

  // Every forwarded call, as the hook saw it.
  std::vector<std::string> executed;

 protected:
  // Records the call before passing it to the base implementation, which does the real forwarding;
  // without that step the wrapped backend would not be reached.
  objects::ObjectValue _executeMethod(const std::string& name, Map keywords) override {
    executed.push_back(name + " " + types::json_encode(Value(keywords)));
    return ExtendedBackend::_executeMethod(name, std::move(keywords));
  }
};

// Works just for operations that return the list built by answer(). For "calls_both" it names
// whoever ran the nested "both".
std::string owner_of(Backend& backend, std::string_view name, List positional = {}) {
  return objects::to_value(backend.call(name, std::move(positional))).as_list().at(0).as_string();
}

std::vector<std::string> interface_names(const Backend& backend) {
  std::vector<std::string> names;
  for (const Value& entry : describe_interface(backend)) names.push_back(entry.as_map().at("name").as_string());
  return names;
}

// Returns an empty map for an operation that is not described, so callers need to rule that out
// before trusting a comparison.
Map interface_entry(const Backend& backend, std::string_view name) {
  for (const Value& entry : describe_interface(backend)) {
    if (entry.as_map().at("name").as_string() == name) return entry.as_map();
  }
  return {};
}

// Checks three things for each offered name: who runs it, what forwards() says and whose
// description the interface shows. With "both" the overwrite flag flips all three, while names
// known to one side only give the same result for either flag.
TEST(ExtendedBackendTest, OwnAndWrappedOperationsFollowTheOverwriteRule) {
  const struct {
    const char* name;
    bool overwrite;
    // "outer", "inner", or "missing" for an operation that is not offered.
    const char* runs;
    const char* interface_doc;
  } cases[] = {
      {"both", true, "outer", "The outer one."},          {"both", false, "inner", "The inner one."},
      {"own_only", true, "outer", ""},                    {"own_only", false, "outer", ""},
      {"wrapped_only", true, "inner", "Only inside."},    {"wrapped_only", false, "inner", "Only inside."},
      {"calls_both", true, "outer", ""},                  {"hidden", true, "missing", nullptr},
      {"_private", false, "missing", nullptr},            {"unknown", true, "missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.overwrite ? " overwrite" : " no overwrite"));
    InnerBackend inner;
    OuterBackend outer(inner, c.overwrite);
    // These names are no candidates and have no row in the outer table, so the call falls through
    // to Backend::call, which throws. The nullptr description is not read, because the loop
    // continues first.
    if (std::string_view(c.runs) == "missing") {
      EXPECT_THROW(outer.call(c.name, {Value(1)}), exceptions::BackendMissingDataError);
      const auto names = interface_names(outer);
      EXPECT_EQ(std::find(names.begin(), names.end(), c.name), names.end());
      continue;
    }
    // "wrapped_only" gets a value because its first parameter has no default; the other operations
    // can be called without arguments.
    EXPECT_EQ(owner_of(outer, c.name, std::string_view(c.name) == "wrapped_only" ? List{Value(1)} : List{}), c.runs);
    EXPECT_EQ(outer.forwards(c.name), std::string_view(c.runs) == "inner");
    const Map entry = interface_entry(outer, c.name);
    ASSERT_FALSE(entry.empty());
    const Value* doc = entry.find("doc");
    // An operation without documentation has no "doc" entry at all, which counts as the empty
    // string here.
    EXPECT_EQ(doc == nullptr ? "" : doc->as_string(), c.interface_doc);
  }
}

// "calls_both" is the outer class's own operation in both objects, so the flag matters just for
// the nested call. With overwrite off, "both" is forwarded with value=7, and the hook records that
// one call but not "calls_both" itself.
TEST(ExtendedBackendTest, OwnOperationsReachTheForwarderWithoutOverwrite) {
  InnerBackend inner;
  OuterBackend keeps(inner, true);
  OuterBackend yields(inner, false);
  EXPECT_EQ(owner_of(keeps, "calls_both"), "outer");
  EXPECT_EQ(owner_of(yields, "calls_both"), "inner");
  EXPECT_EQ(yields.executed, (std::vector<std::string>{R"(both {"value":7})"}));
}

TEST(ExtendedBackendTest, ForwardedCallsPassEveryArgumentByName) {
  InnerBackend inner;
  OuterBackend outer(inner, true);
  // "a" binds to first, second takes its default "x", and type fits no parameter and is collected
  // as an extra. The hook sees all three by name, and the wrapped backend binds them again into
  // two parameters and one extra.
  const Value result = objects::to_value(outer.call("wrapped_only", {Value("a")}, Map{{"type", "KelmClient"}}));
  EXPECT_EQ(types::json_encode(result), R"(["inner",["a","x"],{"type":"KelmClient"}])");
  EXPECT_EQ(outer.executed,
            (std::vector<std::string>{R"(wrapped_only {"first":"a","second":"x","type":"KelmClient"})"}));
  // Binding fails as the wrapped operation's own call would.
  EXPECT_THROW(outer.call("wrapped_only"), exceptions::TypeError);
  // With overwrite on, "both" is the class's own operation, so this call is bound without the
  // forwarder. It takes no extra named arguments and refuses "other".
  EXPECT_THROW(outer.call("both", {}, Map{{"other", 1}}), exceptions::TypeError);
  EXPECT_THROW(outer.call("wrapped_only", {Value(1), Value(2), Value(3)}), exceptions::TypeError);
}

TEST(ExtendedBackendTest, InterfaceShowsForwardedOperationsAsTheWrappedBackendDoes) {
  InnerBackend inner;
  OuterBackend outer(inner, true);
  // The expected names are in alphabetical order, although offered_operations() yields the class's
  // own rows before the forwarded ones. "hidden" and "_private" do not appear.
  EXPECT_EQ(interface_names(outer),
            (std::vector<std::string>{"backend_exit", "backend_getInterface", "backend_getOptions",
                                      "backend_setOptions", "both", "calls_both", "exit_count", "old_name",
                                      "own_only", "wrapped_only"}));
  // The name list above has already shown that both entries exist; without it, two empty maps
  // would compare equal too.
  EXPECT_EQ(interface_entry(outer, "old_name"), interface_entry(inner, "old_name"));
  EXPECT_EQ(interface_entry(outer, "wrapped_only"), interface_entry(inner, "wrapped_only"));
  // Asked by name, the wrapper has to describe itself and not the backend it wraps.
  EXPECT_EQ(objects::to_value(outer.call("backend_getInterface")), Value(describe_interface(outer)));

  // A wrapper of a wrapper forwards the inner one's forwarded operations too.
  ExtendedBackend twice(static_cast<Backend&>(outer), true);
  // twice has just the common backend operations of its own, so the rest of this list comes from
  // outer.
  EXPECT_EQ(interface_names(twice), interface_names(outer));
  EXPECT_EQ(owner_of(twice, "wrapped_only", {Value(1)}), "inner");
  // "both" is not in the table of twice, so it is forwarded to outer, where the outer class's own
  // row wins over the inner one.
  EXPECT_EQ(owner_of(twice, "both"), "outer");
  // The context is the directly wrapped backend, not the innermost one.
  EXPECT_EQ(&twice.context(), &outer);
}

// A plain Backend brings no names beyond the common ones. The outer table has those as well, so
// with overwrite on nothing is forwarded and the interface is the outer class's own.
TEST(ExtendedBackendTest, WrappedBackendWithoutOperationsLeavesTheClassOperations) {
  Backend bare;
  OuterBackend outer(bare, true);
  EXPECT_EQ(interface_names(outer), (std::vector<std::string>{"backend_exit", "backend_getInterface",
                                                              "backend_getOptions", "backend_setOptions", "both",
                                                              "calls_both", "own_only"}));
}

TEST(ExtendedBackendTest, OptionsAndExitReachTheWrappedBackend) {
  InnerBackend inner;
  OuterBackend outer(inner, true);
  // Own options shared=2 and outerOnly=true are overlaid with shared=1 and innerOnly="a". The
  // wrapped value of shared wins but keeps its place in the order.
  EXPECT_EQ(types::json_encode(Value(outer.backend_getOptions())), R"({"shared":1,"outerOnly":true,"innerOnly":"a"})");
  // Both backends get the same map and each keeps the names it knows: shared changes on both
  // sides, innerOnly just inside and outerOnly just outside.
  outer.call("backend_setOptions", {Value(Map{{"innerOnly", "b"}, {"outerOnly", false}, {"shared", 5}})});
  EXPECT_EQ(types::json_encode(Value(inner.backend_getOptions())), R"({"shared":5,"innerOnly":"b"})");
  EXPECT_EQ(types::json_encode(Value(outer.options().items())), R"({"shared":5,"outerOnly":false})");
  {
    // The inner braces end the scope before the counter is read; leaving it must reach the wrapped
    // backend's exit exactly once.
    BackendScope scope(outer);
  }
  EXPECT_EQ(inner.exits, 1);
}

// The file backend of a small tree: the configuration server and one client.
class ExtendedFileBackendTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the tree is written afresh in its own
  // temporary directory before the test body creates a backend.
  ExtendedFileBackendTest() {
    fs::create_directories(base() / "depots");
    fs::create_directories(base() / "clients");
    fs::create_directories(base() / "products");
    fs::create_directories(base() / "audit");
    kelm::testing::write_file(base() / "config.ini", "[clientconfig.label]\ndescription = a label\n");
    kelm::testing::write_file(base() / "depots/config.test.local.ini", "[depotserver]\nismasterdepot = true\n");
    kelm::testing::write_file(base() / "clients/client1.test.local.ini", "[info]\ndescription = First\n");
    kelm::testing::write_file(dir_ / "pckeys", "config.test.local:0123456789abcdef0123456789abcdef\n");
  }
  fs::path base() const { return dir_ / "tree"; }
  // The file owner and group are those of the running process, looked up by its effective ids, so
  // the test does not depend on a fixed account.
  FileBackend file_backend() const {
    return FileBackend(Map{{"baseDir", base().string()},
                           {"hostKeyFile", (dir_ / "pckeys").string()},
                           {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
                           {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
                           {"depotId", "config.test.local"}},
                       [] { return std::string("config.test.local"); });
  }
  kelm::testing::TempDir dir_;
};

TEST_F(ExtendedFileBackendTest, ForwardsEveryOperationOfAFileBackend) {
  FileBackend file = file_backend();
  ExtendedBackend extended(file);
  // A plain ExtendedBackend adds no operations to the common ones, so its description must equal
  // that of the file backend.
  EXPECT_EQ(describe_interface(extended), describe_interface(file));
  const Value hosts = objects::to_value(extended.call("host_getObjects", {}, Map{{"type", "KelmClient"}}));
  // The tree also holds a depot, so a single result shows that the type filter survived the
  // forwarding.
  ASSERT_EQ(hosts.as_list().size(), 1U);
  EXPECT_EQ(hosts.as_list()[0].as_map().at("id"), Value("client1.test.local"));
  // The attribute list is given by position and reaches the file backend as a named argument; the
  // answer must match that of the direct call.
  EXPECT_EQ(objects::to_value(extended.call("config_getObjects", {Value(List{Value("id")})})),
            objects::to_value(file.call("config_getObjects", {Value(List{Value("id")})})));
}

}  // namespace
}  // namespace kelm::legacy::backend
