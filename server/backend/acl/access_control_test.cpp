/*
 * Tests the path from acl text to a decision: which lines a method takes, which of them fit a
 * session, what a refusal says and logs, and how a reload behaves. The helpers user() and host()
 * build callers, map_of() parses text into a map, and taken() turns the outcome of a match into
 * one string, so that the tables can list grants and refusals side by side. taken() also runs
 * check_session() each time and so holds the two functions to the same answer. The last test reads
 * the acl.conf from the source tree and pins what it grants to clients, depots, staff and admins.
 */
#include "server/backend/acl/access_control.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::backend::acl {
namespace {

using kelm::exceptions::BackendPermissionDeniedError;
// The kind is left at its default, which has to be the user kind for the sys_user and sys_group
// expectations to hold. Membership in a group and is_admin are set apart, since entries look at
// the first and check_role() at the second.
CallContext user(std::string name, std::set<std::string> groups = {}, bool is_admin = false) {
  Caller caller;
  caller.name = std::move(name);
  caller.groups = std::move(groups);
  caller.is_admin = is_admin;
  return CallContext::of(std::move(caller));
}

CallContext host(std::string id, CallerKind kind) {
  Caller caller;
  caller.kind = kind;
  // Copied here and moved on the next line; the other way round the name would be taken from a
  // moved-from string.
  caller.name = id;
  caller.host_id = std::move(id);
  // Just clients get the flag, so get_client_id() yields none for a depot although it has a host
  // id.
  caller.client_host = kind == CallerKind::client;
  return CallContext::of(std::move(caller));
}

const CallContext kNoSession = CallContext::no_session();

// "<type>[(<id>)]" of each entry taken, or the refusal's message.
std::string taken(const AclMap& map, std::string_view method, const CallContext* context) {
  // A null context stands for no session, which lets the tables write nullptr for that case.
  const CallContext& session = context == nullptr ? kNoSession : *context;
  try {
    std::string out;
    for (const auto& entry : match_session(map.find(method), method, session)) {
      out += (out.empty() ? "" : " ") + std::string(ace_type_name(entry.type));
      if (entry.id) out += "(" + *entry.id + ")";
    }
    // The cheap check agrees with the full one.
    check_session(map.find(method), method, session);
    // Reached when both functions admit the caller. Had check_session() thrown, the handler would
    // have returned a refusal text, and the comparison in the test would fail.
    return out;
  } catch (const BackendPermissionDeniedError& error) {
    // The opposite case: where the full match refuses, the cheap check has to refuse as well.
    EXPECT_THROW(check_session(map.find(method), method, session), BackendPermissionDeniedError);
    return "refused: " + error.message();
  }
}

AclMap map_of(std::string_view text, std::vector<std::string> methods) {
  // The map holds copies of the entries, so the parsed list may go at the end of the statement.
  // Patterns are resolved just for the names in methods.
  return AclMap(parse_acl_text(text, "acl.conf", {.admingroup = "admins"}), methods, "acl.conf");
}

// host_getObjects is decided by host_.*, so the later line for all does not help bob. For
// config_getObjects the two neighbouring config_get.* lines add up, and config_.* ends the run
// before carol's line.
TEST(AccessControlTest, TheFirstMatchingPatternDecides) {
  const auto map = map_of(
      "host_.* : sys_group(admins)\n"
      "host_getObjects : all\n"
      "config_get.* : sys_user(alice)\n"
      "config_get.* : sys_user(bob)\n"
      "config_.* : all\n"
      "config_get.* : sys_user(carol)\n",
      {"host_getObjects", "config_getObjects", "product_getObjects"});
  const auto bob = user("bob");
  const auto admin = user("root", {"admins"});
  EXPECT_EQ(taken(map, "host_getObjects", &bob), "refused: No permission for method 'host_getObjects'");
  EXPECT_EQ(taken(map, "host_getObjects", &admin), "sys_group(admins)");
  // Lines repeating the pattern text add their entries until another pattern matches.
  EXPECT_EQ(map.find("config_getObjects")->size(), 2u);
  EXPECT_EQ(taken(map, "config_getObjects", &bob), "sys_user(bob)");
  // A method the map was built for but no line matches has an empty list, while an unknown name
  // gives null; the next checks show that even the admin is refused then.
  EXPECT_TRUE(map.find("product_getObjects")->empty());
  EXPECT_EQ(map.find("unknown_method"), nullptr);
  EXPECT_EQ(taken(map, "unknown_method", &admin), "refused: No permission for method 'unknown_method'");
}

TEST(AccessControlTest, SessionsTakeTheEntriesThatFitThem) {
  const auto map = map_of(
      "self_only : self\n"
      "m : all; self; sys_user(attributes(x)); sys_user(alice); sys_group(admins); kelm_client; kelm_client(c1.local); "
      "kelm_depotserver(d1.local); kelm_depotserver(attributes(x))\n",
      {"self_only", "m"});
  // One session of each sort: a plain user, a member of the admin group, two clients of which one
  // is named in the list, and two depots likewise.
  const CallContext alice = user("alice", {"staff"});
  const CallContext admin = user("bob", {"admins"});
  const CallContext client = host("c1.local", CallerKind::client);
  const CallContext other_client = host("c2.local", CallerKind::client);
  const CallContext depot = host("d1.local", CallerKind::depot);
  const CallContext configserver = host("cs.local", CallerKind::depot);
  const CallContext unauthenticated = CallContext::unauthenticated();

  // The texts list entries in the order of the acl line. An entry with attributes(x) but no id
  // prints without brackets and fits the whole kind: alice gets sys_user from it and again
  // sys_user(alice), and cs.local gets kelm_depotserver though just d1.local is named.
  const struct {
    const char* method;
    const CallContext* session;
    const char* expected;
  } cases[] = {
      {"self_only", &client, "self(c1.local)"},
      {"self_only", &depot, "self(d1.local)"},
      {"self_only", &alice, "refused: No permission for method 'self_only'"},
      {"m", &alice, "all sys_user sys_user(alice)"},
      {"m", &admin, "all sys_user sys_group(admins)"},
      {"m", &client, "all self(c1.local) kelm_client kelm_client(c1.local)"},
      {"m", &other_client, "all self(c2.local) kelm_client"},
      {"m", &depot, "all self(d1.local) kelm_depotserver(d1.local) kelm_depotserver"},
      {"m", &configserver, "all self(cs.local) kelm_depotserver"},
      {"m", nullptr, "refused: Invalid session"},
      {"m", &unauthenticated, "refused: Invalid user type"},
  };
  for (const auto& c : cases) EXPECT_EQ(taken(map, c.method, c.session), c.expected) << c.method;
  // The stored "self" entry stays unbound.
  EXPECT_FALSE(map.find("self_only")->front().id.has_value());
}

TEST(AccessControlTest, ARefusalIsLoggedAndNoListRefusesEverything) {
  kelm::testing::LogCapture log;
  // Nothing is loaded, so the snapshot is null and the log line shows an empty file name.
  AccessControlList acl;
  const auto alice = user("alice");
  EXPECT_THROW(acl.check_access("host_getObjects", alice), BackendPermissionDeniedError);
  EXPECT_TRUE(log.contains(kelm::logging::INFO,
                           "No matching ACE found for method 'host_getObjects' and user 'alice' in acl file ''"));
}

TEST(AccessControlTest, AReloadKeepsThePreviousMapWhenTheFileIsBroken) {
  kelm::testing::TempDir dir;
  const auto file = dir / "acl.conf";
  const std::vector<std::string> methods = {"host_getObjects"};
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before load() reads it.
  std::ofstream(file) << "host_getObjects : sys_user(alice)\n";
  AccessControlList acl;
  acl.load(file, methods, {});
  const auto alice = user("alice");
  const auto bob = user("bob");
  EXPECT_NO_THROW(acl.check_access("host_getObjects", alice));

  // Opening the stream again replaces the old content. The first line is valid and would admit
  // bob, so his refusal below shows that a file with one bad line is not applied in part.
  std::ofstream(file) << "host_getObjects : sys_user(bob)\nbroken line\n";
  kelm::testing::LogCapture log;
  EXPECT_FALSE(acl.reload(file, methods, {}));
  EXPECT_NO_THROW(acl.check_access("host_getObjects", alice));
  EXPECT_THROW(acl.check_access("host_getObjects", bob), BackendPermissionDeniedError);
  bool logged = false;
  for (const auto& record : log.records()) {
    // Compared by prefix because the reason, which comes from the error itself, follows the colon.
    logged |= record.levelno == kelm::logging::ERROR &&
              record.message.starts_with("Failed to read acl file '" + file.string() +
                                         "', keeping the previous access rules: ");
  }
  EXPECT_TRUE(logged);

  std::ofstream(file) << "host_getObjects : sys_user(bob)\n";
  EXPECT_TRUE(acl.reload(file, methods, {}));
  EXPECT_NO_THROW(acl.check_access("host_getObjects", bob));
  // The new map replaces the old one as a whole; alice's earlier right is not merged into it.
  EXPECT_THROW(acl.check_access("host_getObjects", alice), BackendPermissionDeniedError);
}

TEST(AccessControlTest, PoliciesOfTheThreeFlavours) {
  const auto internal = CallContext::internal();
  // An empty list from the plain policy is a grant; a refusal would be an exception.
  EXPECT_TRUE(PlainAccess().get_ace(internal, "anything").empty());
  const auto unprotected = UnprotectedAccess().get_ace(kNoSession, "anything");
  ASSERT_EQ(unprotected.size(), 1u);
  EXPECT_EQ(unprotected[0], rpcace_allow_all());
  EXPECT_TRUE(rpcace_allow_all().matches("anything"));

  auto acl = std::make_shared<AccessControlList>();
  // Installed after parsing from text, so no file is needed. The policy shares ownership of this
  // list.
  acl->install(std::make_shared<const AclMap>(map_of("host_.* : self; sys_group(admins)", {"host_getObjects"})));
  const ProtectedAccess policy(acl);
  EXPECT_THROW(policy.check_access(kNoSession, "host_getObjects"), BackendPermissionDeniedError);
  EXPECT_THROW(policy.check_role(kNoSession, "admin"), BackendPermissionDeniedError);
  EXPECT_THROW(policy.get_client_id(kNoSession), BackendPermissionDeniedError);

  // In-process callers say so and may do everything, also on the protected backend.
  EXPECT_EQ(policy.get_ace(internal, "host_getObjects"), AceList{rpcace_allow_all()});
  EXPECT_NO_THROW(policy.check_access(internal, "host_getObjects"));
  EXPECT_NO_THROW(policy.check_role(internal, "admin"));
  EXPECT_EQ(policy.get_client_id(internal), std::nullopt);

  const auto client = host("c1.local", CallerKind::client);
  const auto entries = policy.get_ace(client, "host_getObjects");
  ASSERT_EQ(entries.size(), 1u);
  // The stored entry is self without an id; the caller's copy carries its host id.
  EXPECT_EQ(entries[0].id, "c1.local");
  EXPECT_EQ(policy.get_client_id(client), "c1.local");
  try {
    // If this call returned, ADD_FAILURE() would report it; the handler is there to compare the
    // message, as three refusals share one exception type.
    policy.check_role(client, "admin");
    ADD_FAILURE();
  } catch (const BackendPermissionDeniedError& error) {
    EXPECT_EQ(error.message(), "Insufficient permissions");
  }
  // This client is no admin, yet it gets ValueError, because the role name is looked at before the
  // caller's rights.
  EXPECT_THROW(policy.check_role(client, "superuser"), kelm::exceptions::ValueError);
  try {
    // A client host with an empty id is refused, whereas the admin below, who is no client host,
    // gets no value.
    policy.get_client_id(host("", CallerKind::client));
    ADD_FAILURE();
  } catch (const BackendPermissionDeniedError& error) {
    EXPECT_EQ(error.message(), "Invalid host id");
  }
  // Both settings matter here: check_role() needs the flag, get_ace() the group admins.
  const auto admin = user("root", {"admins"}, true);
  EXPECT_NO_THROW(policy.check_role(admin, "admin"));
  EXPECT_EQ(policy.get_client_id(admin), std::nullopt);
  EXPECT_EQ(policy.get_ace(admin, "host_getObjects").size(), 1u);
  try {
    // An unauthenticated session passes the test for a missing session and fails at the admin
    // test, hence this message and not Invalid session.
    policy.check_role(CallContext::unauthenticated(), "admin");
    ADD_FAILURE();
  } catch (const BackendPermissionDeniedError& error) {
    EXPECT_EQ(error.message(), "Insufficient permissions");
  }
}

TEST(AccessControlTest, TheDefaultListNarrowsClients) {
  // Without the environment variable the path is taken from the working directory, so the test has
  // to run in the source root then.
  const auto path =
      std::filesystem::path(std::getenv("VOZARERID_SOURCE_DIR") ? std::getenv("VOZARERID_SOURCE_DIR") : ".") /
      "data/etc/backendManager/acl.conf";
  const auto entries = read_acl_file(path, {.admingroup = "kelmadmin"});
  // Looks at the parsed entries and not at the map, so that the rule holds for the whole list and
  // not just for the methods named below.
  for (const auto& entry : entries) {
    EXPECT_FALSE(entry.pattern() == ".*" && entry.type == AceType::self) << "self under .*";
  }
  // Each method used in the table has to stand here; one left out would be refused for lack of a
  // map entry and not because of the list.
  const std::vector<std::string> methods = {"host_getObjects",       "host_updateObjects",
                                            "host_createKelmClient", "user_getCredentials",
                                            "configState_getValues", "productOnClient_updateObjects",
                                            "product_getObjects",    "backend_deleteBase",
                                            "backend_info",          "log_read",
                                            "objectToGroup_getObjects", "log_write"};
  const AclMap map(entries, methods);
  const auto client = host("c1.local", CallerKind::client);
  const auto depot = host("d1.local", CallerKind::depot);
  const auto admin = user("adm", {"kelmadmin"});
  const auto staff = user("joe", {"staff"});
  // A client's expected text shows how far it is narrowed: self(c1.local) alone binds it to its
  // own host, while an added kelm_client also grants what that entry allows.
  const struct {
    const char* method;
    const CallContext* session;
    const char* expected;
  } cases[] = {
      {"host_getObjects", &client, "self(c1.local) kelm_client"},
      {"host_updateObjects", &client, "refused: No permission for method 'host_updateObjects'"},
      {"host_createKelmClient", &client, "refused: No permission for method 'host_createKelmClient'"},
      {"user_getCredentials", &client, "kelm_client"},
      {"configState_getValues", &client, "self(c1.local)"},
      {"productOnClient_updateObjects", &client, "self(c1.local)"},
      {"product_getObjects", &client, "kelm_client"},
      {"backend_deleteBase", &client, "refused: No permission for method 'backend_deleteBase'"},
      {"backend_info", &staff, "all"},
      {"log_read", &staff, "refused: No permission for method 'log_read'"},
      // Clients write logs; the method itself keeps them to their own host's.
      {"log_write", &client, "kelm_client"},
      {"log_read", &client, "refused: No permission for method 'log_read'"},
      {"backend_deleteBase", &admin, "sys_group(kelmadmin)"},
      {"host_updateObjects", &depot, "kelm_depotserver"},
      // Memberships name no client: "self" cannot narrow them.
      {"objectToGroup_getObjects", &client, "kelm_client"},
  };
  for (const auto& c : cases) EXPECT_EQ(taken(map, c.method, c.session), c.expected) << c.method;
  // The checks below pick entries by position, so host_getObjects needs at least four entries in
  // the list, and moving them in acl.conf means changing the indexes here.
  const auto host_entries = *map.find("host_getObjects");
  // Each check passes a list of one entry, so the answer comes from that entry alone: the fourth
  // hides the two secrets but shows the description, and the third is the self entry.
  EXPECT_FALSE(attribute_admitted({host_entries[3]}, "kelmHostKey"));
  EXPECT_FALSE(attribute_admitted({host_entries[3]}, "oneTimePassword"));
  EXPECT_TRUE(attribute_admitted({host_entries[3]}, "description"));
  EXPECT_TRUE(only_self_entries({host_entries[2]}));
}

}  // namespace
}  // namespace vozarerid::backend::acl
