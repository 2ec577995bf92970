#include "server/backend/core/backend.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <fstream>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/objects/object_registry.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/main/groups/method_groups.hpp"

namespace vozarerid::backend {
namespace {

using kelm::types::Map;
using kelm::types::Value;

// Keeps each message in its dictionary form, so that tests can compare single fields after the
// send has returned.
class EventRecorder : public EventSink {
 public:
  void send(const kelm::messagebus::Message& message) override { messages.push_back(message.to_dict()); }
  std::vector<Map> messages;
};

// Hooks of the test composition write here.
std::vector<std::string> g_calls;
// The hooks are plain functions and cannot capture a backend, so they look at this pointer. `make`
// sets it once the constructor has returned, so it always means the backend made last.
Backend* g_backend = nullptr;

// Also says "off" when no backend is set, so the answer means something only after `make`.
std::string events_state() { return g_backend != nullptr && g_backend->events_enabled() ? "on" : "off"; }
void dhcpd_reload(rpc::BackendProtocol&) { g_calls.push_back("dhcpd reload"); }
void host_control_reload(rpc::BackendProtocol&) { g_calls.push_back("hostcontrol reload"); }
void pxe_reload(rpc::BackendProtocol&) { g_calls.push_back("pxe reload"); }
void dhcpd_shutdown(rpc::BackendProtocol&) { g_calls.push_back("dhcpd shutdown events " + events_state()); }
void pxe_shutdown(rpc::BackendProtocol&) { g_calls.push_back("pxe shutdown events " + events_state()); }
void failing_shutdown(rpc::BackendProtocol&) { throw std::runtime_error("hook failed"); }

// Takes the production list and swaps only the hooks under test, so registrations, initialisers
// and group order stay the real ones. The parameter lets a test put in a shutdown hook that
// throws.
std::vector<MethodGroup> composition(void (*dhcpd_shutdown_hook)(rpc::BackendProtocol&) = &dhcpd_shutdown) {
  std::vector<MethodGroup> groups(main::method_groups().begin(), main::method_groups().end());
  groups[rpc::method_group_index(groups, "RPCHostControlMixin")].reload = &host_control_reload;
  groups[rpc::method_group_index(groups, "RPCDHCPDControlMixin")].reload = &dhcpd_reload;
  groups[rpc::method_group_index(groups, "RPCDHCPDControlMixin")].shutdown = dhcpd_shutdown_hook;
  groups[rpc::method_group_index(groups, "RPCKelmPXEConfdControlMixin")].reload = &pxe_reload;
  groups[rpc::method_group_index(groups, "RPCKelmPXEConfdControlMixin")].shutdown = &pxe_shutdown;
  return groups;
}

// Backends of the depot-server role need no database: their set-up is a stand-in here.
class BackendTest : public ::testing::Test {
 protected:
  // The files have to exist before a backend is made, because the protected flavour loads the
  // access list in its constructor. The temporary stream is closed at the end of its statement, so
  // the rule is on disk by then.
  void SetUp() override {
    g_calls.clear();
    std::ofstream(dir_.path() / "acl.conf") << ".* : all\n";
    // The global configuration and the hardware-audit files are read below the temporary root.
    std::filesystem::create_directories(dir_.path() / "etc/kelm");
    // The root applies to the whole process, which is why `TearDown` has to reset it: later tests
    // would otherwise look below a directory that is gone.
    kelm::utils::set_fixed_path_root(dir_.path().string());
  }
  void TearDown() override {
    kelm::utils::set_fixed_path_root("");
    g_backend = nullptr;
  }

  // `extend.d` is only named here, not created; a test that wants extension methods creates it.
  // Options left out keep their defaults, so deprecated methods are provided.
  BackendSettings settings(std::string role = "depotserver", std::optional<std::string> worker_id = {}) const {
    return {.server_role = std::move(role),
            .depot_id = "depot.test.local",
            .acl_file = dir_.path() / "acl.conf",
            .extension_config_dir = dir_.path() / "extend.d",
            .worker_id = std::move(worker_id)};
  }
  BackendParts parts(std::span<const MethodGroup> groups = main::method_groups()) {
    BackendParts parts;
    // Default connection settings are enough, because only the configuration-server role connects
    // during construction.
    parts.mysql = std::make_unique<mysql::MySQLConnection>(mysql::MySQLSettings{});
    parts.groups = groups;
    // A set-up that does nothing still counts as given, so the constructor does not ask a
    // configuration server for its interface. The method interface therefore stays empty in these
    // tests.
    parts.depot_server_init = [](Backend&) {};
    return parts;
  }
  // Also points `g_backend` at the new backend. The groups may be a local vector of the test,
  // since the constructor copies them.
  std::shared_ptr<Backend> make(Flavour flavour, std::span<const MethodGroup> groups = main::method_groups(),
                                std::optional<std::string> worker_id = {}) {
    auto backend = std::make_shared<Backend>(flavour, settings("depotserver", std::move(worker_id)), events_, parts(groups));
    g_backend = backend.get();
    return backend;
  }

  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

// Caller and method are the same for the three flavours, so only the flavour can make the
// difference. The access file allows everything, so the refusal at the end comes from the missing
// session and not from a rule.
TEST_F(BackendTest, AccessOfTheFlavours) {
  const auto no_session = acl::CallContext::no_session();
  EXPECT_TRUE(make(Flavour::plain)->get_ace(no_session, "host_getObjects").empty());
  const acl::AceList unprotected = make(Flavour::unprotected)->get_ace(no_session, "host_getObjects");
  ASSERT_EQ(unprotected.size(), 1u);
  EXPECT_EQ(unprotected[0], acl::rpcace_allow_all());
  // A caller without a session: the protected flavour refuses.
  EXPECT_THROW(make(Flavour::protected_)->get_ace(no_session, "host_getObjects"),
               kelm::exceptions::KelmServicePermissionError);
}

// Without an event sink or a database connection a backend fails loudly instead of running without.
TEST_F(BackendTest, ABackendNeedsAnEventSinkAndADatabase) {
  EXPECT_THROW(Backend(Flavour::plain, settings(), nullptr, parts()), std::invalid_argument);
  // Empty parts lack the method groups as well, but the database is checked first; both checks
  // raise the same exception type.
  EXPECT_THROW(Backend(Flavour::plain, settings(), events_, BackendParts{}), std::invalid_argument);
}

// The records of the loaded extension methods stay with the backend, in loading order.
TEST_F(BackendTest, KeepsTheRecordsOfLoadedExtensionMethods) {
  // There is no extension directory yet, so nothing is loaded.
  EXPECT_TRUE(make(Flavour::plain)->extender_method_info().empty());

  std::filesystem::create_directories(dir_.path() / "extend.d");
  // One new name and one that a group already registers, to show both a plain record and an
  // overwriting one.
  std::ofstream(dir_.path() / "extend.d" / "10-site.conf")
      << "config = {\"library\": \"" VOZARERID_TEST_EXTENSION_A "\", \"methods\": [\"site_tag\", \"host_getObjects\"]}\n";
  const auto backend = make(Flavour::plain);
  std::vector<std::string> records;
  for (const rpc::ExtenderMethod& record : backend->extender_method_info()) {
    std::string signature;
    // Each parameter becomes "name:type " with a trailing space. An empty type leaves nothing
    // after the colon, so `**filter` ends up as "**filter: " right before the closing bracket in
    // the expected text.
    for (const auto& [name, type] : record.signature) signature += fmt::format("{}:{} ", name, type);
    records.push_back(fmt::format("{} ({}) {}{}", record.name, signature, record.file.filename().string(),
                                  record.overwrite ? " overwrite" : ""));
  }
  EXPECT_THAT(records, ::testing::ElementsAre("site_tag () 10-site.conf",
                                              "host_getObjects (attributes:list[str] | None **filter: ) 10-site.conf overwrite"));
  // The record alone would not prove that the method can be called, so it is run through the
  // registry as well.
  EXPECT_EQ(kelm::objects::to_value(backend->registry().call(acl::CallContext::internal(), "site_tag")), Value("a"));
}

TEST_F(BackendTest, EventsOnlyInAWorkerAndWhileEnabled) {
  auto backend = make(Flavour::unprotected);
  // Events are enabled here, so it is the missing worker id alone that drops this one.
  backend->send_messagebus_event("host_created", {{"id", "c.test.local"}});
  EXPECT_TRUE(events_->messages.empty()) << "no worker";
  EXPECT_FALSE(backend->messagebus_user_id());
  EXPECT_THROW(backend->execute_rpc_on_depot("depot.test.local", "backend_info"), std::runtime_error);

  // The capital letter in the id shows that the bus name is put in lower case.
  backend = make(Flavour::unprotected, main::method_groups(), "Node:2");
  EXPECT_EQ(backend->messagebus_user_id(), "service_worker:node:2");
  {
    auto disabled = backend->events_disabled();
    backend->send_messagebus_event("host_created", {{"id", "c.test.local"}});
    // A nested scope restores the outer scope's value.
    { auto nested = backend->events_disabled(); }
    // The nested scope found the flag at false and put false back. If it simply set true, events
    // would be on again inside the outer scope.
    EXPECT_FALSE(backend->events_enabled());
  }
  EXPECT_TRUE(events_->messages.empty());
  // The scope is left by an exception, and the flag still has to come back, as a failed restore
  // would need.
  try {
    auto disabled = backend->events_disabled();
    throw std::runtime_error("restore failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(backend->events_enabled());

  // No database session is open, so the event leaves at once and can be counted right after the
  // call.
  backend->send_messagebus_event("host_created", {{"type", "KelmClient"}, {"id", "c.test.local"}});
  ASSERT_EQ(events_->messages.size(), 1u);
  const Map& message = events_->messages[0];
  EXPECT_EQ(message.at("type"), Value("event"));
  EXPECT_EQ(message.at("channel"), Value("event:host_created"));
  EXPECT_EQ(message.at("sender"), Value("service_worker:node:2"));
  EXPECT_EQ(message.at("event"), Value("host_created"));
  EXPECT_EQ(message.at("data"), Value(Map{{"type", "KelmClient"}, {"id", "c.test.local"}}));
  // Needs a worker with events enabled: otherwise the call returns before it looks at the name.
  EXPECT_THROW(backend->send_messagebus_event("", {}), kelm::exceptions::ValueError);
}

// backend_exit ends the call's session through the end that the composition root gives the
// backend; a backend without one (outside a worker) ends nothing.
TEST_F(BackendTest, ExitEndsTheSessionThroughTheComposedEnd) {
  std::vector<std::string> ended;
  BackendParts with_end = parts();
  with_end.end_session = [&ended](acl::CallContext context) -> boost::asio::awaitable<void> {
    const auto* session = std::any_cast<std::string>(&context.session());
    ended.push_back(session == nullptr ? "<none>" : *session);
    co_return;
  };
  // Built directly, because `make` has no way to pass an `end_session` part.
  const Backend backend(Flavour::unprotected, settings(), events_, std::move(with_end));
  (void)backend.registry().call(acl::CallContext::internal().with_session(std::string("s1")), "backend_exit");
  (void)backend.registry().call(acl::CallContext::internal(), "backend_exit");
  // The end is called for the context without a session too; the backend leaves it to the callback
  // to tell them apart.
  EXPECT_EQ(ended, (std::vector<std::string>{"s1", "<none>"}));

  const auto without_end = make(Flavour::unprotected);
  EXPECT_TRUE(kelm::objects::to_value(without_end->registry().call(
                                          acl::CallContext::internal().with_session(std::string("s2")), "backend_exit"))
                  .is_null());
  // Still the two entries from before: "s2" reached no callback, and the method answered null.
  EXPECT_EQ(ended.size(), 2u);
}

TEST_F(BackendTest, ShutdownRunsEachHookOnceWithEventsOff) {
  const auto groups = composition();
  auto backend = make(Flavour::unprotected, groups);
  backend->shutdown();
  // `ElementsAre` wants exactly these entries, so a hook run twice would fail here. The "off" is
  // recorded inside the hook, while the next checks look at the flag after `shutdown` has
  // returned.
  EXPECT_THAT(g_calls, ::testing::ElementsAre("dhcpd shutdown events off", "pxe shutdown events off"));
  EXPECT_TRUE(backend->shutting_down());
  EXPECT_TRUE(backend->events_enabled());

  const auto failing = composition(&failing_shutdown);
  backend = make(Flavour::unprotected, failing);
  // The hook's exception reaches the caller of `shutdown`, yet the flag is true again afterwards.
  EXPECT_THROW(backend->shutdown(), std::runtime_error);
  EXPECT_TRUE(backend->events_enabled());
}

TEST_F(BackendTest, ReloadOrderAndTheAccessListOfTheProtectedFlavour) {
  const auto groups = composition();
  auto unprotected = make(Flavour::unprotected, groups);
  unprotected->reload_config();
  // Host control is patched before DHCP in `composition`, but the reload order is fixed by the
  // backend and not by who sets a hook first.
  EXPECT_THAT(g_calls, ::testing::ElementsAre("dhcpd reload", "hostcontrol reload", "pxe reload"));
  EXPECT_EQ(unprotected->access_control_list(), nullptr);

  auto protected_backend = make(Flavour::protected_, groups);
  // Taken right after construction, so it shows that the list was already loaded there.
  const auto before = protected_backend->access_control_list()->snapshot();
  ASSERT_NE(before, nullptr);
  protected_backend->reload_config();
  // The access file has not changed; a differing snapshot therefore shows that a reload swaps in a
  // newly built one instead of keeping the old.
  EXPECT_NE(protected_backend->access_control_list()->snapshot(), before);
}

TEST_F(BackendTest, UnknownRoleFails) {
  // The other parts are complete, so the role is the only thing that can be refused.
  EXPECT_THROW(Backend(Flavour::unprotected, settings("client"), events_, parts()), kelm::exceptions::ValueError);
}

// A configuration server with its database.
class ConfigServerBackend : public mysql::testing::ScratchDatabase {
 protected:
  void SetUp() override {
    ScratchDatabase::SetUp();
    // A skip in the base class only returns from its own SetUp, so this one has to stop by itself
    // before it uses a database that is not there.
    if (IsSkipped()) return;
    auto scope = mysql().session();
    mysql::create_tables(scope.session());
    // The session that created the tables is closed before the pool reads the table definitions,
    // which have to exist by then.
    scope.close();
    mysql().read_tables();
  }
  // The backend has its own connections to the scratch database, so it goes before the base class
  // tears down.
  void TearDown() override {
    backend_.reset();
    ScratchDatabase::TearDown();
  }
  // Opens a second pool on the fixture's database, so rows written through `mysql()` beforehand
  // are visible to the new backend. No access file is written in this fixture; the unprotected
  // flavour does not read one.
  Backend& make(std::optional<std::string> worker_id = {}) {
    BackendParts parts;
    parts.groups = main::method_groups();
    parts.mysql = std::make_unique<mysql::MySQLConnection>(mysql::testing::test_settings(database()));
    backend_ = std::make_unique<Backend>(
        Flavour::unprotected,
        BackendSettings{.server_role = "configserver",
                        .depot_id = "config.test.local",
                        .acl_file = dir_.path() / "acl.conf",
                        .extension_config_dir = dir_.path() / "extend.d",
                        .worker_id = std::move(worker_id)},
        events_, std::move(parts));
    return *backend_;
  }

  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::unique_ptr<Backend> backend_;
};

TEST_F(ConfigServerBackend, WithoutOwnHostRow) {
  // Has to exist before `make`, because the message is logged inside the constructor.
  kelm::testing::LogCapture capture;
  Backend& backend = make();
  EXPECT_FALSE(backend.kelm_host_key());
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Config server 'config.test.local' not found in database"));
  // A missing host row ends the key lookup, not the start: the pool remains usable.
  EXPECT_TRUE(backend.mysql().connected());
}

TEST_F(ConfigServerBackend, ReadsOwnHostKey) {
  (void)mysql::query::insert_object(
      mysql(), "HOST",
      kelm::objects::make_object("KelmConfigserver",
                                 {{"id", "config.test.local"}, {"kelmHostKey", "0123456789abcdef0123456789abcdef"}}),
      {});
  // Made after the insert, since the key is read only during construction. The row is a
  // KelmConfigserver while the backend asks for a KelmDepotserver, so this also checks that the
  // query finds the more specific type.
  Backend& backend = make();
  EXPECT_EQ(backend.kelm_host_key(), "0123456789abcdef0123456789abcdef");
}

TEST_F(ConfigServerBackend, EventsLeaveAfterTheCommitOnly) {
  Backend& backend = make("node:1");
  {
    auto scope = backend.mysql().session();
    // No session is passed, so the event attaches to the one open on this thread and has to wait
    // for it.
    backend.send_messagebus_event("host_deleted", {{"id", "a"}});
    EXPECT_TRUE(events_->messages.empty());
    // Closing the scope commits, and that releases the event.
    scope.close();
  }
  EXPECT_EQ(events_->messages.size(), 1u);
  // Here the exception leaves the scope without `close`, so the write is rolled back and its event
  // is dropped; the count stays at the one from the first block.
  try {
    auto scope = backend.mysql().session();
    backend.send_messagebus_event("host_deleted", {{"id", "b"}});
    throw std::runtime_error("write failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(events_->messages.size(), 1u) << "rolled back: no event";
}

TEST_F(ConfigServerBackend, ObjectMethodsThroughTheRegistry) {
  Backend& backend = make();
  (void)backend.registry().call(acl::CallContext::internal(), "host_createKelmClient", {"client1.test.local"}, {{"description", "first"}});
  // Read back through another method, which shows that the create call above was committed.
  EXPECT_EQ(kelm::objects::to_value(backend.registry().call(acl::CallContext::internal(), "host_getIdents")),
            Value(kelm::types::List{"client1.test.local"}));
  const kelm::objects::ObjectList hosts =
      backend.registry().call(acl::CallContext::internal(), "host_getObjects", {}, {{"id", "client1.test.local"}}).objects();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]->getType(), "KelmClient");
  EXPECT_EQ(hosts[0]->get("description"), Value("first"));
  // No key was passed on creation, so the backend made one: 32 lower-case hexadecimal digits.
  EXPECT_THAT(hosts[0]->get("kelmHostKey").as_string(), ::testing::MatchesRegex("[0-9a-f]{32}"));

  // A method that is not exposed yields "missing", so a wrong name fails as a readable difference
  // instead of through a null pointer.
  auto params_of = [&](std::string_view name) {
    const rpc::MethodInterface* entry = backend.get_method_interface(name);
    return entry == nullptr ? std::vector<std::string>{"missing"} : entry->params;
  };
  using Params = std::vector<std::string>;
  // A single star marks a parameter that may be left out, as the create call above did with most
  // of its own; the double star marks the keyword filter.
  EXPECT_EQ(params_of("host_getObjects"), (Params{"*attributes", "**filter"}));
  EXPECT_EQ(params_of("host_getIdents"), (Params{"*returnType", "**filter"}));
  EXPECT_EQ(params_of("host_insertObject"), Params{"host"});
  EXPECT_EQ(params_of("host_updateObjects"), Params{"hosts"});
  EXPECT_EQ(params_of("host_deleteObjects"), Params{"hosts"});
  EXPECT_EQ(params_of("host_delete"), Params{"id"});
  EXPECT_EQ(params_of("host_getTLSCertificate"), Params{"hostId"});
  EXPECT_EQ(params_of("host_createKelmClient"),
            (Params{"id", "*kelmHostKey", "*description", "*notes", "*hardwareAddress", "*ipAddress",
                    "*inventoryNumber", "*oneTimePassword", "*created", "*lastSeen", "*systemUUID"}));
  // Compares the two lists with each other and then fixes the length at 19, so a parameter added
  // to only one of them is noticed.
  EXPECT_EQ(params_of("host_createKelmConfigserver"), params_of("host_createKelmDepotserver"));
  EXPECT_EQ(params_of("host_createKelmDepotserver").size(), 19u);
  EXPECT_EQ(params_of("group_createHostGroup"), (Params{"id", "*description", "*notes", "*parentGroupId"}));
  EXPECT_EQ(params_of("group_delete"), Params{"id"});
  EXPECT_EQ(params_of("objectToGroup_create"), (Params{"groupType", "groupId", "objectId"}));
  EXPECT_EQ(params_of("objectToGroup_delete"), (Params{"groupType", "groupId", "objectId"}));
  EXPECT_EQ(params_of("objectToGroup_createObjects"), Params{"objectToGroups"});
  // Deprecated methods are listed because the settings of this fixture keep
  // `provide_deprecated_methods` at its default of true.
  const rpc::MethodInterface* hashes = backend.get_method_interface("group_getHashes");
  ASSERT_NE(hashes, nullptr);
  EXPECT_TRUE(hashes->deprecated);
  EXPECT_EQ(hashes->alternative_method, "group_getObjects");
  // Being absent from the interface does not mean being unregistered: the bulk insert is hidden
  // from the published list, yet the registry still holds it for in-process callers.
  EXPECT_EQ(backend.get_method_interface("host_bulkInsertObjects"), nullptr);
  EXPECT_EQ(backend.get_method_interface("host_updateObjectOnAuthenticate"), nullptr);
  EXPECT_TRUE(backend.registry().contains("host_bulkInsertObjects"));
}

}  // namespace
}  // namespace vozarerid::backend
