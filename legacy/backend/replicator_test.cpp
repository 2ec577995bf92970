/*
 * Runs the replicator between two file-based backends in temporary directories and checks what
 * arrives in the target. The fixture fills the source tree once per test and leaves the target
 * with only its base. Tests that care about which operations run, or that need a read to fail, put
 * a recording wrapper between the replicator and a backend; results are then read from the target
 * directly, so these checks add nothing to the recorded calls. The expected values depend on the
 * exact objects of the fixture, so a change there affects several tests.
 */
#include "legacy/backend/replicator.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/backend/file_backend.hpp"

namespace kelm::legacy::backend {
namespace replicator_tests {

namespace fs = std::filesystem;
using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

// Must stay a view of a whole string literal: the fixture passes its data() as a C string, which
// needs the terminating zero.
constexpr std::string_view kServer = "cs.test.local";

// Tree and host key file lie side by side under the given directory, so clearing one does not
// clear the other. The owner names come from the effective user and group of the test process,
// which must therefore have entries in the account databases.
Map tree_options(const fs::path& dir) {
  return Map{{"baseDir", (dir / "tree").string()},
             {"hostKeyFile", (dir / "pckeys").string()},
             {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
             {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
             {"depotId", std::string(kServer)}};
}

// Passes every call on and notes its name; fails the read of one class when asked to.
class RecordingBackend : public ExtendedBackend {
 public:
  explicit RecordingBackend(Backend& backend) : ExtendedBackend(backend, false) {}
  // Method names in call order, across all classes, so that tests can check both counts and
  // sequence.
  std::vector<std::string> calls;
  // Compared with the whole method name, as in "product_getObjects"; a prefix alone does not
  // match.
  std::string failing;

 protected:
  // The name is noted before the failure check, so a call that is made to fail is still recorded.
  // The wrapped backend never sees that call.
  objects::ObjectValue _executeMethod(const std::string& name, Map keywords) override {
    calls.push_back(name);
    if (name == failing) throw exceptions::BackendIOError("read failed");
    return ExtendedBackend::_executeMethod(name, std::move(keywords));
  }
};

// A source tree written through the extended backend: the configuration server, a second depot,
// three clients, configs and states, two products with a property and a dependency, product
// states and property states, and groups (one listed before its parent).
class ReplicatorTest : public ::testing::Test {
 protected:
  // The body runs after the backends are built from their paths. Both bases are created before any
  // object is written, and the group file comes last because it is written by hand into the
  // finished source tree.
  ReplicatorTest() {
    fs::create_directories(source_dir_.path());
    fs::create_directories(target_dir_.path());
    source_.backend_createBase();
    target_.backend_createBase();
    ExtendedConfigDataBackend ext(source_);
    const auto call = [&](const char* name, Map arguments) { ext.call(name, {}, std::move(arguments)); };
    call("host_createKelmConfigserver", Map{{"id", std::string(kServer)}, {"isMasterDepot", true}});
    call("host_createKelmDepotserver", Map{{"id", "depot1.test.local"}, {"isMasterDepot", true}});
    for (const char* id : {"client1.test.local", "client2.test.local", "client3.test.local"}) {
      call("host_createKelmClient", Map{{"id", id}});
    }
    // The default is the configuration server. Client1 deviates from it, client2 states the same
    // value explicitly and client3 has no state, so two config states are expected in the target,
    // including the one that equals the default.
    call("config_createUnicode", Map{{"id", "clientconfig.depot.id"}, {"defaultValues", List{std::string(kServer)}}});
    call("configState_create", Map{{"configId", "clientconfig.depot.id"},
                                   {"objectId", "client1.test.local"},
                                   {"values", List{"depot1.test.local"}}});
    call("configState_create", Map{{"configId", "clientconfig.depot.id"},
                                   {"objectId", "client2.test.local"},
                                   {"values", List{std::string(kServer)}}});
    call("product_createLocalboot", Map{{"id", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
    call("product_createNetboot", Map{{"id", "boot"}, {"productVersion", "2.0"}, {"packageVersion", "1"}});
    call("productProperty_createUnicode", Map{{"productId", "tool"}, {"productVersion", "1.0"},
                                              {"packageVersion", "1"}, {"propertyId", "lang"},
                                              {"possibleValues", List{"de", "en"}}, {"defaultValues", List{"de"}}});
    call("productDependency_create", Map{{"productId", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
                                         {"productAction", "setup"}, {"requiredProductId", "boot"},
                                         {"requiredInstallationStatus", "installed"}});
    // "tool" is on both depots while "boot" is only on depot1. The depot restriction test depends
    // on this difference: limiting the run to the configuration server must leave "tool" alone.
    for (const char* depot : {kServer.data(), "depot1.test.local"}) {
      call("productOnDepot_create", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                        {"productVersion", "1.0"}, {"packageVersion", "1"}, {"depotId", depot}});
    }
    call("productOnDepot_create", Map{{"productId", "boot"}, {"productType", "NetbootProduct"},
                                      {"productVersion", "2.0"}, {"packageVersion", "1"},
                                      {"depotId", "depot1.test.local"}});
    // Each product gets a state on a different client, so a filter by client and a filter by
    // product type each leave exactly one product state.
    call("productOnClient_create", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                       {"clientId", "client1.test.local"}, {"installationStatus", "installed"}});
    call("productOnClient_create", Map{{"productId", "boot"}, {"productType", "NetbootProduct"},
                                       {"clientId", "client2.test.local"}, {"actionRequest", "setup"}});
    call("productPropertyState_create",
         Map{{"productId", "tool"}, {"propertyId", "lang"}, {"objectId", "client1.test.local"}, {"values", List{"en"}}});
    // Groups: "child" is listed before its parent, "orphan" names a parent that does not exist
    // and "grandchild" hangs below the orphan.
    kelm::testing::write_file(source_dir_.path() / "tree/clientgroups.ini",
                              "[child]\nparentgroupid = parent\nclient1.test.local = 1\n\n"
                              "[parent]\ndescription = top\nclient2.test.local = 1\n\n"
                              "[orphan]\nparentgroupid = missing\n\n"
                              "[grandchild]\nparentgroupid = orphan\n");
  }

  // Asks the target itself and not a wrapper around it, which keeps these reads out of the
  // recorded calls.
  ObjectList target_objects(std::string_view prefix) {
    return objects_of(target_.call(std::string(prefix) + "_getObjects"));
  }
  // Sorting makes the result independent of the order in which the backend lists its objects.
  // Expected lists must therefore be written in sorted order too.
  std::vector<std::string> target_idents(std::string_view prefix) {
    std::vector<std::string> out;
    for (const ObjectPtr& object : target_objects(prefix)) out.push_back(object->getIdent());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The directories are declared before the backends because the backends' initialisers use their
  // paths. Destruction runs in reverse, so the directories outlive the backends.
  kelm::testing::TempDir source_dir_;
  kelm::testing::TempDir target_dir_;
  FileBackend source_{tree_options(source_dir_.path()), [] { return std::string(kServer); }};
  FileBackend target_{tree_options(target_dir_.path()), [] { return std::string(kServer); }};
};

// Pins the class order, since objects must follow what they refer to: ProductOnClient, for
// example, comes after Host and Product. Each name must also belong to a registered object type.
TEST(ReplicatorClasses, OrderAndCounts) {
  std::vector<std::string> names;
  for (const ReplicatedClass& cls : replicated_classes()) {
    names.emplace_back(cls.class_name);
    EXPECT_NE(objects::find_object_type(cls.class_name), nullptr) << cls.class_name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Host", "Product", "Config", "Group", "LicenseContract", "LicensePool", "SoftwareLicense",
                       "AuditHardware", "AuditSoftware", "ProductDependency", "ProductProperty", "ProductOnDepot",
                       "ProductOnClient", "ProductPropertyState", "ConfigState", "ObjectToGroup",
                       "AuditHardwareOnHost", "AuditSoftwareOnClient", "SoftwareLicenseToLicensePool",
                       "LicenseOnClient", "AuditSoftwareToLicensePool"}));
  // Four classes are inventory and six are licence data, so the counts are 21, 21 - 4 = 17, 21 - 6
  // = 15 and 21 - 4 - 6 = 11. AuditSoftwareToLicensePool counts as licence data despite its
  // prefix.
  const struct {
    bool audit;
    bool licenses;
    std::int64_t count;
  } cases[] = {{true, true, 21}, {false, true, 17}, {true, false, 15}, {false, false, 11}};
  for (const auto& c : cases) {
    EXPECT_EQ(BackendReplicator::_getNumberOfObjectClassesToProcess(c.audit, c.licenses), c.count)
        << c.audit << c.licenses;
  }
}

// The conversion's run: no clean-up, no inventory, no restriction.
TEST_F(ReplicatorTest, CopiesEveryClassInOrder) {
  RecordingBackend write(target_);
  BackendReplicator replicator(source_, write, Value(), Value(), false);
  // The capture has to exist before the run, because the group errors checked below are logged
  // during it.
  kelm::testing::LogCapture log("kelm.general");
  replicator.replicate({.audit = false});

  // Licence classes still count here although the fixture has no licence objects: 21 - 4 = 17. The
  // state must reach the end even when a class yields nothing to copy.
  EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 17);
  EXPECT_EQ(replicator.getOverallProgressSubject().getState(), 17);
  // The base is created even without a clean-up, but nothing may be deleted.
  EXPECT_EQ(std::count(write.calls.begin(), write.calls.end(), "backend_createBase"), 1);
  EXPECT_EQ(std::count(write.calls.begin(), write.calls.end(), "backend_deleteBase"), 0);
  // The configuration server is written in its own pass and again among the depot servers.
  EXPECT_EQ(std::count(write.calls.begin(), write.calls.end(), "host_insertObject"), 6);
  // Inserts follow the class order.
  std::vector<std::string> inserted;
  // Runs of the same name collapse into one entry. A class that resumed after another had started
  // would appear twice and fail the comparison, so this checks grouping as well as order.
  for (const std::string& name : write.calls) {
    if (name.ends_with("_insertObject") && (inserted.empty() || inserted.back() != name)) inserted.push_back(name);
  }
  EXPECT_EQ(inserted, (std::vector<std::string>{"host_insertObject", "product_insertObject", "config_insertObject",
                                                "group_insertObject", "productDependency_insertObject",
                                                "productProperty_insertObject", "productOnDepot_insertObject",
                                                "productOnClient_insertObject", "productPropertyState_insertObject",
                                                "configState_insertObject", "objectToGroup_insertObject"}));

  // Groups are left out of this comparison because two of the four in the source cannot be
  // written; they are checked by name below.
  for (const char* prefix : {"host", "product", "config", "productDependency", "productProperty", "productOnDepot",
                             "productOnClient", "productPropertyState", "configState"}) {
    EXPECT_EQ(target_objects(prefix).size(), objects_of(source_.call(std::string(prefix) + "_getObjects")).size())
        << prefix;
  }
  EXPECT_EQ(target_idents("host"),
            (std::vector<std::string>{"client1.test.local", "client2.test.local", "client3.test.local",
                                      std::string(kServer), "depot1.test.local"}));
  // Parents come first; a chain that cannot be resolved is logged and not written.
  EXPECT_EQ(target_idents("group"), (std::vector<std::string>{"child", "parent"}));
  // "grandchild" does have its parent in the source, but that parent is never written, so the
  // failure carries down the chain.
  for (const char* group : {"orphan", "grandchild"}) {
    bool logged = false;
    for (const auto& record : log.at_least(logging::ERROR)) {
      if (record.message.starts_with("Failed to add group:") && record.message.find(group) != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << group;
  }
  // An ident joins group type, group and member. The two unwritten groups have no members in the
  // fixture, so both memberships arrive.
  EXPECT_EQ(target_idents("objectToGroup"), (std::vector<std::string>{"HostGroup;child;client1.test.local",
                                                                      "HostGroup;parent;client2.test.local"}));
  // The write backend's integrity checks are back on.
  EXPECT_EQ(objects::to_value(target_.call("backend_getOptions")).as_map().at("additionalReferentialIntegrityChecks"),
            Value(true));
}

// A client filter keeps the servers and depots, and a product type filter narrows the product
// states but not the products. The depot case passes a single value instead of a list; it drops
// depot1, "boot" and the state of "boot", yet keeps client1's config state that names depot1.
TEST_F(ReplicatorTest, Restrictions) {
  const struct {
    const char* name;
    Replication replication;
    std::vector<std::string> hosts;
    std::vector<std::string> product_states;
    std::vector<std::string> config_states;
    std::vector<std::string> products;
  } cases[] = {
      {"clients",
       {.clientIds = List{"client1.test.local"}},
       {"client1.test.local", std::string(kServer), "depot1.test.local"},
       {"tool;LocalbootProduct;client1.test.local"},
       {"clientconfig.depot.id;client1.test.local"},
       {"boot;2.0;1", "tool;1.0;1"}},
      {"product types",
       {.productTypes = List{"NetbootProduct"}},
       {"client1.test.local", "client2.test.local", "client3.test.local", std::string(kServer), "depot1.test.local"},
       {"boot;NetbootProduct;client2.test.local"},
       {"clientconfig.depot.id;client1.test.local", "clientconfig.depot.id;client2.test.local"},
       {"boot;2.0;1", "tool;1.0;1"}},
      // The products of the given depots narrow the product ids.
      {"depot",
       {.depotIds = Value("cs.test.local")},
       {"client1.test.local", "client2.test.local", "client3.test.local", std::string(kServer)},
       {"tool;LocalbootProduct;client1.test.local"},
       {"clientconfig.depot.id;client1.test.local", "clientconfig.depot.id;client2.test.local"},
       {"tool;1.0;1"}},
  };
  for (const auto& c : cases) {
    // The replicator runs without a clean-up, so objects of the previous case would remain: the
    // depot case would still find depot1 and "boot". The run creates the base again.
    fs::remove_all(target_dir_.path() / "tree");
    fs::remove_all(target_dir_.path() / "pckeys");
    BackendReplicator replicator(source_, target_, Value(), Value(), false);
    replicator.replicate(c.replication);
    EXPECT_EQ(target_idents("host"), c.hosts) << c.name;
    EXPECT_EQ(target_idents("productOnClient"), c.product_states) << c.name;
    EXPECT_EQ(target_idents("configState"), c.config_states) << c.name;
    EXPECT_EQ(target_idents("product"), c.products) << c.name;
  }
}

TEST_F(ReplicatorTest, IntegrityOptionIsRestoredAfterAFailingRead) {
  RecordingBackend read(source_);
  // Product is the second class in the order, so the hosts are already written when this read
  // fails.
  read.failing = "product_getObjects";
  BackendReplicator replicator(read, target_, Value(), Value(), false);
  EXPECT_THROW(replicator.replicate(), exceptions::BackendIOError);
  EXPECT_EQ(objects::to_value(target_.call("backend_getOptions")).as_map().at("additionalReferentialIntegrityChecks"),
            Value(true));
  // The hosts read before the failure stay written.
  EXPECT_EQ(target_idents("host").size(), 5U);
}

TEST_F(ReplicatorTest, WithoutLicencesNoLicenceOperationIsCalled) {
  RecordingBackend read(source_);
  RecordingBackend write(target_);
  BackendReplicator replicator(read, write, Value(), Value(), true);
  replicator.replicate({.licenses = false});
  // Fifteen classes remain without licences, and the clean-up that the other tests switch off adds
  // one step.
  EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 16);
  EXPECT_EQ(std::count(write.calls.begin(), write.calls.end(), "backend_deleteBase"), 1);
  // Both sides are checked, so licence data is neither read nor written. The last prefix is
  // spelled out in full because plain auditSoftware calls are inventory and remain allowed.
  for (const auto* calls : {&read.calls, &write.calls}) {
    for (const std::string& name : *calls) {
      EXPECT_FALSE(name.starts_with("license") || name.starts_with("softwareLicense") ||
                   name.starts_with("auditSoftwareToLicensePool"))
          << name;
    }
  }
  // Inventory is read when asked for.
  EXPECT_NE(std::find(read.calls.begin(), read.calls.end(), "auditHardwareOnHost_getObjects"), read.calls.end());
}

}  // namespace replicator_tests
}  // namespace kelm::legacy::backend
