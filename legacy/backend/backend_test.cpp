/*
 * Exercises the backend root through a sample subclass with one option of each common kind and a
 * table of varied signatures. The tests follow an option change into its store, a table row into
 * its interface entry, and a call by name through binding to the handler. Further tests cover the
 * end of use by scope, the choice of context, and the attribute filter that backends share.
 */
#include "legacy/backend/backend.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/filter.hpp"
#include "legacy/backend/names.hpp"

namespace kelm::legacy::backend {
namespace {

using types::List;
using types::Map;
using types::Value;

// A backend class of the tests: an option of each kind and operations with every signature form.
class SampleBackend : public Backend {
 public:
  // Uses the protected constructor, as a subclass with its own option defaults must.
  explicit SampleBackend(const Map& options = {}, BackendLinks links = {})
      : Backend(options, std::move(links), defaults()) {}

  // A function-local static, so the map outlives the backends that are built over it.
  static const Map& defaults() {
    static const Map map{{"flag", true}, {"count", 3}, {"ratio", 0.5}, {"label", "x"}, {"items", List{}}};
    return map;
  }
  static const OperationTable& table() {
    // Returns the bound parameter values as a list, which lets a test see what binding made of a
    // call.
    static const auto echo = [](Backend&, types::BoundValues& a) -> objects::ObjectValue {
      return Value(List(a.params.begin(), a.params.end()));
    };
    // Naming the parent's table here builds it first if needed. Of the eight own rows seven are
    // new, and "backend_exit" takes the place of the root's row.
    static const OperationTable t(
        &backend_operations(),
        {
            {{"host_getObjects", {{"attributes", List{}, "list[str] | None"}}, std::nullopt, "filter"},
             echo,
             "\n    Returns the hosts.\n\n      Indented line.\n    "},
            {{"log_read", {{"logType", std::nullopt, "str"}, {"objectId", Value()}, {"maxSize", 0}}}, echo},
            {{"many", {{"first"}}, "rest", "kwargs"}, echo, "   "},
            deprecated({{"old_call"}, echo}, "new_call"),
            deprecated({{"older_call"}, echo}),
            no_export({{"hidden"}, echo}),
            {{"_internal"}, echo},
            // Replaces the parent's row of the same name.
            {{"backend_exit"}, echo, "Nothing to end."},
        });
    return t;
  }
  const OperationTable& operations() const override { return table(); }
  std::string_view class_name() const override { return "SampleBackend"; }
};

// A refused value leaves the default standing: 0 and "no" do not change the flag, and 2 does not
// replace 0.5. A boolean given for a whole number is stored as the boolean.
TEST(BackendOptionsTest, ChangesFollowTheTypeOfTheCurrentValue) {
  const struct {
    const char* name;
    Value value;
    Value expected;
  } cases[] = {
      {"flag", false, false},        {"flag", 0, true},          {"flag", "no", true},
      {"count", 7, 7},               {"count", true, true},      {"count", 1.5, 3},
      {"ratio", 2, 0.5},             {"ratio", 0.25, 0.25},      {"label", "y", "y"},
      {"label", Value(), "x"},       {"items", List{1}, List{1}}, {"items", Map{}, List{}},
  };
  for (const auto& c : cases) {
    // A new backend for each case, because an accepted value would decide what the option takes
    // next.
    SampleBackend backend;
    // The unknown name travels along to show that it is dropped without hindering the known one.
    backend.backend_setOptions(Map{{c.name, c.value}, {"unknown", 1}});
    EXPECT_EQ(backend.options().get(c.name), c.expected) << c.name << " " << types::repr(c.value);
    EXPECT_FALSE(backend.options().contains("unknown"));
  }
  SampleBackend backend;
  // Null counts as no changes, while a text is refused as a whole.
  EXPECT_NO_THROW(backend.backend_setOptions(Value()));
  EXPECT_THROW(backend.backend_setOptions(Value("flag")), exceptions::ValueError);
  EXPECT_THROW(static_cast<void>(backend.options().get("unknown")), exceptions::KeyError);
}

// The store holds only what differs from the defaults, and reading lays it over them: "count" is 9
// from the store, "flag" is true from the defaults.
TEST(BackendOptionsTest, StoresAreSharedAndOverlayTheDefaults) {
  auto store = std::make_shared<Map>(Map{{"count", 9}, {"extra", "e"}});
  SampleBackend shared(Map{}, {.option_store = store});
  EXPECT_EQ(shared.backend_getOptions(),
            (Map{{"flag", true}, {"count", 9}, {"ratio", 0.5}, {"label", "x"}, {"items", List{}}, {"extra", "e"}}));
  shared.backend_setOptions(Map{{"flag", false}});
  // The change lands in the caller's own map, so others holding the same store see it.
  EXPECT_EQ(store->at("flag"), Value(false));
  // Names come from the defaults alone, so "extra" is missing here although the full options above
  // include it.
  EXPECT_EQ(shared.options().names(), (std::vector<std::string>{"flag", "count", "ratio", "label", "items"}));

  // A callable store is asked at every access.
  Map first;
  Map second{{"count", 1}};
  Map* current = &first;
  // Captures by reference, so moving `current` to the other map changes the options without
  // telling the backend. The maps are declared earlier and so outlive it.
  SampleBackend switching(Map{}, {.option_store_function = [&]() -> Map& { return *current; }});
  EXPECT_EQ(switching.options().get("count"), Value(3));
  current = &second;
  EXPECT_EQ(switching.options().get("count"), Value(1));

  // Named options: name, user, password and the initial changes, compared without case.
  SampleBackend named(Map{{"Name", "b1"}, {"USERNAME", "u"}, {"password", "p"}, {"optionStore", Map{{"count", 4}}}});
  EXPECT_EQ(named.text(), "<SampleBackend(name='b1')>");
  EXPECT_EQ(*named.username(), "u");
  EXPECT_EQ(named.options().get("count"), Value(4));
  EXPECT_EQ(SampleBackend().text(), "<SampleBackend()>");
}

// Entries are compared as JSON text, which also fixes the order of their keys and shows which keys
// are left out.
TEST(BackendInterfaceTest, EntriesComeFromTheOperationTable) {
  SampleBackend backend;
  const List entries = describeInterface(backend);
  std::vector<std::string> names;
  for (const Value& entry : entries) names.push_back(entry.as_map().at("name").as_string());
  // The table has eleven rows, four places from the root and seven new. "hidden" is marked and
  // "_internal" starts with an underscore, which leaves nine, sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"backend_exit", "backend_getInterface", "backend_getOptions",
                                             "backend_setOptions", "host_getObjects", "log_read", "many", "old_call",
                                             "older_call"}));
  const auto entry = [&](std::string_view name) {
    for (const Value& e : entries) {
      if (e.as_map().at("name").as_string() == name) return types::json_encode(e);
    }
    return std::string();
  };
  // The common indentation is 4, so the line indented by 6 keeps two spaces. The empty list is a
  // real default and appears in "defaults".
  EXPECT_EQ(entry("host_getObjects"),
            R"({"name":"host_getObjects","params":["*attributes","**filter"],"args":["self","attributes"],)"
            R"("keywords":"filter","defaults":[[]],"deprecated":false,)"
            R"("doc":"Returns the hosts.\n\n  Indented line.\n","annotations":{"attributes":"list[str] | None"}})");
  // A null default is still a default: objectId gets its "*" and a null in "defaults". Only
  // logType has a declared type and so an annotation.
  EXPECT_EQ(entry("log_read"),
            R"({"name":"log_read","params":["logType","*objectId","*maxSize"],"args":["self","logType","objectId","maxSize"],)"
            R"("defaults":[null,0],"deprecated":false,"annotations":{"logType":"str"}})");
  // The documentation is three spaces, so there is no "doc" key. The variable parts show in
  // "params" but not in "args".
  EXPECT_EQ(entry("many"),
            R"({"name":"many","params":["first","*rest","**kwargs"],"args":["self","first"],"varargs":"rest",)"
            R"("keywords":"kwargs","deprecated":false,"annotations":{}})");
  EXPECT_EQ(entry("old_call"),
            R"({"name":"old_call","params":[],"args":["self"],"deprecated":true,"alternative_method":"new_call","annotations":{}})");
  EXPECT_EQ(entry("older_call"), R"({"name":"older_call","params":[],"args":["self"],"deprecated":true,"annotations":{}})");
  EXPECT_EQ(entry("backend_exit"),
            R"({"name":"backend_exit","params":[],"args":["self"],"deprecated":false,"doc":"Nothing to end.","annotations":{}})");
  // The operation called by name must give the same entries as the direct function.
  EXPECT_EQ(objects::to_value(backend.call("backend_getInterface")), Value(entries));
}

TEST(BackendInterfaceTest, CallsBindByName) {
  SampleBackend backend;
  // The first value binds by position and maxSize by name; objectId, given neither way, falls back
  // to its null default, shown as None.
  EXPECT_EQ(types::repr(objects::to_value(backend.call("log_read", {Value("instlog")}, Map{{"maxSize", 5}}))),
            "['instlog', None, 5]");
  EXPECT_EQ(testing::error_of<exceptions::TypeError>([&] { backend.call("log_read"); }),
            "log_read() missing 1 required positional argument: 'logType'");
  // The row exists in the table, yet the call fails just as it does for a name that is in no
  // table.
  EXPECT_THROW(backend.call("_internal"), exceptions::BackendMissingDataError);
  EXPECT_THROW(backend.call("nothing"), exceptions::BackendMissingDataError);
  backend.call("backend_setOptions", {Value(Map{{"count", 5}})});
  EXPECT_EQ(objects::to_value(backend.call("backend_getOptions")).as_map().at("count"), Value(5));
  // The parent's rows reach the subclass unless it replaces them.
  EXPECT_EQ(SampleBackend::table().rows().size(), Backend::backend_operations().rows().size() + 7);
}

// Counts the ends of its use.
class EndingBackend : public Backend {
 public:
  using Backend::Backend;
  // Raised by the override alone, so it shows whether both the scope and the call by name reach
  // the subclass.
  int exits = 0;
  void backend_exit() override { ++exits; }
};

TEST(BackendTest, ScopesEndTheUseAndContextsDefaultToTheBackend) {
  EndingBackend backend;
  try {
    BackendScope scope(backend);
    EXPECT_EQ(&*scope, &backend);
    // Leaves the block by an exception, so the scope's destructor runs during unwinding, before
    // the handler below is entered.
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(backend.exits, 1);
  // This class adds no table: the root's row runs and its handler reaches the override through the
  // virtual call.
  backend.call("backend_exit");
  EXPECT_EQ(backend.exits, 2);

  EXPECT_EQ(&backend.context(), &backend);
  EndingBackend outer(Map{{"name", "outer"}});
  // The context is not owned. `outer` is declared first and is therefore destroyed after `inner`.
  EndingBackend inner(Map{}, {.context = &outer});
  EXPECT_EQ(&inner.context(), &outer);
  // Null brings back the default, the backend itself, rather than leaving it without a context.
  inner.setContext(nullptr);
  EXPECT_EQ(&inner.context(), &inner);
}

// An attribute the object lacks and an empty filter value (false, 0, "", [] or null) restrict
// nothing, but the text "0" does. A list matches if one of its values does, and all attributes
// must match. In a pattern "1?" makes the 1 optional and "." stands for one character, so
// "clientdomainXlocal" fits. Comparison signs work on numbers, not text: 10 is above 9. A type
// filter also accepts classes derived from the one named.
TEST(ObjectFilterTest, AttributeMapsMatchByTheLegacyRules) {
  const struct {
    const char* object;
    const char* filter;
    bool expected;
  } cases[] = {
      {R"({"id": "a"})", R"({"other": "x"})", true},
      {R"({"id": "a"})", R"({"id": false})", true},
      {R"({"id": "a"})", R"({"id": 0})", true},
      {R"({"id": "a"})", R"({"id": ""})", true},
      {R"({"id": "a"})", R"({"id": []})", true},
      {R"({"id": "a"})", R"({"id": null})", true},
      {R"({"id": "a"})", R"({"id": "0"})", false},
      {R"({"id": "abc"})", R"({"id": ["x", "abc"]})", true},
      {R"({"l": ["a", "b"]})", R"({"l": ["a", "b"]})", true},
      {R"({"l": ["a", "b"]})", R"({"l": "b"})", true},
      {R"({"l": ["a", "b"]})", R"({"l": "a*"})", false},
      {R"({"id": "client1.domain.local"})", R"({"id": "client*"})", true},
      {R"({"id": "client1.domain.local"})", R"({"id": "Client*"})", false},
      {R"({"id": "client1domain.local"})", R"({"id": "client1?domain.local"})", false},
      // Only a "*" makes a pattern; in one, "?" and "." keep their pattern meaning.
      {R"({"id": "client1domain.local"})", R"({"id": "client1?domain.local*"})", true},
      {R"({"id": "clientdomainXlocal"})", R"({"id": "client1?domain.local*"})", true},
      {R"({"id": "xclient1"})", R"({"id": "client*"})", false},
      {R"({"v": "4.1"})", R"({"v": ">=4.0"})", true},
      {R"({"v": "4.1"})", R"({"v": "<4.0"})", false},
      {R"({"v": "1.0"})", R"({"v": ">=1.0-3"})", true},
      {R"({"v": "4.1"})", R"({"v": "=>4.0"})", false},
      {R"({"n": 10})", R"({"n": ">9"})", true},
      {R"({"n": 5})", R"({"n": "5"})", true},
      {R"({"n": 5})", R"({"n": "6"})", false},
      {R"({"b": true})", R"({"b": true})", true},
      {R"({"b": true})", R"({"b": "x*"})", false},
      {R"({"b": true})", R"({"b": false})", true},
      {R"({"b": null})", R"({"b": "x*"})", false},
      {R"({"type": "KelmClient"})", R"({"type": "Host"})", true},
      {R"({"type": "KelmConfigserver"})", R"({"type": "KelmDepotserver"})", true},
      {R"({"type": "LocalbootProduct"})", R"({"type": ["Group", "Product"]})", true},
      {R"({"type": "KelmClient"})", R"({"type": "KelmClient"})", true},
      {R"({"type": "KelmClient"})", R"({"type": "Object"})", false},
      {R"({"id": "a", "v": "2"})", R"({"id": "a*", "v": ">3"})", false},
  };
  for (const auto& c : cases) {
    // The object comes first and the filter second; the rules are not symmetric.
    EXPECT_EQ(object_hash_matches(types::json_decode(c.object).as_map(), types::json_decode(c.filter).as_map()),
              c.expected)
        << c.object << " " << c.filter;
  }
}

TEST(ObjectFilterTest, BadTypesAndPatternsAreBackendErrors) {
  // An unknown class name is an error rather than a mismatch, and the message names filter,
  // attribute and value.
  EXPECT_EQ(testing::error_of<exceptions::BackendError>([] {
              Backend::objectHashMatches(Map{{"type", "KelmClient"}}, Map{{"type", "NoSuchClass"}});
            }),
            "Backend error: Testing match of filter NoSuchClass of attribute 'type' with value KelmClient failed: "
            "'NoSuchClass' is no object class");
  // The "*" makes this a pattern, and the parenthesis that is never closed keeps it from
  // compiling.
  EXPECT_THROW(Backend::objectHashMatches(Map{{"id", "a"}}, Map{{"id", "(*"}}), exceptions::BackendError);
  // One filter serves many objects; its pattern is compiled once.
  const ObjectFilter filter(Map{{"id", "c*"}});
  // Both objects go through the same filter, so an earlier match must leave nothing behind that
  // affects the next.
  EXPECT_TRUE(filter.matches(Map{{"id", "c1"}}));
  EXPECT_FALSE(filter.matches(Map{{"id", "d1"}}));
}

}  // namespace
}  // namespace kelm::legacy::backend
