/*
 * Runs the config methods through a test backend on a real database and checks both sides of each
 * write: the raw CONFIG_VALUE rows and what config_getObjects folds them into. The fixture
 * registers the host, config and config state methods and gives the registry a thread pool as
 * executor. Message-bus traffic is captured by a registered handler that records its arguments as
 * JSON. The connected-clients source is global, so the fixture resets it after each test.
 */
#include "server/backend/objects/configs/configs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/hosts/hosts.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

class ConfigMethodsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before a backend is built without a database.
    if (IsSkipped()) return;
    testing::TestBackend& backend =
        make_backend({&register_host_methods, &register_config_methods, &register_config_state_methods});
    backend.registry().set_executor(pool_.get_executor());
  }
  void TearDown() override {
    // The source outlives the fixture. Left installed, the lambda of one test would feed client
    // ids to the next.
    set_connected_clients_source(nullptr);
    FamilyDatabase::TearDown();
  }

  // "<configId> <value> <isDefault>" per value row, in row order.
  std::vector<std::string> value_rows() {
    // Reads the table directly, past the config methods, so a mistake in folding the rows cannot
    // hide a mistake in writing them.
    std::vector<std::string> out;
    auto scope = mysql().session();
    for (const auto& row : scope->query("SELECT `configId`, `value`, `isDefault` FROM `CONFIG_VALUE` "
                                        "ORDER BY `config_value_id`")) {
      out.push_back(fmt::format("{} {} {}", kelm::types::to_text(*row.find("configId")),
                                kelm::types::to_text(*row.find("value")), kelm::types::to_text(*row.find("isDefault"))));
    }
    scope.close();
    return out;
  }
  // Each config as "<id>|<description>|<possible>|<default>" (lists as JSON).
  std::vector<std::string> configs(Map filter = {}, Value attributes = Value()) {
    // Null attributes are passed on unless a test gives a list. Null fields are printed as empty
    // text, so a config without a description shows as "c||...".
    std::vector<std::string> out;
    const Value result = backend().call("config_getObjects", {attributes}, std::move(filter));
    for (const Value& config : result.as_list()) {
      const Map& map = config.as_map();
      out.push_back(fmt::format("{}|{}|{}|{}", kelm::types::to_text(*map.find("id")),
                                kelm::types::to_text(*map.find("description")),
                                kelm::types::json_encode(*map.find("possibleValues")),
                                kelm::types::json_encode(*map.find("defaultValues"))));
    }
    return out;
  }

  // As a member of the derived class the pool is destroyed, and its threads joined, before the
  // base class part of the fixture goes away.
  boost::asio::thread_pool pool_{2};
};

// Sets both value lists explicitly, so the expected rows follow from the arguments: possible a, b,
// c with default b gives the flags 0, 1, 0.
Map unicode_config(std::string id, List possible, List defaults, std::string description = "d") {
  return {{"type", "UnicodeConfig"}, {"id", std::move(id)}, {"description", std::move(description)},
          {"possibleValues", std::move(possible)}, {"defaultValues", std::move(defaults)}};
}

TEST_F(ConfigMethodsTest, ValueRowsFollowEveryWrite) {
  backend().call("config_insertObject", {unicode_config("c1", {"a", "b", "c"}, {"b"})});
  EXPECT_THAT(value_rows(), ElementsAre("c1 a 0", "c1 b 1", "c1 c 0"));
  EXPECT_THAT(configs(), ElementsAre(R"(c1|d|["a","b","c"]|["b"])"));
  EXPECT_THAT(backend().events, ElementsAre(R"(config_created {"id":"c1"})"));

  // Updates without values keep the value rows.
  backend().call("config_updateObject", {Map{{"type", "UnicodeConfig"}, {"id", "c1"}, {"description", "new"}}});
  // Repeats the check for the list variant, which creates missing configs and so could treat
  // absent values differently from config_updateObject.
  backend().call("config_updateObjects", {Value(List{Map{{"type", "UnicodeConfig"}, {"id", "c1"}, {"description", "newer"}}})});
  EXPECT_THAT(configs(), ElementsAre(R"(c1|newer|["a","b","c"]|["b"])"));

  // New possible values replace all rows.
  backend().call("config_updateObject", {unicode_config("c1", {"x", "y"}, {"y"}, "newer")});
  // The old rows a, b and c are gone rather than merged with the new ones, and the default flag
  // moved to y.
  EXPECT_THAT(value_rows(), ElementsAre("c1 x 0", "c1 y 1"));

  // An update of a missing config writes nothing; updateObjects creates it without values.
  backend().call("config_updateObject", {unicode_config("missing", {"x"}, {"x"})});
  backend().call("config_updateObjects", {Value(List{Map{{"type", "UnicodeConfig"}, {"id", "c2"}, {"description", "n"}}})});
  EXPECT_THAT(configs(), ElementsAre(R"(c1|newer|["x","y"]|["y"])", R"(c2|n|[]|[])"));
  EXPECT_THAT(value_rows(), ElementsAre("c1 x 0", "c1 y 1"));

  // Flags of a bool config are stored as rows and read back as flags.
  backend().call("config_createBool", {"b1", "flag", List{true}});
  // Only the default was passed. The possible values false and true come from the type, and both
  // lists return as booleans rather than as the stored text.
  EXPECT_THAT(configs(Map{{"id", "b1"}}), ElementsAre(R"(b1|flag|[false,true]|[true])"));
}

TEST_F(ConfigMethodsTest, ReadsFoldValueRowsAndFilterOnThem) {
  backend().call("config_createObjects",
                 {Value(List{unicode_config("user.role.{admin}.read", {"r1", "r2"}, {"r1"}),
                       Map{{"type", "UnicodeConfig"}, {"id", "user.role.{admin}.empty"}},
                       unicode_config("other", {"o"}, {"o"})})});
  // An explicitly empty list leaves this config without value rows, which the cases below need to
  // tell filters on `id` from filters on `configId`.
  backend().call("config_updateObject", {Map{{"type", "UnicodeConfig"}, {"id", "user.role.{admin}.empty"},
                                             {"possibleValues", List{}}}});
  // Filters on value-row columns act before folding. With value "r2" the r1 row drops out, and
  // since r1 was the default, the config returns possible ["r2"] and no defaults.
  const struct {
    std::string label;
    Map filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"id finds configs without values", {{"id", "user.role.*"}},
       {R"(user.role.{admin}.empty||[]|[])", R"(user.role.{admin}.read|d|["r1","r2"]|["r1"])"}},
      {"value-row id needs a value row", {{"configId", "user.role.*"}},
       {R"(user.role.{admin}.read|d|["r1","r2"]|["r1"])"}},
      {"value filter keeps the matching rows", {{"value", "r2"}}, {R"(user.role.{admin}.read|d|["r2"]|[])"}},
      {"isDefault filter", {{"isDefault", true}}, {R"(other|d|["o"]|["o"])", R"(user.role.{admin}.read|d|["r1"]|["r1"])"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got = configs(c.filter);
    // Row order is not under test here, so results are sorted. The expected lists must therefore
    // be written in sorted order, with "other" before "user.role...".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.label;
  }
  // The value lists come with any attribute list.
  EXPECT_THAT(configs(Map{{"id", "other"}}, List{"id"}), ElementsAre(R"(other||["o"]|["o"])"));
  // One ident per config, however many value rows it has.
  EXPECT_EQ(kelm::types::json_encode(backend().call("config_getIdents", {"str"}, {{"id", "user.role.*"}})),
            R"(["user.role.{admin}.empty","user.role.{admin}.read"])");
}

TEST_F(ConfigMethodsTest, BoolConfigWithTwoDefaultsFailsTheWholeWrite) {
  // The valid config comes first on purpose: if objects were written one by one without being
  // undone, c1 would remain after the second one fails.
  const List configs_list{unicode_config("c1", {"a"}, {"a"}),
                          Map{{"type", "BoolConfig"}, {"id", "b"}, {"defaultValues", List{true, false}}}};
  EXPECT_THROW(backend().call("config_createObjects", {Value(configs_list)}), kelm::exceptions::ValueError);
  EXPECT_THAT(value_rows(), IsEmpty());
  EXPECT_THAT(configs(), IsEmpty());
}

TEST_F(ConfigMethodsTest, DeleteRemovesValueRowsAndOrphanStates) {
  // Only c1.test.local gets a HOST row, which makes the state of gone.test.local below an orphan
  // from the start.
  execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c1.test.local', 'KelmClient')");
  backend().call("config_createObjects", {Value(List{unicode_config("a", {"1"}, {"1"}), unicode_config("b", {"2"}, {"2"})})});
  // Three states for three outcomes: a's loses its config through the delete, b's on c1.test.local
  // stays, and b's on gone.test.local goes because its host does not exist.
  execute("INSERT INTO `CONFIG_STATE` VALUES ('a', 'c1.test.local', '[\"1\"]'), ('b', 'c1.test.local', '[\"2\"]'), "
          "('b', 'gone.test.local', '[\"2\"]')");
  // Drops the events of the creation above, so the final check sees just those of the delete.
  backend().events.clear();
  backend().call("config_delete", {"a"});
  EXPECT_THAT(value_rows(), ElementsAre("b 2 1"));
  EXPECT_THAT(rows("SELECT `configId`, `objectId` FROM `CONFIG_STATE`"),
              ElementsAre(R"({"configId":"b","objectId":"c1.test.local"})"));
  EXPECT_THAT(backend().events, ElementsAre(R"(config_deleted {"id":"a"})"));
}

// Records the calls of the message-bus stand-in.
struct RecordedRpc {
  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST_F(ConfigMethodsTest, MessageOfTheDayStoresConfigsAndNotifiesConnectedClients) {
  // Shared with the handler, which the registry keeps and a background task may call, so the
  // record lives as long as either side needs it.
  auto recorded = std::make_shared<RecordedRpc>();
  // Parameter order matches the positional arguments the update passes. Registering the method
  // also matters for control flow, because the notification is skipped when the registry does not
  // contain it.
  backend().registry().add({.name = "_messagebus_rpc",
                            .params = {{"client_ids"}, {"method"}, {"params"}, {"timeout"}, {"messagebus_only"}},
                            .check_acl = false,
                            .handler = [recorded](BoundArgs& args) -> ObjectValue {
                              std::lock_guard lock(recorded->mutex);
                              recorded->calls.push_back(kelm::types::json_encode(Value(List(args.params.begin(), args.params.end()))));
                              return Value(Map{});
                            }});
  set_connected_clients_source([] { return std::vector<std::string>{"c1.test.local"}; });

  // Nothing given: nothing written, nobody told.
  backend().call("config_updateMessageOfTheDay");
  EXPECT_THAT(configs(), IsEmpty());

  // A validity that is no integer fails before anything is written.
  EXPECT_THROW(backend().call("config_updateMessageOfTheDay", {"m", "soon"}), kelm::exceptions::ValueError);
  EXPECT_THAT(configs(), IsEmpty());

  // The first argument is null and so skipped; the second is an integer given as text, which is
  // accepted. Just the device timestamp config is created.
  backend().call("config_updateMessageOfTheDay", {Value(), "1700000000"});
  // Passed by name, leaving the other three null. The device timestamp from the previous call must
  // survive this one.
  backend().call("config_updateMessageOfTheDay", {}, {{"user_message", "hello"}});
  EXPECT_THAT(configs(), ElementsAre(R"(message_of_the_day.device.message_valid_until|Timestamp until the device message of the day is valid|["1700000000"]|["1700000000"])",
                                     R"(message_of_the_day.user.message|Message of the day to show on device when a user is logged in|["hello"]|["hello"])"));
  // Each list holds device text, device timestamp, user text and user timestamp. Configs never
  // stored appear as "" or 0, and the second call still carries 1700000000 because the values are
  // read back from the database.
  EXPECT_THAT(recorded->calls,
              ElementsAre(R"([["c1.test.local"],"messageOfTheDayUpdated",["",1700000000,"",0],5,true])",
                          R"([["c1.test.local"],"messageOfTheDayUpdated",["",1700000000,"hello",0],5,true])"));

  // Without connected clients the configs are written and nobody is called.
  set_connected_clients_source([] { return std::vector<std::string>{}; });
  backend().call("config_updateMessageOfTheDay", {"dev"});
  // Still the two calls from before: an empty client list ends the update before a task is
  // started.
  EXPECT_EQ(recorded->calls.size(), 2u);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
