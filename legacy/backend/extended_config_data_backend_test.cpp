/*
 * Exercises the extended backend wrapped around a file backend in a temporary directory, mostly by
 * calling operations by name, just as a client of the backend would. The fixture builds one small
 * tree of hosts, configs and products, and gtest builds it anew for each test, so changes and
 * options set in one test do not reach the next. Within a test, state does carry over: many tables
 * of cases run in order on one tree, and later rows and counts rely on what earlier rows wrote.
 * Reads and ordinary writes go through the extended layer, while writes made directly on the file
 * backend produce records that its checks would refuse. A few tests also call the underscore
 * helpers directly, to see their result apart from the operations that use them.
 */
#include "legacy/backend/extended_config_data_backend.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/util/aliases.hpp"

namespace kelm::legacy::backend {
namespace extended_config_data_tests {

namespace fs = std::filesystem;
using kelm::testing::error_of;
using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

// One id in several roles: the file backend's own depot, the configuration server host and the
// default value of the depot assignment. These must agree, because a client without a stored
// assignment is expected to end up on this host.
constexpr std::string_view kServer = "cs.test.local";

// A file tree made through the extended backend: the configuration server and a second depot
// (both master depots), a depot that is no master, three clients, the depot-assignment config with
// the configuration server as default, and two products that depot1 holds (cs holds "a" only).
class ExtendedConfigDataTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so both backends already exist here. The etc directory is
  // made first because the host key file is configured to lie there, outside the tree directory
  // that serves as base.
  ExtendedConfigDataTest() {
    fs::create_directories(dir_.path() / "etc");
    file_.backend_createBase();
    call("host_createKelmConfigserver", {}, Map{{"id", std::string(kServer)},
                                                {"depotRemoteUrl", "smb://cs/kelm_depot"},
                                                {"isMasterDepot", true}});
    call("host_createKelmDepotserver", {}, Map{{"id", "depot1.test.local"}, {"isMasterDepot", true}});
    call("host_createKelmDepotserver", {}, Map{{"id", "slave.test.local"}, {"isMasterDepot", false}});
    // With the three servers above this makes six hosts, the number from which the later counts of
    // hosts and of generated states are worked out.
    for (const char* id : {"client1.test.local", "client2.test.local", "client3.test.local"}) {
      call("host_createKelmClient", {}, Map{{"id", id}});
    }
    // The default value is what places client2 and client3 on the configuration server. Changing
    // it would move both clients in the tests on product states and on the client-to-depot
    // mapping.
    call("config_createUnicode", {},
         Map{{"id", "clientconfig.depot.id"}, {"defaultValues", List{std::string(kServer)}}, {"editable", true}});
    call("config_createBool", {}, Map{{"id", "opt"}, {"defaultValues", List{true}}});
    // Both products go to depot1 in one version each, a 1.0-1 and b 2.0-1. Together with the
    // record for cs below, there are three product-on-depot records.
    for (const auto& [id, version] : {std::pair{"a", "1.0"}, std::pair{"b", "2.0"}}) {
      call("product_createLocalboot", {}, Map{{"id", id}, {"productVersion", version}, {"packageVersion", "1"}});
      call("productOnDepot_create", {},
           Map{{"productId", id}, {"productType", "LocalbootProduct"}, {"productVersion", version},
               {"packageVersion", "1"}, {"depotId", "depot1.test.local"}});
    }
    call("productOnDepot_create", {},
         Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"productVersion", "1.0"},
             {"packageVersion", "1"}, {"depotId", std::string(kServer)}});
    // The only stored config state of the fixture. Tests count on exactly one, so another
    // assignment added here would change their numbers as well as the depot of the client
    // concerned.
    assign("client1.test.local", "depot1.test.local");
  }

  fs::path tree() const { return dir_.path() / "tree"; }
  // Called while file_ is being initialised, so it may use only dir_, which is declared earlier.
  // The owner and group are those of the running process, so the names exist on whatever machine
  // runs the test.
  Map file_options() const {
    return Map{{"baseDir", tree().string()},
               {"hostKeyFile", (dir_.path() / "etc/pckeys").string()},
               {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
               {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
               {"depotId", std::string(kServer)}};
  }

  // The single way into the extended backend by operation name; value_of, get and assign build on
  // it. Positional arguments carry whole objects or lists of objects, keywords carry attributes
  // and filters.
  objects::ObjectValue call(const std::string& name, List positional = {}, Map keywords = {}) {
    return ext_.call(name, std::move(positional), std::move(keywords));
  }
  Value value_of(const std::string& name, List positional = {}, Map keywords = {}) {
    return objects::to_value(call(name, std::move(positional), std::move(keywords)));
  }
  // The filter entries become keyword arguments of the operation, so their keys are attribute
  // names. With an empty filter it returns all objects of the kind, including generated defaults
  // when the matching option is on.
  ObjectList get(const std::string& prefix, Map filter = {}) {
    return objects_of(call(prefix + "_getObjects", {}, std::move(filter)));
  }
  // Changes one option and leaves the others as they are; the product state test relies on this
  // when it switches on a second option and still expects generated states.
  void set_option(const std::string& name, bool on) { ext_.backend_setOptions(Value(Map{{name, on}})); }
  // Writes through the extended backend. Tests that need an assignment to a host that is no depot
  // insert it through file_ instead.
  void assign(const std::string& client, const std::string& depot) {
    call("configState_create", {},
         Map{{"configId", "clientconfig.depot.id"}, {"objectId", client}, {"values", List{depot}}});
  }

  // Marks generated objects in the text itself, so one comparison of string lists checks both
  // which objects came back and whether each was stored or generated.
  static std::vector<std::string> idents(const ObjectList& objects) {
    std::vector<std::string> out;
    for (const ObjectPtr& object : objects) {
      out.push_back(object->getIdent() + (object->isGeneratedDefault() ? " (default)" : ""));
    }
    return out;
  }

  // The order of these three members matters: file_ takes its paths from dir_, and ext_ wraps
  // file_. Destruction runs in reverse, so the directory outlives both backends.
  kelm::testing::TempDir dir_;
  FileBackend file_{file_options(), [] { return std::string(kServer); }};
  // Works on the same file_ object the tests can reach directly, so a record inserted through
  // file_ is seen by the next read through ext_.
  ExtendedConfigDataBackend ext_{file_};
};

// The return type decides the shape of each ident: joined by semicolons for "unicode", a nested
// list for "list" and "tuple", a map for "dict" and "hash". An unknown type such as "other"
// answers like "unicode", and a filter that matches nothing gives an empty list, not an error.
TEST_F(ExtendedConfigDataTest, IdentsInEveryReturnType) {
  const struct {
    const char* prefix;
    const char* return_type;
    Map filter;
    // The inner Value in the list cases keeps the ident one level down, so the expected result is
    // a list holding a list, not a flat list of parts.
    Value expected;
  } cases[] = {
      {"host", "unicode", Map{{"id", "client1.test.local"}}, List{"client1.test.local"}},
      {"host", "list", Map{{"id", "client1.test.local"}}, List{Value(List{"client1.test.local"})}},
      {"host", "tuple", Map{{"id", "client1.test.local"}}, List{Value(List{"client1.test.local"})}},
      {"host", "dict", Map{{"id", "client1.test.local"}}, List{Map{{"id", "client1.test.local"}}}},
      {"host", "hash", Map{{"id", "client1.test.local"}}, List{Map{{"id", "client1.test.local"}}}},
      {"host", "other", Map{{"id", "client1.test.local"}}, List{"client1.test.local"}},
      {"configState", "unicode", Map{}, List{"clientconfig.depot.id;client1.test.local"}},
      {"configState", "dict", Map{},
       List{Map{{"configId", "clientconfig.depot.id"}, {"objectId", "client1.test.local"}}}},
      {"productOnDepot", "unicode", Map{{"depotId", "depot1.test.local"}},
       List{"a;LocalbootProduct;1.0;1;depot1.test.local", "b;LocalbootProduct;2.0;1;depot1.test.local"}},
      {"product", "list", Map{{"id", "b"}}, List{Value(List{"b", "2.0", "1"})}},
      {"host", "unicode", Map{{"type", "KelmClient"}, {"id", "nobody.test.local"}}, List{}},
  };
  for (const auto& c : cases) {
    Map keywords = c.filter;
    // The return type travels among the same keywords as the filter, so it is added to a copy and
    // the case's own filter stays unchanged for the table.
    keywords.insert_or_assign("returnType", c.return_type);
    EXPECT_EQ(types::repr(value_of(std::string(c.prefix) + "_getIdents", {}, keywords)), types::repr(c.expected))
        << c.prefix << " " << c.return_type;
  }
}

// With every behaviour option off the reads are exactly those of the wrapped backend.
TEST_F(ExtendedConfigDataTest, OptionsOffAnswerAsTheWrappedBackend) {
  for (const char* prefix : {"host", "config", "configState", "product", "productOnDepot", "productOnClient",
                             "productPropertyState", "group", "objectToGroup"}) {
    const std::string name = std::string(prefix) + "_getObjects";
    // Both sides are turned into plain values first, so the comparison is about contents, not
    // about the identity of the returned objects.
    EXPECT_EQ(objects::to_value(call(name)), objects::to_value(file_.call(name))) << prefix;
  }
  // No option has been set in this test, so this reads the initial value and confirms that the
  // comparison above ran with the defaults switched off.
  EXPECT_EQ(value_of("backend_getOptions").as_map().at("addConfigStateDefaults"), Value(false));
  EXPECT_EQ(ext_.text(), "<ExtendedConfigDataBackend(configDataBackend=<FileBackend()>)>");
}

// Create and update conveniences: insert or update by the exists test, read-back on request.
TEST_F(ExtendedConfigDataTest, CreateAndUpdateConveniences) {
  const struct {
    const char* operation;
    Map object;
    bool return_objects;
    std::vector<std::string> returned;
  } cases[] = {
      {"host_createObjects", Map{{"type", "KelmClient"}, {"id", "new1.test.local"}}, false, {}},
      {"host_createObjects", Map{{"type", "KelmClient"}, {"id", "new2.test.local"}}, true, {"new2.test.local"}},
      // Not stored: the update inserts.
      {"host_updateObjects", Map{{"type", "KelmClient"}, {"id", "new3.test.local"}, {"description", "x"}}, true,
       {"new3.test.local"}},
      // Stored: the update changes only what it names.
      {"host_updateObjects", Map{{"type", "KelmClient"}, {"id", "client2.test.local"}, {"notes", "n"}}, true,
       {"client2.test.local"}},
      {"config_updateObjects", Map{{"type", "BoolConfig"}, {"id", "opt"}, {"defaultValues", List{false}}}, true,
       {"opt"}},
      {"productPropertyState_createObjects",
       Map{{"productId", "a"}, {"propertyId", "p"}, {"objectId", "client2.test.local"}, {"values", List{"x"}}}, true,
       {"a;p;client2.test.local"}},
  };
  // Defines property "p" for product a, to which the property state in the last row refers. The
  // state's value "x" is one of its possible values.
  call("productProperty_createUnicode", {},
       Map{{"productId", "a"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", "p"},
           {"possibleValues", List{"x", "y"}}, {"defaultValues", List{"x"}}, {"editable", false}});
  for (const auto& c : cases) {
    // Set anew for each row, so rows do not inherit the choice of the one before. With the option
    // off the call returns nothing, although the host is still written: new1 is part of the count
    // at the end.
    set_option("returnObjectsOnUpdateAndCreate", c.return_objects);
    EXPECT_EQ(idents(objects_of(call(c.operation, {Value(c.object)}))), c.returned) << c.operation;
  }
  // Checks that there is exactly one record before the next line indexes it, and that updating a
  // stored host did not add a second one.
  ASSERT_EQ(get("host", Map{{"id", "client2.test.local"}}).size(), 1U);
  EXPECT_EQ(get("host", Map{{"id", "client2.test.local"}})[0]->get("notes"), Value("n"));
  EXPECT_EQ(get("config", Map{{"id", "opt"}})[0]->get("defaultValues"), Value(List{false}));
  // Three clients from the fixture plus new1, new2 and new3 make six. The update of client2 adds
  // none, and the servers are left out by the type filter.
  EXPECT_EQ(value_of("host_getIdents", {}, Map{{"type", "KelmClient"}}).as_list().size(), 6U);
}

TEST_F(ExtendedConfigDataTest, TypedCreatesAndDeletesByIdent) {
  // Without this option the create below would return no objects and there would be nothing to
  // inspect.
  set_option("returnObjectsOnUpdateAndCreate", true);
  const ObjectList created = objects_of(call("product_createNetboot", {},
                                             Map{{"id", "boot"}, {"productVersion", "3.0"}, {"packageVersion", "2"},
                                                 {"pxeConfigTemplate", "special"}}));
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0]->getType(), "NetbootProduct");
  EXPECT_EQ(created[0]->get("pxeConfigTemplate"), Value("special"));
  // A required parameter left out fails as the call's binding does.
  EXPECT_THROW(call("product_createNetboot", {}, Map{{"id", "boot"}}), exceptions::TypeError);

  // The rows run in order and each count builds on the deletes before it. A null argument matches
  // any value: the first row names no config and still removes the state of client1. Of three
  // product-on-depot records one goes, leaving two; of six hosts client3 goes first, leaving five,
  // and the last row leaves one.
  const struct {
    const char* operation;
    Map arguments;
    const char* prefix;
    std::size_t left;
  } cases[] = {
      {"configState_delete", Map{{"configId", Value()}, {"objectId", "client1.test.local"}}, "configState", 0},
      {"productOnDepot_delete", Map{{"productId", "b"}, {"depotId", "depot1.test.local"}}, "productOnDepot", 2},
      {"host_delete", Map{{"id", "client3.test.local"}}, "host", 5},
      // Every host but the file backend's own server, which it never deletes.
      {"host_delete", Map{{"id", Value()}}, "host", 1},
  };
  for (const auto& c : cases) {
    call(c.operation, {}, c.arguments);
    EXPECT_EQ(get(c.prefix).size(), c.left) << c.operation;
  }
  // A product-on-depot delete by ident leaves the product in place.
  EXPECT_EQ(value_of("product_getIdents", {}, Map{{"id", "b"}}).as_list().size(), 1U);
}

TEST_F(ExtendedConfigDataTest, GeneratedDefaultConfigStates) {
  // With the option still off only the stored assignment of client1 is returned, which is the
  // baseline for the generated states below.
  EXPECT_EQ(get("configState").size(), 1U);
  // From here on, reads fill in a state for each pair of host and config that has no stored one.
  // client2 has none stored, so it gets one for each of the two configs, with the config's default
  // values.
  set_option("addConfigStateDefaults", true);
  const ObjectList states = get("configState", Map{{"objectId", "client2.test.local"}});
  EXPECT_EQ(idents(states), (std::vector<std::string>{"clientconfig.depot.id;client2.test.local (default)",
                                                      "opt;client2.test.local (default)"}));
  EXPECT_EQ(states[0]->get("values"), Value(List{std::string(kServer)}));
  // A filter on the values does not remove generated states.
  EXPECT_EQ(get("configState", Map{{"objectId", "client2.test.local"}, {"values", List{"nothing"}}}).size(), 2U);
  // Stored states stay as stored; every host gets the rest.
  const ObjectList all = get("configState", Map{{"configId", "clientconfig.depot.id"}});
  // Six hosts and one config give six states: one stored for client1 and five generated. The
  // stored one comes first, which the next two checks rely on by reading index 0.
  EXPECT_EQ(all.size(), 6U);
  EXPECT_EQ(all[0]->get("values"), Value(List{"depot1.test.local"}));
  EXPECT_FALSE(all[0]->isGeneratedDefault());
  // The exists test counts generated states, so a state not stored takes the update path.
  {
    // Lives only inside this block, so the records examined are those of the update call and not
    // of the reads around it.
    kelm::testing::LogCapture log("kelm.general");
    call("configState_updateObjects",
         {Value(Map{{"configId", "opt"}, {"objectId", "client3.test.local"}, {"values", List{false}}})});
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("does not exist"), std::string::npos);
  }
  // Switched off so that the next read can return only a stored state. Had the update not been
  // written, the list would be empty and at(0) would throw; finding false instead of the default
  // true proves the write.
  set_option("addConfigStateDefaults", false);
  EXPECT_EQ(get("configState", Map{{"configId", "opt"}}).at(0)->get("values"), Value(List{false}));
}

TEST_F(ExtendedConfigDataTest, ConfigStatesMatchingTheirDefaults) {
  // Two default values are needed to tell a comparison of sets from one of sequences: the rows
  // below accept both x, y and y, x but neither a part of them nor a larger list.
  call("config_createUnicode", {},
       Map{{"id", "multi"}, {"possibleValues", List{"x", "y", "z"}}, {"defaultValues", List{"x", "y"}},
           {"multiValue", true}});
  // A config without default values never counts as matched, not even by a state whose value list
  // is empty. The same answer holds for a config that does not exist.
  call("config_createUnicode", {}, Map{{"id", "nodefault"}, {"defaultValues", List{}}});
  const struct {
    const char* config;
    List values;
    bool matches;
  } cases[] = {
      {"multi", List{"x", "y"}, true},  {"multi", List{"y", "x"}, true},   {"multi", List{"x"}, false},
      {"multi", List{"x", "y", "z"}, false}, {"nodefault", List{}, false}, {"opt", List{true}, true},
      {"missing", List{"x"}, false},
  };
  for (const auto& c : cases) {
    // The state is only built in memory, so the matching is checked without storing anything that
    // would disturb the inserts below.
    const objects::BaseObject state = objects::make_object(
        "ConfigState", Map{{"configId", c.config}, {"objectId", "client2.test.local"}, {"values", c.values}});
    EXPECT_EQ(ext_._configStateMatchesDefault(state), c.matches) << c.config << " " << types::repr(Value(c.values));
  }
  // With this option on, a state that equals its config's defaults does not remain stored. The
  // values are given as y, x against defaults x, y, so the order-free match is what decides here
  // too.
  set_option("deleteConfigStateIfDefault", true);
  call("configState_insertObject", {Value(Map{{"configId", "multi"}, {"objectId", "client2.test.local"},
                                              {"values", List{"y", "x"}}})});
  EXPECT_TRUE(get("configState", Map{{"configId", "multi"}}).empty());
  // Switched off to get a state equal to the defaults into storage at all; the update below needs
  // one to start from.
  set_option("deleteConfigStateIfDefault", false);
  call("configState_insertObject",
       {Value(Map{{"configId", "multi"}, {"objectId", "client2.test.local"}, {"values", List{"x", "y"}}})});
  ASSERT_EQ(get("configState", Map{{"configId", "multi"}}).size(), 1U);
  set_option("deleteConfigStateIfDefault", true);
  // Writes the values the stored state already has. It still disappears, so the rule applies to
  // updates as well as inserts and does not depend on the values changing. Generated defaults are
  // off, so the empty read means nothing is stored.
  call("configState_updateObject",
       {Value(Map{{"configId", "multi"}, {"objectId", "client2.test.local"}, {"values", List{"x", "y"}}})});
  EXPECT_TRUE(get("configState", Map{{"configId", "multi"}}).empty());
}

TEST_F(ExtendedConfigDataTest, DepotAssignmentsNameAMasterDepot) {
  // An empty error means the assignment is accepted. A list holding only an empty string is
  // treated like an empty list. A depot that is no master and a client that is no depot give the
  // same message, and a value that is no host id fails with an error that quotes it.
  const struct {
    List values;
    const char* error;
  } cases[] = {
      {List{"depot1.test.local"}, ""},
      {List{std::string(kServer)}, ""},
      {List{}, "No valid depot id given"},
      {List{""}, "No valid depot id given"},
      {List{"slave.test.local"}, "Depot 'slave.test.local' does not exist or is not a master depot"},
      {List{"client2.test.local"}, "Depot 'client2.test.local' does not exist or is not a master depot"},
      {List{"not a host id"}, "not a host id"},
  };
  for (const auto& c : cases) {
    const Value state(Map{{"configId", "clientconfig.depot.id"}, {"objectId", "client2.test.local"}, {"values", c.values}});
    const std::string error = error_of([&] { call("configState_insertObject", {state}); });
    if (std::string_view(c.error).empty()) {
      // This is the text error_of returns when the call raised no error of the class it looks for,
      // so equality here means the insert went through.
      EXPECT_EQ(error, "<no error of the expected class>") << types::repr(Value(c.values));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(ExtendedConfigDataTest, ClientsToDepots) {
  // An assignment to a host that is no depot (written past the depot check) is dropped silently.
  file_.call("configState_insertObject", {Value(Map{{"configId", "clientconfig.depot.id"},
                                                    {"objectId", "client3.test.local"},
                                                    {"values", List{"client2.test.local"}}})});
  // No defaults have been switched on by the test, yet client2 appears with cs although it has no
  // stored assignment: the operation uses the config's default values itself. client3 is missing
  // because its stored value names no depot.
  const Value mapping = value_of("configState_getClientToDepotserver");
  const Value expected(List{
      Map{{"depotId", "depot1.test.local"}, {"clientId", "client1.test.local"}, {"alternativeDepotIds", List{}}},
      Map{{"depotId", std::string(kServer)}, {"clientId", "client2.test.local"}, {"alternativeDepotIds", List{}}},
  });
  EXPECT_EQ(types::repr(mapping), types::repr(expected));
  // The option switched for the read is back as it was.
  EXPECT_EQ(value_of("backend_getOptions").as_map().at("addConfigStateDefaults"), Value(false));
  // The depot filter leaves the entry of client1 alone; the client filter below, naming an unknown
  // client, gives an empty list, not an error.
  EXPECT_EQ(value_of("configState_getClientToDepotserver", {}, Map{{"depotIds", List{"depot1.test.local"}}}),
            Value(List{expected.as_list()[0]}));
  EXPECT_EQ(value_of("configState_getClientToDepotserver", {}, Map{{"clientIds", List{"nobody.test.local"}}}),
            Value(List{}));

  // Alternatives: depots whose product texts agree, limited by productIds.
  const struct {
    List product_ids;
    List alternatives_of_depot1;
  } cases[] = {
      {List{}, List{}},               // depot1 holds a and b, cs only a
      {List{"a"}, List{std::string(kServer)}},
  };
  for (const auto& c : cases) {
    // Depots are compared by the products they hold. Over all products depot1 has a and b while cs
    // has only a, so there is no alternative; limited to a, both hold 1.0-1 and cs qualifies. The
    // slave depot is never expected, as it holds no products.
    const Value result = value_of("configState_getClientToDepotserver", {},
                                  Map{{"masterOnly", false}, {"productIds", c.product_ids}});
    EXPECT_EQ(result.as_list()[0].as_map().at("alternativeDepotIds"), Value(c.alternatives_of_depot1))
        << types::repr(Value(c.product_ids));
  }
  // Another package version is no alternative.
  call("product_createLocalboot", {}, Map{{"id", "a"}, {"productVersion", "1.0"}, {"packageVersion", "2"}});
  // Moves the record of cs from a 1.0-1 to a 1.0-2, since a depot keeps one version of a product.
  // depot1 still has 1.0-1, so the pair that matched in the second row no longer does.
  call("productOnDepot_create", {},
       Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"productVersion", "1.0"},
           {"packageVersion", "2"}, {"depotId", std::string(kServer)}});
  EXPECT_EQ(value_of("configState_getClientToDepotserver", {},
                     Map{{"masterOnly", false}, {"productIds", List{"a"}}})
                .as_list()[0]
                .as_map()
                .at("alternativeDepotIds"),
            Value(List{}));
}

TEST_F(ExtendedConfigDataTest, OneVersionPerProductAndDepot) {
  call("product_createLocalboot", {}, Map{{"id", "a"}, {"productVersion", "1.1"}, {"packageVersion", "1"}});
  // Created after the product, so it captures the messages of the product-on-depot call that
  // follows and the reads after it.
  kelm::testing::LogCapture log("kelm.general");
  // depot1 already holds a in version 1.0-1. Creating 1.1-1 there must replace that record: one
  // remains, with the new version and with the locked flag given here.
  call("productOnDepot_create", {},
       Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"productVersion", "1.1"},
           {"packageVersion", "1"}, {"depotId", "depot1.test.local"}, {"locked", true}});
  bool logged = false;
  // Other messages may be logged as well, so one match anywhere is enough. All three parts must be
  // in the same message, which shows that it describes the old record and not the new one.
  for (const auto& record : log.records()) {
    // The stored record, in its old version.
    logged = logged || (record.message.starts_with("Updating productOnDepot <ProductOnDepot(") &&
                        record.message.find("'1.0'") != std::string::npos &&
                        record.message.ends_with(" instead of creating a new one"));
  }
  EXPECT_TRUE(logged);
  const ObjectList records = get("productOnDepot", Map{{"productId", "a"}, {"depotId", "depot1.test.local"}});
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]->get("productVersion"), Value("1.1"));
  EXPECT_EQ(records[0]->get("locked"), Value(true));
}

TEST_F(ExtendedConfigDataTest, DeletingTheLastDepotRecordDeletesTheProductVersion) {
  // The rows run in order. Deleting a on depot1 leaves the product because cs still holds it;
  // deleting it on cs then removes the last record and the product with it. b is held by depot1
  // alone, so a single delete is enough.
  const struct {
    const char* product;
    const char* version;
    std::vector<std::string> depots;
    bool product_left;
  } cases[] = {
      {"a", "1.0", {"depot1.test.local"}, true},  // cs still holds it
      {"a", "1.0", {std::string(kServer)}, false},
      {"b", "2.0", {"depot1.test.local"}, false},
  };
  for (const auto& c : cases) {
    List records;
    for (const std::string& depot : c.depots) {
      records.emplace_back(Map{{"productId", c.product}, {"productType", "LocalbootProduct"},
                               {"productVersion", c.version}, {"packageVersion", "1"}, {"depotId", depot}});
    }
    // Passes the records as one list argument. This operation also removes the product, unlike the
    // delete by ident, which leaves the product in place.
    call("productOnDepot_deleteObjects", {Value(records)});
    EXPECT_EQ(get("product", Map{{"id", c.product}}).size(), c.product_left ? 1U : 0U) << c.product;
  }
}

TEST_F(ExtendedConfigDataTest, ProductStateWriteRule) {
  // client2 has no stored depot assignment: its depot is the default, cs, which holds only "a".
  const struct {
    // The rows run in order on one tree: the second updates the state stored by the first, and the
    // third inserts over it. An update keeps "installed" and version 2.0-1, while an insert
    // without a status falls back to "not_installed" and loses the versions. Versions given with
    // "installed" are stored as given, 7-8, although cs holds 1.0-1.
    const char* name;
    const char* operation;
    Map state;
    // installationStatus, actionRequest, productVersion, packageVersion after the write, or the error.
    std::vector<std::string> stored;
    // Used only by rows whose stored list is empty; that emptiness is what marks a row as an
    // expected failure.
    const char* error;
  } cases[] = {
      {"installed takes the depot's versions", "productOnClient_insertObject",
       Map{{"productId", "b"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
           {"installationStatus", "installed"}, {"actionRequest", "setup"}},
       {"installed", "setup", "2.0", "1"}, ""},
      {"an update keeps what it does not name", "productOnClient_updateObject",
       Map{{"productId", "b"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
           {"actionRequest", "none"}},
       {"installed", "none", "2.0", "1"}, ""},
      {"an insert keeps nothing it leaves null", "productOnClient_insertObject",
       Map{{"productId", "b"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
           {"actionRequest", "setup"}},
       {"not_installed", "setup", "None", "None"}, ""},
      {"not installed drops the versions", "productOnClient_insertObject",
       Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
           {"installationStatus", "not_installed"}, {"productVersion", "9"}, {"packageVersion", "9"},
           {"modificationTime", "2000-01-01 00:00:00"}},
       {"not_installed", "none", "None", "None"}, ""},
      {"given versions stay", "productOnClient_insertObject",
       Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"clientId", "client2.test.local"},
           {"installationStatus", "installed"}, {"productVersion", "7"}, {"packageVersion", "8"}},
       {"installed", "none", "7", "8"}, ""},
      {"the depot lacks the product", "productOnClient_insertObject",
       Map{{"productId", "b"}, {"productType", "LocalbootProduct"}, {"clientId", "client2.test.local"},
           {"installationStatus", "installed"}},
       {}, "Cannot set productInstallationStatus 'installed' for product 'b' on client 'client2.test.local': "
           "product/package version not set and product not found on depot 'cs.test.local'"},
  };
  // The first ten characters are the date. The exact time of a write cannot be predicted, but the
  // date is enough to show that the caller's 2000-01-01 was not kept.
  const std::string today = util::timestamp().substr(0, 10);
  for (const auto& c : cases) {
    const std::string error = error_of([&] { call(c.operation, {Value(c.state)}); });
    if (c.stored.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      continue;
    }
    // Product and client together name one state, so a repeated insert must replace the earlier
    // one and leave exactly one record.
    const ObjectList stored = get("productOnClient", Map{{"productId", c.state.at("productId")},
                                                         {"clientId", c.state.at("clientId")}});
    ASSERT_EQ(stored.size(), 1U) << c.name;
    std::vector<std::string> values;
    for (const char* key : {"installationStatus", "actionRequest", "productVersion", "packageVersion"}) {
      // Null values become the text "None", which is how the table writes versions that are not
      // set.
      values.push_back(types::to_text(stored[0]->get(key)));
    }
    EXPECT_EQ(values, c.stored) << c.name;
    // The time of the write, also when the caller gave one.
    EXPECT_EQ(types::to_text(stored[0]->get("modificationTime")).substr(0, 10), today) << c.name;
  }
  // Without any depot for the client.
  file_.call("configState_insertObject", {Value(Map{{"configId", "clientconfig.depot.id"},
                                                    {"objectId", "client3.test.local"},
                                                    {"values", List{"client2.test.local"}}})});
  // client3 now points to a host that is no depot, so no depot can be found for it at all. This
  // gives a different message from the row above where the depot is known but lacks the product.
  EXPECT_NE(error_of([&] {
              call("productOnClient_insertObject",
                   {Value(Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"clientId", "client3.test.local"},
                              {"installationStatus", "installed"}})});
            }).find("product/package version not set and depot for client not found"),
            std::string::npos);
}

TEST_F(ExtendedConfigDataTest, GeneratedDefaultProductStates) {
  // The one stored state. Products come from each client's depot, so client1 on depot1 lacks only
  // b, while client2 and client3 on cs each lack a.
  call("productOnClient_create", {},
       Map{{"productId", "a"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
           {"installationStatus", "installed"}});
  set_option("addProductOnClientDefaults", true);
  // The filter applies to generated states too, unlike the values filter for config states. The
  // generated b has status "not_installed" and request "none", so asking for "installed" leaves it
  // out and asking for "not_installed" returns it alone.
  const struct {
    Map filter;
    std::vector<std::string> states;
  } cases[] = {
      {Map{{"clientId", "client1.test.local"}},
       {"a;LocalbootProduct;client1.test.local", "b;LocalbootProduct;client1.test.local (default)"}},
      {Map{{"clientId", "client1.test.local"}, {"installationStatus", "installed"}},
       {"a;LocalbootProduct;client1.test.local"}},
      {Map{{"clientId", "client1.test.local"}, {"installationStatus", "not_installed"}},
       {"b;LocalbootProduct;client1.test.local (default)"}},
      {Map{{"clientId", "client1.test.local"}, {"actionRequest", List{"none", "setup"}}},
       {"a;LocalbootProduct;client1.test.local", "b;LocalbootProduct;client1.test.local (default)"}},
      {Map{{"productId", "a"}},
       {"a;LocalbootProduct;client1.test.local", "a;LocalbootProduct;client2.test.local (default)",
        "a;LocalbootProduct;client3.test.local (default)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> states = idents(get("productOnClient", c.filter));
    // Sorted so that the test does not depend on whether stored or generated states are returned
    // first.
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, c.states) << types::repr(Value(c.filter));
  }
  // The sequence hook and the dependency hook hand their input back.
  set_option("processProductOnClientSequence", true);
  EXPECT_EQ(get("productOnClient", Map{{"clientId", "client1.test.local"}}).size(), 2U);
  // Names a product and a client the tree does not contain, so an unchanged result shows that
  // neither hook filters its input against stored objects.
  const Value input(List{Map{{"productId", "x"}, {"productType", "LocalbootProduct"}, {"clientId", "c.test.local"}}});
  for (const char* hook : {"productOnClient_generateSequence", "productOnClient_addDependencies"}) {
    EXPECT_EQ(types::repr(value_of(hook, {input})), types::repr(input)) << hook;
  }
}

TEST_F(ExtendedConfigDataTest, PropertyStatesDefaultsAndAdjusting) {
  // Makes the first possible value the default, here "a" for both properties, so the list handed
  // in must not be empty.
  const auto property = [&](const char* operation, const char* id, List possible) {
    call(operation, {},
         Map{{"productId", "a"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", id},
             {"possibleValues", possible}, {"defaultValues", List{possible.at(0)}}, {"editable", false}});
  };
  property("productProperty_createUnicode", "text", List{"a", "b"});
  property("productProperty_create", "plain", List{"a", "b"});
  call("productProperty_createBool", {},
       Map{{"productId", "a"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", "flag"}});
  const auto state = [&](const char* id, const char* object, List values) {
    call("productPropertyState_create", {},
         Map{{"productId", "a"}, {"propertyId", id}, {"objectId", object}, {"values", values}});
  };
  // Differs from the property's own default "a" on purpose: a generated state for client1 can then
  // be traced to the depot's value and not to the property.
  state("text", "depot1.test.local", List{"b"});
  // The upper-case "A" is not literally among the possible values a and b. It sets up the
  // adjusting below, where the kind of property decides whether it is corrected or dropped.
  state("text", "client1.test.local", List{"A"});
  state("plain", "client1.test.local", List{"A"});
  state("flag", "client1.test.local", List{"true"});

  // The two results are the stored states of depot1 and client1. client2 and client3 are on cs,
  // which has no state for this property from which a default could be taken.
  set_option("addProductPropertyStateDefaults", true);
  // client2 (on cs) gets nothing; client1 keeps its own state.
  EXPECT_EQ(get("productPropertyState", Map{{"propertyId", "text"}}).size(), 2U);
  set_option("addProductPropertyStateDefaults", false);
  call("productPropertyState_delete", {}, Map{{"productId", "a"}, {"propertyId", "text"}, {"objectId", "client1.test.local"}});
  set_option("addProductPropertyStateDefaults", true);
  // With its own state deleted, client1 receives a generated state with the value "b" from depot1,
  // not the default "a" of the property.
  const ObjectList text = get("productPropertyState", Map{{"propertyId", "text"}, {"objectId", "client1.test.local"}});
  ASSERT_EQ(text.size(), 1U);
  EXPECT_EQ(text[0]->get("values"), Value(List{"b"}));
  // Generated states would hide a deletion in the checks below, because client1 would get a
  // filled-in state again. The option goes off and the stored "A" is put back for the first row.
  set_option("addProductPropertyStateDefaults", false);
  state("text", "client1.test.local", List{"A"});

  // The property as the caller hands it in (the file backend stores a plain property as a boolean
  // one, so the plain property is built here).
  const struct {
    // Each property starts from the client1 state stored above. The unicode property turns "A"
    // into the possible value "a", ignoring case; the plain one finds no exact match and the state
    // is deleted; the boolean one turns the text "true" into the value true.
    const char* property;
    const char* kind;
    List possible;
    // The stored values after adjusting; none: deleted.
    std::optional<Value> values;
  } cases[] = {
      {"text", "UnicodeProductProperty", List{"a", "b"}, Value(List{"a"})},
      {"plain", "ProductProperty", List{"a", "b"}, std::nullopt},
      {"flag", "BoolProductProperty", List{}, Value(List{true})},  // possible values: false, true
  };
  for (const auto& c : cases) {
    Map arguments{{"productId", "a"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", c.property}};
    // The boolean row leaves possible values and the editable flag out, so the property object is
    // built with those of its own kind.
    if (!c.possible.empty()) {
      arguments.insert_or_assign("possibleValues", c.possible);
      arguments.insert_or_assign("editable", false);
    }
    const objects::BaseObject property_object = objects::make_object(c.kind, arguments);
    ext_._adjustProductPropertyStates(property_object);
    const ObjectList states = get("productPropertyState",
                                  Map{{"propertyId", c.property}, {"objectId", "client1.test.local"}});
    if (c.values) {
      ASSERT_EQ(states.size(), 1U) << c.property;
      EXPECT_EQ(types::repr(states[0]->get("values")), types::repr(*c.values)) << c.property;
    } else {
      EXPECT_TRUE(states.empty()) << c.property;
    }
  }
}

TEST_F(ExtendedConfigDataTest, ProcessingProductStatesPerDepot) {
  // Belongs to a 1.0-1, which both depots hold, and requires b, which only depot1 holds.
  call("productDependency_create", {},
       Map{{"productId", "a"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"productAction", "setup"},
           {"requiredProductId", "b"}, {"requiredInstallationStatus", "installed"}});
  // Two states of the same product whose clients sit on different depots: client1 by its stored
  // assignment, client2 by the default. The states are built in memory and never stored.
  const ObjectList states = objects_of(Value(List{
      Map{{"type", "ProductOnClient"}, {"productId", "a"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"}},
      Map{{"type", "ProductOnClient"}, {"productId", "a"}, {"productType", "LocalbootProduct"}, {"clientId", "client2.test.local"}},
  }));
  std::vector<std::string> seen;
  // The callback notes the client and how many products and dependencies it was handed, then
  // returns its states unchanged. For client2 the dependency is passed along even though the
  // required b is not on its depot, giving one product and one dependency.
  const ObjectList result = ext_._productOnClient_processWithFunction(
      states, [&](const ObjectList& client_states, const ObjectList& products, const ObjectList& dependencies) {
        seen.push_back(fmt::format("{} products {} dependencies {}", types::to_text(client_states[0]->get("clientId")),
                                   products.size(), dependencies.size()));
        return client_states;
      });
  // depot1 holds a and b with the dependency; cs holds a only.
  EXPECT_EQ(seen, (std::vector<std::string>{"client1.test.local products 2 dependencies 1",
                                            "client2.test.local products 1 dependencies 1"}));
  // The states returned by the separate calls are gathered into one list, so both come back.
  EXPECT_EQ(result.size(), 2U);
}

}  // namespace extended_config_data_tests
}  // namespace kelm::legacy::backend
