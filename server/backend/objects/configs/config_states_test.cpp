/*
 * Runs the config state methods against a real test database and compares their answers as JSON
 * text. Each test starts from a small set of hosts and configs, adds states with raw SQL so that
 * the write path under test is not involved, then calls methods by name through the backend.
 * Written cases cover inheritance, access, depot assignment, and the events and hooks of writes.
 * Two further tests build seeded random databases: one compares digests of the answers with stored
 * ones, the other recomputes the depot assignment from the effective values. The random tests
 * depend on the exact sequence of draws, so the generator's order of calls is part of the expected
 * results.
 */
#include "server/backend/objects/configs/config_states.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "common/exceptions/errors.hpp"
#include "common/objects/shared_value_map.hpp"
#include "common/testing/log_capture.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Turns hook calls into text lines, so a test can check which hooks ran, in which order and with
// which states.
class StateHooks : public testing::RecordingHooks {
 public:
  void kelmpxeconfd_config_states_updated(BackendProtocol&, const kelm::objects::ObjectList& states) override {
    add_states("kelmpxeconfd_config_states_updated", states);
  }
  void kelmpxeconfd_config_states_deleted(BackendProtocol&, const kelm::objects::ObjectList& states) override {
    add_states("kelmpxeconfd_config_states_deleted", states);
  }
  void dhcpd_control_config_states_updated(BackendProtocol&, const kelm::objects::ObjectList& states) override {
    add_states("dhcpd_control_config_states_updated", states);
  }

 private:
  // Adds one line per hook call, not per state: two states in one call give "hook a;x,b;y". A
  // write that called the hook once for each state would therefore show up as extra lines.
  void add_states(std::string_view hook, const kelm::objects::ObjectList& states) {
    std::vector<std::string> idents;
    // The "str" ident is the config id and the object id joined by a semicolon, as in
    // "kelm.check.enabled;c2.test.local".
    for (const auto& state : states) idents.push_back(kelm::types::to_text(state->getIdent("str")));
    calls.push_back(fmt::format("{} {}", hook, fmt::join(idents, ",")));
  }
};

// Gives each test the same six hosts and two configs but no states, so a test's own state() calls
// are the only source of inherited or own values.
class ConfigStateMethodsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the
    // statements below would still run.
    if (IsSkipped()) return;
    use_backend(std::make_shared<acl::PlainAccess>());
    // The configuration server (the test backend's own id), two depots, three clients.
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('d2.test.local', 'KelmDepotserver'), "
            "('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient'), ('c3.test.local', 'KelmClient')");
    // Hosts and configs are separate inserts, since states refer to both by id; a state may still
    // name an object that is no host.
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelm.check.enabled', 'BoolConfig'), "
            "('clientconfig.depot.id', 'UnicodeConfig')");
    // Only rows with isDefault 1 count as defaults: the check config offers 1 and 0 but defaults
    // to [false], and the depot config defaults to the configuration server.
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ('kelm.check.enabled', '1', 0), "
            "('kelm.check.enabled', '0', 1), ('clientconfig.depot.id', 'config.test.local', 1)");
  }
  // Builds a new backend over the same database. Tests call it again to change the access policy;
  // the rows from SetUp stay, but hooks belong to the backend and have to be set anew.
  testing::TestBackend& use_backend(std::shared_ptr<const acl::AccessPolicy> access) {
    testing::TestBackend& backend = make_backend(
        {&register_host_methods, &register_config_methods, &register_config_state_methods}, std::move(access));
    backend.hooks = std::make_shared<StateHooks>();
    return backend;
  }
  // Writes the row directly, so no hook, event or [null] filter applies and texts that are no JSON
  // can be stored. The insert names no columns and relies on their order; the values go between
  // single quotes unescaped, so they must contain none.
  void state(const std::string& config, const std::string& object, const std::string& values) {
    execute(fmt::format("INSERT INTO `CONFIG_STATE` VALUES ('{}', '{}', '{}')", config, object, values));
  }
  // Order matters to the users of this struct: depots starts with the configuration server,
  // configs starts with the depot config, and objects holds the clients, then the depots, then one
  // id that is no host.
  struct RandomCase {
    std::vector<std::string> depots, clients, configs, objects;
  };
  // Random hosts (the configuration server first among the depots), configs, depot assignments
  // and states, among them texts that are no JSON and states of objects that are no host.
  RandomCase random_case(std::mt19937& rng) {
    // Mixes valid lists with an empty list, a JSON null and a text that does not parse. Changing
    // the entries or their order changes the stored digests.
    static const std::vector<std::string> kTexts{R"(["a"])", "[]", "[true]", R"(["x", "y"])", "null", "no json",
                                                 R"([""])", "[1, 2]"};
    // Gives 0 to n - 1. The standard fixes the output of mt19937 but not that of its
    // distributions, so the plain modulo keeps the cases equal across standard libraries; n must
    // not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Deletes the SetUp rows too. Rows that name a config go before the config itself.
    for (const char* table : {"CONFIG_STATE", "CONFIG_VALUE", "CONFIG", "HOST"}) execute(fmt::format("DELETE FROM `{}`", table));
    std::vector<std::string> depots{"config.test.local"};
    // The condition draws again at each check, giving one to three depots beside the configuration
    // server. Drawing the bound once before the loop would shift all later draws and so change the
    // digests.
    for (std::size_t d = 0; d < 1 + pick(3); ++d) depots.push_back(fmt::format("d{}.test.local", d));
    std::vector<std::string> clients;
    // Two to seven clients, again with a fresh draw per check. The assignment test relies on there
    // being at least two.
    for (std::size_t c = 0; c < 2 + pick(6); ++c) clients.push_back(fmt::format("c{}.test.local", c));
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver')");
    // Starts at 1 because index 0 is the configuration server, inserted above with its own type.
    for (std::size_t d = 1; d < depots.size(); ++d) {
      execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('{}', 'KelmDepotserver')", depots[d]));
    }
    for (const auto& client : clients) {
      execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('{}', 'KelmClient')", client));
    }
    std::vector<std::string> configs{"clientconfig.depot.id"};
    for (std::size_t k = 0; k < 1 + pick(5); ++k) configs.push_back(fmt::format("k{}", k));
    for (const auto& config : configs) {
      // Now and then a config that exists only in states.
      if (config != configs.front() && pick(5) == 0) continue;
      execute(fmt::format("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('{}', 'UnicodeConfig')", config));
      // Zero to two values per config, each a default or not by chance, so a config may have no
      // default or two. The depot config gets such values as well, so its default can be "v0",
      // which names no host.
      for (std::size_t v = 0; v < pick(3); ++v) {
        execute(fmt::format("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ('{}', 'v{}', {})",
                            config, v, pick(2)));
      }
    }
    // Clients first, then depots, then the ghost; the states below are drawn in this order.
    std::vector<std::string> objects = clients;
    objects.insert(objects.end(), depots.begin(), depots.end());
    objects.push_back("ghost.test.local");
    for (const auto& object : objects) {
      for (const auto& config : configs) {
        // About one in three pairs of object and config gets a state.
        if (pick(3) != 0) continue;
        // Drawn for the depot config as well, where the text is replaced below. Skipping the draw
        // there would shift the rest of the sequence.
        std::string values = kTexts[pick(kTexts.size())];
        if (config == configs.front()) {
          // One time in four the assignment is an empty list; otherwise it names one of the
          // depots, the configuration server included. Depots and the ghost get such states too.
          values = pick(4) == 0 ? std::string("[]") : fmt::format(R"(["{}"])", depots[pick(depots.size())]);
        }
        // An SQL NULL in the column, a different case from the stored text "null" in kTexts.
        if (pick(10) == 0) {
          execute(fmt::format("INSERT INTO `CONFIG_STATE` VALUES ('{}', '{}', NULL)", config, object));
        } else {
          state(config, object, values);
        }
      }
    }
    return {depots, clients, configs, objects};
  }
  // Comparing encoded text also checks the order of hosts and configs in the answer, not just the
  // values.
  std::string values(List args) { return kelm::types::json_encode(backend().call("configState_getValues", std::move(args))); }
};

TEST_F(ConfigStateMethodsTest, EffectiveValuesInheritDefaultsDepotAndOwnState) {
  // c1 names d1, c2 has an empty assignment and c3 has none, so c2 and c3 both fall to the
  // configuration server, c2 by the empty list and c3 by the config's default.
  state("clientconfig.depot.id", "c1.test.local", R"(["d1.test.local"])");
  state("clientconfig.depot.id", "c2.test.local", R"([])");
  state("kelm.check.enabled", "d1.test.local", "[true]");
  state("kelm.check.enabled", "config.test.local", "[true]");
  state("kelm.check.enabled", "c3.test.local", "[false]");
  const Value check = Value("kelm.check.enabled");
  // For c1 the default [false] is replaced by d1's [true]. For d2 the configuration server's
  // [true] is not taken, so the default [false] stays. With the third argument false, c1 has no
  // state of its own for the check config and gets no entry at all.
  const struct {
    std::string label;
    List args;
    std::string expected;
  } cases[] = {
      {"depot state over the default", {check, "c1.test.local"}, R"({"c1.test.local":{"kelm.check.enabled":[true]}})"},
      {"no or empty assignment: the configuration server", {check, List{"c2.test.local"}},
       R"({"c2.test.local":{"kelm.check.enabled":[true]}})"},
      {"own state over the depot", {check, "c3.test.local"}, R"({"c3.test.local":{"kelm.check.enabled":[false]}})"},
      {"depots never inherit", {check, List{"d2.test.local"}}, R"({"d2.test.local":{"kelm.check.enabled":[false]}})"},
      {"without defaults only own states", {check, List{"c1.test.local", "c3.test.local"}, false},
       R"({"c3.test.local":{"kelm.check.enabled":[false]}})"},
      {"unknown hosts get no entry", {check, "nohost.test.local"}, R"({})"},
      {"wildcards select states too", {List{"kelm.*"}, "c3.test.local"},
       R"({"c3.test.local":{"kelm.check.enabled":[false]}})"},
      {"wildcards and exact ids", {List{"kelm.check.*", "clientconfig.depot.id"}, "c1.test.local"},
       R"({"c1.test.local":{"clientconfig.depot.id":["d1.test.local"],"kelm.check.enabled":[true]}})"},
      {"wildcards select own states without defaults", {List{"*.enabled"}, List{"c1.test.local", "c3.test.local"}, false},
       R"({"c3.test.local":{"kelm.check.enabled":[false]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.args), c.expected) << c.label;

  // Every host with every config.
  const Value all = backend().call("configState_getValues");
  // With defaults each of the six hosts has an entry, including d2, which has no state.
  EXPECT_EQ(all.as_map().size(), 6u);
  EXPECT_EQ(kelm::types::json_encode(*all.as_map().find("c1.test.local")),
            R"({"clientconfig.depot.id":["d1.test.local"],"kelm.check.enabled":[true]})");
  // d1 has no depot state of its own, so it shows the config's default beside its own check state.
  EXPECT_EQ(kelm::types::json_encode(*all.as_map().find("d1.test.local")),
            R"({"clientconfig.depot.id":["config.test.local"],"kelm.check.enabled":[true]})");
}

// A caller that encodes results itself gets the values as a map of shared lists; its JSON and
// MessagePack are those of the plain answer, and so is the value other callers get.
TEST_F(ConfigStateMethodsTest, PulledValuesEncodeAsThePlainAnswer) {
  state("clientconfig.depot.id", "c1.test.local", R"(["d1.test.local"])");
  state("kelm.check.enabled", "d1.test.local", "[true]");
  state("kelm.check.enabled", "c3.test.local", "[false]");
  // A state of an object that is no host, so both forms of the answer have to treat it alike when
  // no host filter is given.
  state("kelm.check.enabled", "ghost.test.local", "[false]");
  // The same internal caller, but one that asks for results it can encode itself; only this makes
  // the method answer with the shared map.
  const acl::CallContext pulling = acl::CallContext::internal().pulling_results();
  // A null argument means no filter. The sets cover the full read, a config filter, a host filter,
  // own states only, and a host that does not exist, which must give an empty shared map.
  for (const List& args : {List{}, List{"kelm.check.enabled"}, List{Value(), List{"c1.test.local", "c3.test.local"}},
                           List{Value(), Value(), false}, List{Value(), "nohost.test.local"}}) {
    const std::string label = kelm::types::json_encode(Value(args));
    const Value plain = backend().call("configState_getValues", args);
    const kelm::objects::ObjectValue pulled = backend().registry().call(pulling, "configState_getValues", args);
    // Stops the test if a plain value came back, since the comparisons below would then hold
    // without testing the shared form.
    ASSERT_NE(kelm::objects::shared_value_map(pulled), nullptr) << label;
    EXPECT_EQ(kelm::objects::to_value(pulled), plain) << label;
    EXPECT_EQ(kelm::objects::to_json(pulled), kelm::types::json_encode(plain)) << label;
    EXPECT_EQ(kelm::objects::to_msgpack(pulled), kelm::utils::msgpack_encode(plain)) << label;
  }
}

// A client may name a depot that is no host: it still inherits that object's states, whether
// every host is asked for (one read of all states) or the client alone.
TEST_F(ConfigStateMethodsTest, ClientsInheritFromADepotThatIsNoHost) {
  // c1 names an object without a HOST row, while c2 falls to the configuration server, so a wrong
  // fallback for c1 would show "server" instead of true.
  state("clientconfig.depot.id", "c1.test.local", R"(["gone.test.local"])");
  state("kelm.check.enabled", "gone.test.local", "[true]");
  state("kelm.check.enabled", "config.test.local", R"(["server"])");
  const std::string c1 = R"({"clientconfig.depot.id":["gone.test.local"],"kelm.check.enabled":[true]})";
  const std::string c2 = R"({"clientconfig.depot.id":["config.test.local"],"kelm.check.enabled":["server"]})";
  const Value all = backend().call("configState_getValues");
  EXPECT_EQ(kelm::types::json_encode(*all.as_map().find("c1.test.local")), c1);
  EXPECT_EQ(kelm::types::json_encode(*all.as_map().find("c2.test.local")), c2);
  // Its states are inherited, but the object itself is no host and gets no entry.
  EXPECT_EQ(all.as_map().find("gone.test.local"), nullptr);
  // A config filter without a host filter. The ids are given in the reverse of the order in which
  // the answer lists them.
  const Value both = List{"kelm.check.enabled", "clientconfig.depot.id"};
  const Value some = backend().call("configState_getValues", {both});
  EXPECT_EQ(kelm::types::json_encode(*some.as_map().find("c1.test.local")), c1);
  EXPECT_EQ(values({Value(), "c1.test.local"}), fmt::format(R"({{"c1.test.local":{}}})", c1));
  EXPECT_EQ(values({Value(), "c2.test.local"}), fmt::format(R"({{"c2.test.local":{}}})", c2));
}

TEST_F(ConfigStateMethodsTest, ClientSessionGetsItsOwnEntryOnly) {
  // The session belongs to c1, yet the call asks for c2 and d1: the host filter is replaced by the
  // session's own id instead of giving an empty answer. The value is the plain default, as no
  // state exists.
  use_backend(std::make_shared<testing::ClientAccess>("c1.test.local"));
  EXPECT_EQ(values({"kelm.check.enabled", List{"c2.test.local", "d1.test.local"}}),
            R"({"c1.test.local":{"kelm.check.enabled":[false]}})");
}

// A refused call has to throw; an empty map would look like an answer without hosts.
TEST_F(ConfigStateMethodsTest, ValuesAreCheckedUnderTheirOwnName) {
  use_backend(std::make_shared<testing::NoAccess>());
  EXPECT_THROW(backend().call("configState_getValues"), kelm::exceptions::BackendPermissionDeniedError);
}

TEST_F(ConfigStateMethodsTest, ClientToDepotserverWithAlternatives) {
  state("clientconfig.depot.id", "c1.test.local", R"(["d1.test.local"])");
  state("clientconfig.depot.id", "c2.test.local", R"(["d2.test.local"])");
  // The configuration server's own depot state overrides the default for clients that inherit from
  // it. c3 therefore ends up with an empty depot id, although the config's default names a depot.
  state("clientconfig.depot.id", "config.test.local", R"([""])");
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
          "('p1', '1.0', '1', 'LocalbootProduct'), ('p1', '1.0', '2', 'LocalbootProduct')");
  auto product_on_depot = [&](const std::string& depot, const std::string& package) {
    execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                        "`productType`) VALUES ('p1', '1.0', '{}', '{}', 'LocalbootProduct')",
                        package, depot));
  };
  // Both depots hold p1 in version 1.0, package 1, which makes them alternatives to each other.
  product_on_depot("d1.test.local", "1");
  product_on_depot("d2.test.local", "1");
  auto assignment = [&](List args) {
    return kelm::types::json_encode(backend().call("configState_getClientToDepotserver", std::move(args)));
  };
  // c3 has no state: the configuration server's own empty state leaves it unassigned, logged.
  kelm::testing::LogCapture capture;
  // Without the third argument the alternatives stay empty, though d2 holds the same products.
  EXPECT_EQ(assignment({Value(List{"d1.test.local"})}),
            R"([{"depotId":"d1.test.local","clientId":"c1.test.local","alternativeDepotIds":[]}])");
  // c3 is looked at even though the depot filter names only d1; the filter applies after the depot
  // is known.
  EXPECT_TRUE(capture.contains(kelm::logging::ERROR, "No depot server configured for client c3.test.local"));
  EXPECT_EQ(assignment({Value(), List{"c3.test.local"}}),
            R"([{"depotId":"config.test.local","clientId":"c3.test.local","alternativeDepotIds":[]}])");
  // With the third argument false the other depots with equal products are listed, and a depot
  // does not appear among its own alternatives.
  EXPECT_EQ(assignment({Value(), List{"c1.test.local", "c2.test.local"}, false}),
            R"([{"depotId":"d1.test.local","clientId":"c1.test.local","alternativeDepotIds":["d2.test.local"]},)"
            R"({"depotId":"d2.test.local","clientId":"c2.test.local","alternativeDepotIds":["d1.test.local"]}])");
  // The depot that the method groups find responsible for a client is the first assignment's.
  EXPECT_EQ(backend().get_responsible_depot_id(acl::CallContext::internal(), "c2.test.local"), "d2.test.local");
  EXPECT_EQ(backend().get_responsible_depot_id(acl::CallContext::internal(), "c3.test.local"), "config.test.local");
  // The product id and version stay equal and only the package version differs, which is enough to
  // end the match in both directions.
  execute("UPDATE `PRODUCT_ON_DEPOT` SET `packageVersion` = '2' WHERE `depotId` = 'd2.test.local'");
  EXPECT_EQ(assignment({Value(), List{"c1.test.local", "c2.test.local"}, false}),
            R"([{"depotId":"d1.test.local","clientId":"c1.test.local","alternativeDepotIds":[]},)"
            R"({"depotId":"d2.test.local","clientId":"c2.test.local","alternativeDepotIds":[]}])");
}

TEST_F(ConfigStateMethodsTest, WritesDropNullValuesAndCallHooks) {
  kelm::testing::LogCapture capture;
  // The c1 state holds exactly [null] and is dropped, while c2 is written. Row, event and hooks
  // then have to name c2 alone.
  backend().call("configState_createObjects",
                 {Value(List{Map{{"configId", "kelm.check.enabled"}, {"objectId", "c1.test.local"}, {"values", List{Value()}}},
                       Map{{"configId", "kelm.check.enabled"}, {"objectId", "c2.test.local"}, {"values", List{true}}}})});
  EXPECT_TRUE(capture.contains(kelm::logging::WARNING, "Removed 1 [null] values from configStates"));
  EXPECT_THAT(rows("SELECT `objectId`, `values` FROM `CONFIG_STATE`"),
              ElementsAre(R"({"objectId":"c2.test.local","values":"[true]"})"));
  EXPECT_THAT(backend().events,
              ElementsAre(R"(configState_created {"configId":"kelm.check.enabled","objectId":"c2.test.local"})"));
  // The order is checked too: the PXE hook runs before the DHCP hook, each once for the whole
  // write.
  EXPECT_THAT(backend().hooks->calls,
              ElementsAre("kelmpxeconfd_config_states_updated kelm.check.enabled;c2.test.local",
                          "dhcpd_control_config_states_updated kelm.check.enabled;c2.test.local"));

  // Only [null] states: nothing written, no event, no hook.
  backend().events.clear();
  // Events and hook calls add up over the test, so both lists are emptied before the next write is
  // checked.
  backend().hooks->calls.clear();
  backend().call("configState_updateObjects",
                 {Value(List{Map{{"configId", "kelm.check.enabled"}, {"objectId", "c1.test.local"}, {"values", List{Value()}}}})});
  EXPECT_THAT(backend().events, IsEmpty());
  EXPECT_THAT(backend().hooks->calls, IsEmpty());

  backend().call("configState_delete", {"kelm.check.enabled", "c2.test.local"});
  EXPECT_THAT(rows("SELECT `objectId` FROM `CONFIG_STATE`"), IsEmpty());
  // Deleting calls the PXE hook only; a DHCP line here would fail the match.
  EXPECT_THAT(backend().hooks->calls, ElementsAre("kelmpxeconfd_config_states_deleted kelm.check.enabled;c2.test.local"));
  EXPECT_THAT(backend().events,
              ElementsAre(R"(configState_deleted {"configId":"kelm.check.enabled","objectId":"c2.test.local"})"));
}


// Random hosts, configs, depot assignments and states (among them texts that are no JSON, and
// states of objects that are no host); each case's answers to a set of calls against the digest
// of the answers given when the case was written.
TEST_F(ConfigStateMethodsTest, RandomCasesKeepTheirAnswers) {
  // Mixes in each byte by XOR and then multiplies, wrapping at 64 bits, so order matters as well
  // as content. The unsigned char keeps bytes above 127 from being sign-extended into the high
  // bits.
  auto digest = [](const std::string& text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return fmt::format("{:016x}", hash);
  };
  // One digest per seed, in seed order. A change to the generator, the argument sets or the
  // encoding makes them differ even when the methods are right.
  const std::vector<std::string> expected = {
      "fed96694dfed81a5", "49296c9c7ff334e0", "32736d351f5241a9", "3a95e0b018577e85", "3d2c2bff87dcf29c", "806e3188778e0bb9",
      "1f7a3785351c9e09", "b587179e1b0f09b4", "596c1f38f0aa46fa", "e21569d51ff56da1", "842c92b823caf4cb", "777227947d8c68f8",
      "563abec8a8831f02", "1e4b6db378be1e47", "f5042ee0e6c17fdf", "60686790c1ea3e35",
  };
  std::vector<std::string> actual;
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    std::mt19937 rng(seed);
    // Continues the sequence where random_case stopped, so an added draw there also changes the
    // filters chosen here.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const RandomCase data = random_case(rng);
    const auto& [depots, clients, configs, objects] = data;
    // The depot config may appear twice when the draw picks index 0, and the two objects below may
    // be equal, so duplicate filter entries are covered. Braced lists are evaluated left to right,
    // which keeps the order of the draws fixed.
    const Value some_configs = List{Value(configs[pick(configs.size())]), Value(configs.front())};
    const Value some_objects = List{Value(objects[pick(objects.size())]), Value(objects[pick(objects.size())])};
    std::string answers;
    // Covers no filter, each filter alone, both together, the two forms without defaults, a single
    // depot, and the object that is no host.
    for (const List& args : {List{}, List{some_configs}, List{Value(), some_objects}, List{some_configs, some_objects},
                             List{Value(), Value(), false}, List{some_configs, some_objects, false},
                             List{Value(), List{Value(depots.back())}}, List{Value(), List{Value("ghost.test.local")}}}) {
      answers += values(args) + "\n";
    }
    actual.push_back(digest(answers));
    // Seeds beyond the stored digests are still computed but not compared, which avoids reading
    // past the list.
    if (seed < expected.size()) {
      EXPECT_EQ(actual.back(), expected[seed]) << "seed " << seed << ":\n" << answers;
    }
  }
  // Raising the loop to 20 seeds with 16 digests fails here and prints all 20 computed digests,
  // quoted and separated for the list above.
  EXPECT_EQ(expected.size(), actual.size()) << fmt::format("\"{}\"", fmt::join(actual, "\", \""));
}

// The depot of a client is the first effective value of its depot config (the configuration
// server where that names none), under every filter of the assignment.
TEST_F(ConfigStateMethodsTest, RandomAssignmentsFollowTheEffectiveDepotConfig) {
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    std::mt19937 rng(seed);
    const auto [depots, clients, configs, objects] = random_case(rng);
    const Value effective = backend().call("configState_getValues", {List{"clientconfig.depot.id"}});
    // Recomputes the answer from the effective values alone. Alternatives are left empty, as the
    // calls below do not ask for them.
    auto expected = [&](const std::vector<std::string>& depot_filter, const std::vector<std::string>& client_filter) {
      auto among = [](const std::vector<std::string>& filter, const std::string& id) {
        // An empty filter admits each id, like a filter that is not given.
        return filter.empty() || std::find(filter.begin(), filter.end(), id) != filter.end();
      };
      List assigned;
      // Clients without a depot are collected apart, because the method lists them after those
      // with one.
      List fallback;
      for (const std::string& client : clients) {
        if (!among(client_filter, client)) continue;
        const Value* values = effective.as_map().at(client).as_map().find("clientconfig.depot.id");
        std::string depot;
        // No value, an empty list and a leading null all leave the depot empty, which means the
        // configuration server. An empty string ends the same way.
        if (values != nullptr && !values->as_list().empty() && !values->as_list().front().is_null()) {
          depot = kelm::types::to_text(values->as_list().front());
        }
        // A named depot that does not exist is not the same as none: a client whose effective
        // value is "v0" is left out instead of falling to the configuration server.
        const bool known = !depot.empty() && std::find(depots.begin(), depots.end(), depot) != depots.end();
        if (depot.empty()) {
          // The fallback is subject to the depot filter too, so these clients vanish when the
          // filter leaves out the configuration server.
          if (among(depot_filter, depots.front())) {
            fallback.emplace_back(Map{{"depotId", depots.front()}, {"clientId", client}, {"alternativeDepotIds", List{}}});
          }
        } else if (known && among(depot_filter, depot)) {
          assigned.emplace_back(Map{{"depotId", depot}, {"clientId", client}, {"alternativeDepotIds", List{}}});
        }
      }
      for (Value& entry : fallback) assigned.push_back(std::move(entry));
      return kelm::types::json_encode(Value(std::move(assigned)));
    };
    auto answer = [&](List args) {
      return kelm::types::json_encode(backend().call("configState_getClientToDepotserver", std::move(args)));
    };
    auto texts = [](const std::vector<std::string>& ids) { return Value(List(ids.begin(), ids.end())); };
    const std::vector<std::string> some_clients{clients.front(), clients.back()};
    const std::vector<std::string> some_depots{depots.front(), depots.back()};
    // Holds at least one id, as random_case makes a depot beside the configuration server. An
    // empty list here would mean no filter and test something else.
    const std::vector<std::string> other_depots(depots.begin() + 1, depots.end());
    EXPECT_EQ(answer({}), expected({}, {})) << "seed " << seed;
    EXPECT_EQ(answer({Value(), texts(some_clients)}), expected({}, some_clients)) << "seed " << seed;
    EXPECT_EQ(answer({texts(some_depots)}), expected(some_depots, {})) << "seed " << seed;
    EXPECT_EQ(answer({texts(other_depots), texts(some_clients)}), expected(other_depots, some_clients))
        << "seed " << seed;
  }
}

}  // namespace
}  // namespace vozarerid::backend::rpc
