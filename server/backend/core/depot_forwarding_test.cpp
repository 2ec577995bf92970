/*
 * Tests a depot backend against a fake configuration server that records the calls it gets and
 * answers with canned values. The fixture builds a real Backend from a temporary directory, an
 * access file written per test and a method group table with one local group swapped in. Building
 * the backend already makes one call, the interface read, so the recorded list starts with it and
 * the assertions look at what follows. The tests cover which methods are forwarded, the parameter
 * lists sent, access checks before and filtering after a call, and requests published to another
 * depot through Redis.
 */
#include "server/backend/core/depot_forwarding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/message.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/objects/transport.hpp"
#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/backend/core/backend.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/streams.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend {
namespace {

using kelm::exceptions::KelmServicePermissionError;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The interface entry of a method as a configuration server describes it.
Value entry(rpc::MethodSpec spec) {
  // A placeholder that is not run: only the description of the signature leaves this function.
  spec.handler = [](rpc::BoundArgs&) { return ObjectValue(); };
  return Value(rpc::get_method_interface(spec).as_dict());
}

// Builds the usual read method: one optional parameter and a keyword map. Called without arguments
// it is forwarded as [null,{}], or with first_default in place of the null.
rpc::MethodSpec reader(std::string name, std::string first = "attributes", Value first_default = Value()) {
  return {.name = std::move(name), .params = {{.name = std::move(first), .default_value = std::move(first_default)}},
          .keywords = "filter"};
}

// The configuration server's interface of these tests.
List configserver_interface() {
  // The one deprecated entry of the list, so it alone shows the effect of
  // provide_deprecated_methods.
  rpc::MethodSpec hashes = reader("host_getHashes");
  hashes.deprecated = true;
  return List{
      entry(reader("host_getObjects")),
      entry(hashes),
      entry(reader("host_getIdents", "returnType", Value("str"))),
      entry(reader("productOnClient_getObjects")),
      entry({.name = "host_updateObject", .params = {{.name = "host"}}}),
      entry({.name = "productOnClient_createObjects", .params = {{.name = "productOnClients"}}}),
      entry({.name = "productOnClient_delete",
             .params = {{.name = "productId"}, {.name = "productType", .default_value = Value()},
                        {.name = "clientId", .default_value = Value()}}}),
      entry({.name = "host_renameKelmClient", .params = {{.name = "id"}, {.name = "newId"}}}),
      entry({.name = "log_write",
             .params = {{.name = "logType"}, {.name = "data", .default_value = Value(1)},
                        {.name = "objectId", .default_value = Value("x")}},
             .varargs = "rest",
             .keywords = "kw"}),
      entry({.name = "depot_getDiskSpaceUsage", .params = {{.name = "path"}}}),
      entry({.name = "backend_getInterface"}),
  };
}

// Records what a depot sends and answers with the canned results.
struct FakeConfigServer {
  // One recorded call, with copies of the arguments so that it stays valid after the call returns.
  struct Sent {
    std::string method;
    List params;
    bool keep_maps;
  };
  // The first element is the interface read made while the backend is built. Tests that reuse a
  // backend call resize(1) to drop later calls and keep that one.
  std::vector<Sent> sent;
  // Keyed by method name and read at call time, so a test can change an answer after the backend
  // is built. A method without an entry answers null.
  std::map<std::string, Value> answers;

  ConfigServerCall call() {
    // Captures this, so the fake must outlive each backend that holds the function. In the fixture
    // it is a member, while the tests hold their backends as locals.
    return [this](const std::string& method, const List& params, bool keep_maps) {
      sent.push_back({method, params, keep_maps});
      const auto found = answers.find(method);
      const Value answer = found == answers.end() ? Value() : found->second;
      // Mirrors the contract of ConfigServerCall: the plain maps when the handler wants to filter
      // them, otherwise objects made from them.
      return keep_maps ? ObjectValue(answer) : kelm::objects::deserialize(answer);
    };
  }
  // The calls after the interface was read, as "method <params as JSON>".
  std::vector<std::string> forwarded() const {
    std::vector<std::string> out;
    // Starts at 1 to pass over the interface read. With an empty record the loop does not run.
    for (std::size_t i = 1; i < sent.size(); ++i) {
      out.push_back(sent[i].method + " " + kelm::types::json_encode(Value(sent[i].params)));
    }
    return out;
  }
};

// Host keys of the tests' hosts.
constexpr const char* kKey1 = "0123456789abcdef0123456789abcdef";
// Differs from kKey1 so that a test can tell whose key came back.
constexpr const char* kKey2 = "fedcba9876543210fedcba9876543210";

// A host in transport form. The type entry is what lets deserialize make an object of the map.
Value host(const std::string& id, const std::string& key) {
  return Value(Map{{"type", "KelmClient"}, {"id", id}, {"kelmHostKey", key}, {"description", "d " + id}});
}

// Only the client varies between records, because clientId is what the access tests decide on.
Value product_on_client(const std::string& client) {
  return Value(Map{{"type", "ProductOnClient"}, {"productId", "p1"}, {"productType", "LocalbootProduct"},
                   {"clientId", client}, {"installationStatus", "installed"}});
}

// A local group of the depot: a method that it answers itself, and one that the forwarder of the
// same name replaces.
void register_local_methods(rpc::BackendProtocol&, rpc::MethodRegistry& registry) {
  // The "local " prefix in the result proves that the depot answered by itself, since the fake
  // server has no such answer.
  registry.add({.name = "depot_getDiskSpaceUsage", .params = {{.name = "path"}},
                .handler = [](rpc::BoundArgs& args) { return ObjectValue(Value("local " + args[0].as_string())); }});
  // Throws so that a test fails loudly if the forwarder did not take the place of this row.
  registry.add({.name = "host_getObjects", .handler = [](rpc::BoundArgs&) -> ObjectValue {
                  throw std::logic_error("the local method ran");
                }});
}

class DepotForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "etc/kelm");
    // The root is global state, so it is set before a backend is built and reset in TearDown.
    kelm::utils::set_fixed_path_root(dir_.path().string());
    // Works on a copy, so the replacement below does not change the table that
    // main::method_groups() returns.
    groups_.assign(main::method_groups().begin(), main::method_groups().end());
    groups_[rpc::method_group_index(groups_, "RPCDepotserverMixin")].register_methods = &register_local_methods;
    // Must be in place before depot() runs, because the backend reads the interface while it is
    // constructed and cannot be built from a null answer.
    server_.answers["backend_getInterface"] = Value(configserver_interface());
  }
  void TearDown() override {
    // Without the reset, later tests in the same process would resolve fixed paths in a directory
    // that belongs to this test.
    kelm::utils::set_fixed_path_root("");
  }

  // Builds a depot server backend with the given access rules. Calling it twice in one test writes
  // acl.conf anew and adds a second interface read to the fake's record.
  std::shared_ptr<Backend> depot(Flavour flavour, const std::string& acl = ".* : all\n", bool deprecated = true,
                                 std::optional<std::string> worker_id = {}) {
    // The temporary stream is closed at the end of this statement, so the rules are on disk before
    // the backend is given the path.
    std::ofstream(dir_.path() / "acl.conf") << acl;
    BackendParts parts;
    parts.mysql = std::make_unique<mysql::MySQLConnection>(mysql::MySQLSettings{});
    parts.groups = groups_;
    parts.configserver = server_.call();
    // Redis access is supplied only along with a worker id, so the tests without one need no Redis
    // server.
    if (worker_id) parts.services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
    return std::make_shared<Backend>(flavour,
                                     BackendSettings{.server_role = "depotserver",
                                                     .depot_id = "depot.test.local",
                                                     .acl_file = dir_.path() / "acl.conf",
                                                     .extension_config_dir = dir_.path() / "extend.d",
                                                     .provide_deprecated_methods = deprecated,
                                                     .worker_id = std::move(worker_id)},
                                     std::make_shared<NoEvents>(), std::move(parts));
  }

  // The result of a call in the session of client1.test.local, in transport form.
  Value call_as_client(Backend& backend, std::string_view method, List args = {}, Map kwargs = {}) {
    // The caller is a client host whose host_id is the name that self rules are compared with, so
    // client1 is its own host and client2 is a foreign one.
    acl::Caller client;
    client.kind = acl::CallerKind::client;
    client.name = "client1.test.local";
    client.host_id = "client1.test.local";
    client.client_host = true;
    // Converts the result to plain values, so the tests can look into maps and lists whether or
    // not the handler returned objects.
    return kelm::objects::to_value(
        backend.registry().call(acl::CallContext::of(client), method, std::move(args), std::move(kwargs)));
  }

  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  std::vector<MethodGroup> groups_;
  FakeConfigServer server_;
};

TEST(DepotForwardingNamesTest, KeptLocalMethods) {
  for (const char* name : {"depot_getDiskSpaceUsage", "dhcpd_updateHost", "kelmpxeconfd_updatePXEBootConfiguration",
                           "network_sendBroadcast", "workbench_buildPackage", "backend_exit", "backend_getInterface",
                           "jsonrpc_getSessionId"}) {
    EXPECT_TRUE(is_kept_local(name)) << name;
  }
  // Near misses: these names share a beginning with a local prefix or method but do not match one,
  // such as networks_x against network_.
  for (const char* name : {"host_getObjects", "backend_info", "depotserver_x", "networks_x"}) {
    EXPECT_FALSE(is_kept_local(name)) << name;
  }
}

TEST_F(DepotForwardingTest, LocalPrefixesStayLocalAndEverythingElseIsForwarded) {
  const auto backend = depot(Flavour::unprotected);
  // Exactly one call at this point shows that construction reads the interface once and sends
  // nothing else.
  ASSERT_EQ(server_.sent.size(), 1U);
  EXPECT_EQ(server_.sent[0].method, "backend_getInterface");
  // The configuration server's list, unchanged, is the depot's interface.
  EXPECT_EQ(backend->get_interface(), configserver_interface());
  EXPECT_EQ(kelm::objects::to_value(backend->registry().call(acl::CallContext::internal(), "backend_getInterface")), Value(configserver_interface()));
  EXPECT_NE(backend->get_method_interface("host_getHashes"), nullptr);

  // The name is in the server's interface as well, yet the local row answers because no forwarder
  // was made for it.
  EXPECT_EQ(kelm::objects::to_value(backend->registry().call(acl::CallContext::internal(), "depot_getDiskSpaceUsage", {"/var"})), Value("local /var"));
  server_.answers["host_getObjects"] = List{host("client1.test.local", kKey1)};
  const ObjectValue hosts = backend->registry().call(acl::CallContext::internal(), "host_getObjects");
  // An internal caller gets objects rather than maps, with the host key intact.
  ASSERT_EQ(hosts.objects().size(), 1U);
  EXPECT_EQ(hosts.objects()[0]->get("kelmHostKey"), Value(kKey1));
  (void)backend->registry().call(acl::CallContext::internal(), "host_getHashes", {Value(List{"id"})}, {{"type", "KelmClient"}});
  // The first call shows the default and the empty keyword map filled in, the second shows a given
  // list and filter. The depot_ call and backend_getInterface are absent because neither was sent.
  EXPECT_THAT(server_.forwarded(), ::testing::ElementsAre(R"(host_getObjects [null,{}])",
                                                          R"(host_getHashes [["id"],{"type":"KelmClient"}])"));
}

TEST_F(DepotForwardingTest, DeprecatedMethodsAreLeftOutWhenNotProvided) {
  const auto backend = depot(Flavour::unprotected, ".* : all\n", false);
  // Compare with get_interface() below: the lookup by name uses the filtered interface, the full
  // list keeps the deprecated entry.
  EXPECT_EQ(backend->get_method_interface("host_getHashes"), nullptr);
  EXPECT_NE(backend->get_method_interface("host_getObjects"), nullptr);
  // backend_getInterface still answers the whole list.
  EXPECT_EQ(backend->get_interface().size(), configserver_interface().size());
  // No forwarder was made for it.
  EXPECT_ANY_THROW((void)backend->registry().call(acl::CallContext::internal(), "host_getHashes"));
  // The failed call must be refused by the depot itself and not be passed on.
  EXPECT_TRUE(server_.forwarded().empty());
}

TEST_F(DepotForwardingTest, EntriesThatCannotBeForwardedAreLoggedAndSkipped) {
  List interface = configserver_interface();
  // The method has no parameters, so the two defaults added below outnumber them and
  // forwarder_spec throws.
  Map bad_defaults = entry({.name = "host_getHostIds"}).as_map();
  bad_defaults.insert_or_assign("defaults", List{1, 2});
  interface.emplace_back(bad_defaults);
  // Has a name only, so it already fails while the entry is read, before it can be stored in the
  // interface.
  interface.emplace_back(Map{{"name", "host_noArgs"}});
  server_.answers["backend_getInterface"] = Value(interface);
  // Must exist before the backend is built, because the entries are processed and logged during
  // construction.
  kelm::testing::LogCapture capture;
  const auto backend = depot(Flavour::unprotected);
  const auto critical = capture.at_least(kelm::logging::CRITICAL);
  // One message for each bad entry, in list order, so index 0 is host_getHostIds.
  ASSERT_EQ(critical.size(), 2U);
  EXPECT_THAT(critical[0].message, ::testing::StartsWith("Failed to create instance method '{'name': 'host_getHostIds'"));
  EXPECT_THAT(critical[0].message, ::testing::EndsWith("More defaults than parameters in method 'host_getHostIds'"));
  // The entry without forwarder stays in the interface; the unreadable one does not.
  EXPECT_NE(backend->get_method_interface("host_getHostIds"), nullptr);
  EXPECT_EQ(backend->get_method_interface("host_noArgs"), nullptr);
  // A good entry is still there, so one failure does not end the loop over the list.
  EXPECT_NE(backend->get_method_interface("host_getObjects"), nullptr);
  // Without an interface the depot cannot be built.
  server_.answers["backend_getInterface"] = Value();
  // The null answer is not a list. That error is raised outside the per-entry handling, so it
  // reaches the caller and is not just logged.
  try {
    (void)depot(Flavour::unprotected);
    ADD_FAILURE() << "built without an interface";
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "No interface specification present for _create_jsonrpc_instance_methods");
  }
}

TEST_F(DepotForwardingTest, ParameterListsFollowTheSignature) {
  const auto backend = depot(Flavour::unprotected);
  struct Case {
    List args;
    Map kwargs;
    std::string sent;
  };
  // log_write declares logType, data = 1 and objectId = "x", then rest and kw. In the second case
  // data keeps 1, objectId is replaced by name and extra falls into kw. In the third, 7 and 8
  // exceed the three declared parameters and go to rest, ahead of the empty map.
  const std::vector<Case> cases = {
      {{"bootimage"}, {}, R"(log_write ["bootimage",1,"x",{}])"},
      {{"bootimage"}, {{"objectId", "c1"}, {"extra", true}}, R"(log_write ["bootimage",1,"c1",{"extra":true}])"},
      {{"a", 2, "o", 7, 8}, {}, R"(log_write ["a",2,"o",7,8,{}])"},
      {{}, {{"logType", "a"}, {"data", 3}}, R"(log_write ["a",3,"x",{}])"},
  };
  for (const Case& c : cases) {
    // Drops the call of the previous case but keeps the interface read that forwarded() passes
    // over.
    server_.sent.resize(1);
    (void)backend->registry().call(acl::CallContext::internal(), "log_write", c.args, c.kwargs);
    EXPECT_THAT(server_.forwarded(), ::testing::ElementsAre(c.sent));
  }
  // A call the signature refuses is not sent.
  server_.sent.resize(1);
  // logType has no default, so binding fails before the handler runs.
  EXPECT_THROW((void)backend->registry().call(acl::CallContext::internal(), "log_write"), kelm::exceptions::TypeError);
  EXPECT_TRUE(server_.forwarded().empty());
}

TEST_F(DepotForwardingTest, RestrictedReadsAreFiltered) {
  // Two rules apply to host_getObjects: the caller's own host is shown in full, other hosts
  // without their key. The other two methods have only self, so foreign records disappear.
  const auto backend = depot(Flavour::protected_,
                             "host_getObjects$ : self; kelm_client(attributes(!kelmHostKey))\n"
                             "host_getIdents$ : self\n"
                             "productOnClient_getObjects$ : self\n");
  server_.answers["host_getObjects"] = List{host("client1.test.local", kKey1), host("client2.test.local", kKey2)};
  const Value hosts = call_as_client(*backend, "host_getObjects");
  // Both hosts remain, since the second rule grants client2 with fewer attributes.
  ASSERT_EQ(hosts.as_list().size(), 2U);
  EXPECT_EQ(*hosts.as_list()[0].as_map().find("kelmHostKey"), Value(kKey1));
  // The hidden attribute is set to null and not removed, which is why find can be dereferenced
  // here.
  EXPECT_EQ(*hosts.as_list()[1].as_map().find("kelmHostKey"), Value());
  EXPECT_EQ(*hosts.as_list()[1].as_map().find("description"), Value("d client2.test.local"));
  // A restricted read asks for plain maps, which the filter then works on.
  EXPECT_TRUE(server_.sent.back().keep_maps);

  // The answers are maps because the depot asks for "dict" whatever the caller wanted. It needs
  // the id by name to filter, then converts to the caller's form.
  server_.answers["host_getIdents"] = List{Map{{"id", "client1.test.local"}}, Map{{"id", "client2.test.local"}}};
  // The default returnType is "str", so the one remaining map becomes a plain string.
  EXPECT_EQ(call_as_client(*backend, "host_getIdents"), Value(List{"client1.test.local"}));
  // With "list" each ident is a list of its values, hence the nested list.
  EXPECT_EQ(call_as_client(*backend, "host_getIdents", {"list"}), Value(List{Value(List{"client1.test.local"})}));
  // An unknown return type is refused before sending, so no third host_getIdents appears in the
  // record checked below.
  EXPECT_THROW(call_as_client(*backend, "host_getIdents", {"set"}), kelm::exceptions::ValueError);

  // The foreign record comes first, so a filter that merely kept the first element would fail.
  server_.answers["productOnClient_getObjects"] =
      List{product_on_client("client2.test.local"), product_on_client("client1.test.local")};
  const Value records = call_as_client(*backend, "productOnClient_getObjects", {}, {{"productId", "p1"}});
  ASSERT_EQ(records.as_list().size(), 1U);
  EXPECT_EQ(*records.as_list()[0].as_map().find("clientId"), Value("client1.test.local"));

  // "dict" is sent in both host_getIdents calls, though the caller used the default once and
  // "list" once. Four calls in all confirm that the "set" call was not forwarded.
  EXPECT_THAT(server_.forwarded(),
              ::testing::ElementsAre(R"(host_getObjects [null,{}])", R"(host_getIdents ["dict",{}])",
                                     R"(host_getIdents ["dict",{}])", R"(productOnClient_getObjects [null,{"productId":"p1"}])"));
}

TEST_F(DepotForwardingTest, RefusedCallsSendNothing) {
  // Here host_getObjects has no self rule, so even the caller's own key is hidden and may not be
  // used in a filter. log_write has no rule at all.
  const auto backend = depot(Flavour::protected_,
                             "host_getObjects$ : kelm_client(attributes(!kelmHostKey))\n"
                             "host_updateObject$ : self\n"
                             "productOnClient_createObjects$ : self\n"
                             "productOnClient_delete$ : self\n"
                             "host_renameKelmClient$ : self\n");
  struct Case {
    std::string method;
    List args;
    Map kwargs;
    std::string error;
  };
  // One row per reason for refusal: a hidden filter attribute, a foreign object, a list with one
  // foreign object among allowed ones, a missing clientId, a wildcard clientId, a method refused
  // even with self and the caller's own id, and a method without a rule. A missing clientId is
  // bound to its null default and reported as None.
  const std::vector<Case> cases = {
      {"host_getObjects", {}, {{"kelmHostKey", "x"}}, "No permission for attribute kelmHostKey"},
      {"host_updateObject", {host("client2.test.local", kKey2)}, {}, "No permission for host/id: client2.test.local"},
      {"productOnClient_createObjects",
       {Value(List{product_on_client("client1.test.local"), product_on_client("client2.test.local")})},
       {},
       "No permission for productOnClient/clientId: client2.test.local"},
      {"productOnClient_delete", {"p1"}, {}, "No permission for productOnClient/clientId: None"},
      {"productOnClient_delete", {"p1", nullptr, "client*"}, {}, "No permission for productOnClient/clientId: client*"},
      {"host_renameKelmClient", {"client1.test.local", "new.test.local"}, {}, "No permission for method 'host_renameKelmClient'"},
      {"log_write", {"x"}, {}, "No permission for method 'log_write'"},
  };
  for (const Case& c : cases) {
    try {
      (void)call_as_client(*backend, c.method, c.args, c.kwargs);
      ADD_FAILURE() << c.method << " was not refused";
    } catch (const KelmServicePermissionError& error) {
      // Comparing the whole message pins the reason, so a case cannot pass by being refused on
      // other grounds.
      EXPECT_EQ(error.message(), c.error) << c.method;
    }
  }
  // Checked once after the loop, so it covers all the cases: each was refused before its call was
  // sent.
  EXPECT_TRUE(server_.forwarded().empty());

  // The caller's own objects go through.
  (void)call_as_client(*backend, "host_updateObject", {host("client1.test.local", kKey1)});
  (void)call_as_client(*backend, "productOnClient_delete", {"p1", nullptr, List{"client1.test.local"}});
  // The same two methods pass with client1's own host and a clientId list naming client1, so the
  // refusals above came from the arguments and not from the methods.
  EXPECT_THAT(server_.forwarded(), ::testing::SizeIs(2));
}

TEST_F(DepotForwardingTest, ExecutingOnADepotPublishesOneRequest) {
  REQUIRE_REDIS();
  // The returned prefix marks the keys of this test and is needed again for the cleanup at the
  // end.
  const std::string prefix = redis::testing::use_test_server();
  // This backend has no worker id and no Redis access, so the request fails with an exception and
  // is not silently dropped.
  EXPECT_THROW(depot(Flavour::unprotected)->execute_rpc_on_depot("depot1.test.local", "network_sendBroadcast"),
               std::runtime_error);
  const auto backend = depot(Flavour::unprotected, ".* : all\n", true, "Node:2");
  // Each backend read the interface; only what follows counts.
  server_.sent.resize(1);
  // Taken before and after the two requests, so the expiry can be checked as a range without
  // knowing the exact moment of creation.
  const std::int64_t before = kelm::messagebus::timestamp();
  backend->execute_rpc_on_depot("depot1.test.local", "dhcpd_deleteHost", ObjectValue(Value(List{"client1.test.local"})));
  // Leaves out the parameters to check that the message still carries an empty list.
  backend->execute_rpc_on_depot("depot1.test.local", "kelmpxeconfd_updatePXEBootConfiguration");
  const std::int64_t after = kelm::messagebus::timestamp();

  // The range from "-" to "+" reads the whole stream, oldest first, so the messages come back in
  // the order of the calls.
  const auto entries = redis::parse_stream_entries(redis::redis_client().command(
      "XRANGE", messagebus::Transport(redis::testing::test_access()).channel_stream_key("service:depot:depot1.test.local:jsonrpc"), "-", "+"));
  ASSERT_EQ(entries.size(), 2U);
  std::vector<kelm::messagebus::Message> messages;
  // The value of the entry's first field holds the packed message.
  for (const auto& stored : entries) messages.push_back(kelm::messagebus::Message::from_msgpack(stored.fields[0].second));
  EXPECT_EQ(messages[0].type(), "jsonrpc_request");
  // The worker id was given as "Node:2", so this also checks that the sender name is in lower
  // case.
  EXPECT_EQ(messages[0].get("sender"), Value("service_worker:node:2"));
  EXPECT_EQ(messages[0].get("method"), Value("dhcpd_deleteHost"));
  EXPECT_EQ(messages[0].get("params"), Value(List{"client1.test.local"}));
  EXPECT_EQ(messages[1].get("params"), Value(List{}));
  for (const auto& message : messages) {
    EXPECT_EQ(message.get("channel"), Value("service:depot:depot1.test.local:jsonrpc"));
    // A message created at time t expires at t + 30000. As t lies between before and after, the
    // expiry lies between those two bounds.
    EXPECT_GE(message.expires(), before + 30000);
    EXPECT_LE(message.expires(), after + 30000);
  }
  // Nothing reached the configuration server.
  EXPECT_TRUE(server_.forwarded().empty());
  // Removes the stream again, since entries left under this prefix could upset the count of two in
  // a later run.
  redis::testing::delete_test_keys(prefix);
}

}  // namespace
}  // namespace vozarerid::backend
