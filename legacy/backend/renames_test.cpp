/*
 * Runs the client and depot renames against a real file backend in a temporary directory and
 * compares the stored objects before and after. The fixture builds a small tree of hosts,
 * products, configs and groups, changes it through the extended backend and reads it back from the
 * file backend underneath. The tests cover a client rename, renames refused before a change, a
 * client rename whose write fails after the deletion, and a depot rename. For the failing write, a
 * second extended backend is stacked on a wrapper that throws for one chosen operation.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/file_backend.hpp"

namespace kelm::legacy::backend {
namespace rename_tests {

using kelm::testing::error_of;
using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

constexpr std::string_view kServer = "cs.test.local";

// Fails one operation of the wrapped file backend on request; everything else passes through.
class FailingBackend : public ExtendedBackend {
 public:
  // The wrapper and the extended backend built on it both end in the fixture's file backend, so
  // the fixture's helpers see whatever a failing rename leaves behind.
  explicit FailingBackend(Backend& backend) : ExtendedBackend(backend, false) {}
  // Full name of the operation to refuse. While it is empty, calls pass through, and once set it
  // refuses each call of that name, not just the first.
  std::string failing;

 protected:
  objects::ObjectValue _executeMethod(const std::string& name, Map keywords) override {
    // Thrown before the call is passed on, so the refused operation changes nothing in the file
    // backend.
    if (name == failing) throw exceptions::BackendIOError("write failed");
    return ExtendedBackend::_executeMethod(name, std::move(keywords));
  }
};

// The configuration server, a depot (master of a second depot) and a client of that depot with
// a group membership, a product state, a property state and config states.
class RenameTest : public ::testing::Test {
 protected:
  // Objects are created after the ones they refer to: depot1 before the branch depot that has it
  // as master, configs before their states, the product before its property and its depot and
  // client records.
  RenameTest() {
    file_.backend_createBase();
    call("host_createKelmConfigserver", Map{{"id", std::string(kServer)}, {"isMasterDepot", true}});
    // The URLs cover the different ways a depot is named: depotRemoteUrl has only the short name,
    // the two webdavs URLs have the full id, and depotLocalUrl has neither.
    call("host_createKelmDepotserver", Map{{"id", "depot1.test.local"},
                                           {"isMasterDepot", true},
                                           {"hardwareAddress", "02:00:00:00:00:99"},
                                           {"depotLocalUrl", "file:///var/lib/kelm/depot"},
                                           {"depotRemoteUrl", "smb://depot1/kelm_depot"},
                                           {"depotWebdavUrl", "webdavs://depot1.test.local:4447/depot"},
                                           {"repositoryRemoteUrl", "webdavs://depot1.test.local:4447/repository"}});
    call("host_createKelmDepotserver", Map{{"id", "branch.test.local"}, {"masterDepotId", "depot1.test.local"}});
    call("host_createKelmClient", Map{{"id", "client1.test.local"}, {"kelmHostKey", "0123456789abcdef0123456789abcdef"},
                                      {"description", "kept"}});
    call("host_createKelmClient", Map{{"id", "client2.test.local"}});
    // The depot is named in both lists of this config, and client1's state below has it as its
    // value, so a depot rename has to follow it through configs and states.
    call("config_createUnicode", Map{{"id", "clientconfig.depot.id"},
                                     {"possibleValues", List{std::string(kServer), "depot1.test.local"}},
                                     {"defaultValues", List{"depot1.test.local"}},
                                     {"editable", true}});
    call("config_createUnicode", Map{{"id", "label"}, {"defaultValues", List{"x"}}, {"editable", true}});
    call("configState_create", Map{{"configId", "clientconfig.depot.id"},
                                   {"objectId", "client1.test.local"},
                                   {"values", List{"depot1.test.local"}}});
    call("configState_create",
         Map{{"configId", "label"}, {"objectId", "client1.test.local"}, {"values", List{"mine"}}});
    call("product_createLocalboot", Map{{"id", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
    // The old depot id comes first in possibleValues, so the depot test can see that the rename
    // moves the new id to the end of the list.
    call("productProperty_createUnicode", Map{{"productId", "tool"}, {"productVersion", "1.0"},
                                              {"packageVersion", "1"}, {"propertyId", "server"},
                                              {"possibleValues", List{"depot1.test.local", "other"}},
                                              {"defaultValues", List{"depot1.test.local"}}, {"editable", true}});
    call("productOnDepot_create", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                      {"productVersion", "1.0"}, {"packageVersion", "1"},
                                      {"depotId", "depot1.test.local"}});
    call("productOnClient_create", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                       {"clientId", "client1.test.local"}, {"installationStatus", "installed"}});
    call("productPropertyState_create", Map{{"productId", "tool"}, {"propertyId", "server"},
                                            {"objectId", "client1.test.local"}, {"values", List{"other"}}});
    // This state names the depot twice, in objectId and in its values, and a rename has to change
    // both.
    call("productPropertyState_create", Map{{"productId", "tool"}, {"propertyId", "server"},
                                            {"objectId", "depot1.test.local"}, {"values", List{"depot1.test.local"}}});
    call("group_createHostGroup", Map{{"id", "room"}});
    call("objectToGroup_create", Map{{"groupType", "HostGroup"}, {"groupId", "room"}, {"objectId", "client1.test.local"}});
  }

  Map options() const {
    return Map{{"baseDir", (dir_.path() / "tree").string()},
               {"hostKeyFile", (dir_.path() / "pckeys").string()},
               {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
               {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
               {"depotId", std::string(kServer)}};
  }
  // Goes through the extended backend, which provides the rename operations.
  void call(const char* name, Map arguments) { ext_.call(name, {}, std::move(arguments)); }
  // Reads from the file backend directly, so the tests compare what is stored, without the
  // extended backend in between.
  ObjectList get(const std::string& prefix, Map filter = {}) {
    return objects_of(file_.call(prefix + "_getObjects", {}, std::move(filter)));
  }
  // Every object of the tree, one line each, for comparing the tree before and after.
  std::vector<std::string> everything() {
    std::vector<std::string> out;
    for (const char* prefix : {"host", "config", "configState", "product", "productProperty", "productOnDepot",
                               "productOnClient", "productPropertyState", "group", "objectToGroup"}) {
      for (const ObjectPtr& object : get(prefix)) {
        Map hash = object->toHash();
        // Objects that were deleted and written again may have a different modification time,
        // which would make equal objects look different.
        hash.erase("modificationTime");
        out.push_back(types::repr(Value(hash)));
      }
    }
    // Sorting makes two snapshots comparable even when rewritten objects are read in another
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The objects naming `id` anywhere in their attributes.
  std::vector<std::string> naming(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& line : everything()) {
      if (line.find("'" + id + "'") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The order of these three members matters: options() uses dir_ while file_ is being built, and
  // ext_ refers to file_. Destruction runs the other way round, so the directory goes last.
  kelm::testing::TempDir dir_;
  FileBackend file_{options(), [] { return std::string(kServer); }};
  ExtendedConfigDataBackend ext_{file_};
};

TEST_F(RenameTest, ClientRenameCarriesEveryObjectOver) {
  const std::size_t before = everything().size();
  call("host_renameKelmClient", Map{{"id", "client1.test.local"}, {"newId", "renamed.test.local"}});
  EXPECT_TRUE(naming("client1.test.local").empty());
  const ObjectList client = get("host", Map{{"id", "renamed.test.local"}});
  ASSERT_EQ(client.size(), 1U);
  EXPECT_EQ(client[0]->get("description"), Value("kept"));
  EXPECT_EQ(client[0]->get("kelmHostKey"), Value("0123456789abcdef0123456789abcdef"));
  const struct {
    const char* prefix;
    const char* field;
  } moved[] = {{"objectToGroup", "objectId"}, {"productOnClient", "clientId"}, {"productPropertyState", "objectId"}};
  // The fixture gives client1 one object of each of these types, so a count of 0 means a lost
  // object and 2 a doubled one.
  for (const auto& m : moved) EXPECT_EQ(get(m.prefix, Map{{m.field, "renamed.test.local"}}).size(), 1U) << m.prefix;
  // Two states: one for clientconfig.depot.id and one for label.
  EXPECT_EQ(get("configState", Map{{"objectId", "renamed.test.local"}}).size(), 2U);
  // An unchanged total shows that the rename neither dropped objects nor left old ones beside the
  // new.
  EXPECT_EQ(everything().size(), before);
}

TEST_F(RenameTest, RenamesThatFailBeforeAnyChange) {
  // The expected text is searched for within the message. For the malformed id it is the rejected
  // argument itself, which the message has to quote.
  const struct {
    const char* operation;
    Map arguments;
    const char* error;
  } cases[] = {
      {"host_renameKelmClient", Map{{"id", "client1.test.local"}, {"newId", "client2.test.local"}},
       "Backend error: Cannot rename: host 'client2.test.local' already exists"},
      {"host_renameKelmClient", Map{{"id", "depot1.test.local"}, {"newId", "new.test.local"}},
       "Backend missing data error: Cannot rename: client 'depot1.test.local' not found"},
      {"host_renameKelmClient", Map{{"id", "client1.test.local"}, {"newId", "no host id"}}, "no host id"},
      {"host_renameKelmDepotserver", Map{{"oldId", "client1.test.local"}, {"newId", "new.test.local"}},
       "Backend missing data error: Cannot rename: depot 'client1.test.local' not found"},
      {"host_renameKelmDepotserver", Map{{"oldId", "depot1.test.local"}, {"newId", std::string(kServer)}},
       "Backend error: Cannot rename: host 'cs.test.local' already exists"},
  };
  const std::vector<std::string> before = everything();
  for (const auto& c : cases) {
    const std::string error = error_of([&] { ext_.call(c.operation, {}, c.arguments); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Compared after each case, so a rename that changed the tree before failing is reported under
    // its own operation.
    EXPECT_EQ(everything(), before) << c.operation;
  }
}

// A write after the deletion fails: the old client is written back whole.
TEST_F(RenameTest, AFailedClientRenameWritesTheOldClientBack) {
  FailingBackend failing(file_);
  ExtendedConfigDataBackend ext(failing);
  // Refuses the insert of the client's property state twice: first under the new id, which breaks
  // the rename after the deletion, then under the old id during the write-back.
  failing.failing = "productPropertyState_insertObject";
  const std::vector<std::string> before = everything();
  // The one object the write-back could not restore is named; the error says the rename's own.
  const std::string error = error_of<exceptions::BackendError>(
      [&] { ext.call("host_renameKelmClient", {}, Map{{"id", "client1.test.local"}, {"newId", "renamed.test.local"}}); });
  // A result of 0 means that the message starts with this text. It holds the first error in
  // brackets, followed by the object that could not be restored.
  EXPECT_EQ(error.find("Backend error: Rename of 'client1.test.local' to 'renamed.test.local' failed (Backend I/O error: "
                       "write failed) and could not be undone for: <ProductPropertyState("),
            0u)
      << error;
  EXPECT_NE(error.find("objectId='client1.test.local'"), std::string::npos) << error;
  // Entries are joined with ", " and each ends in a bracket, so "), <" would appear only if a
  // second object were listed.
  EXPECT_EQ(error.find("), <"), std::string::npos) << error;
  failing.failing.clear();
  std::vector<std::string> after = everything();
  // The property state whose write failed is the one object the write-back cannot restore.
  std::vector<std::string> expected;
  for (const std::string& line : before) {
    // Both conditions are needed to leave out just one line: the property definition also has
    // propertyId 'server', and other objects also name client1.
    if (line.find("'propertyId': 'server'") == std::string::npos || line.find("client1") == std::string::npos) {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(after, expected);
  // The write-back must also have removed the host that had already been created under the new id.
  EXPECT_TRUE(get("host", Map{{"id", "renamed.test.local"}}).empty());
}

TEST_F(RenameTest, DepotRenameFollowsValuesUrlsAssignmentsAndMasterLinks) {
  call("host_renameKelmDepotserver", Map{{"oldId", "depot1.test.local"}, {"newId", "store.test.local"}});
  EXPECT_TRUE(naming("depot1.test.local").empty());
  const ObjectList depot = get("host", Map{{"id", "store.test.local"}});
  ASSERT_EQ(depot.size(), 1U);
  const struct {
    const char* field;
    Value value;
  } fields[] = {
      {"depotLocalUrl", Value("file:///var/lib/kelm/depot")},
      {"depotRemoteUrl", Value("smb://store/kelm_depot")},
      {"depotWebdavUrl", Value("webdavs://store.test.local:4447/depot")},
      {"repositoryRemoteUrl", Value("webdavs://store.test.local:4447/repository")},
      {"hardwareAddress", Value("02:00:00:00:00:99")},
      {"isMasterDepot", Value(true)},
  };
  for (const auto& f : fields) EXPECT_EQ(depot[0]->get(f.field), f.value) << f.field;
  // The branch depot is not renamed itself; only its link to the master has to follow.
  EXPECT_EQ(get("host", Map{{"id", "branch.test.local"}})[0]->get("masterDepotId"), Value("store.test.local"));
  const ObjectPtr property = get("productProperty")[0];
  // "other" now comes first, because the old id is removed and the new one appended.
  EXPECT_EQ(property->get("possibleValues"), Value(List{"other", "store.test.local"}));
  EXPECT_EQ(property->get("defaultValues"), Value(List{"store.test.local"}));
  const ObjectPtr config = get("config", Map{{"id", "clientconfig.depot.id"}})[0];
  EXPECT_EQ(config->get("defaultValues"), Value(List{"store.test.local"}));
  EXPECT_EQ(get("configState", Map{{"configId", "clientconfig.depot.id"}})[0]->get("values"),
            Value(List{"store.test.local"}));
  EXPECT_EQ(get("productOnDepot", Map{{"depotId", "store.test.local"}}).size(), 1U);
  EXPECT_EQ(get("productPropertyState", Map{{"objectId", "store.test.local"}})[0]->get("values"),
            Value(List{"store.test.local"}));
}

}  // namespace rename_tests
}  // namespace kelm::legacy::backend
