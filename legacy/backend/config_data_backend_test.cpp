/*
 * Runs the config-data checks, cascades and file operations through the same call-by-name
 * interface that callers use, and compares results, error texts and files on disk. A small storing
 * subclass runs the checks of the base class first and then keeps the objects in one list per type
 * prefix, so a test can count what a refusal or cascade left behind. The object tests start from a
 * set of linked objects inserted in dependency order. The file tests put a temporary directory in
 * place of the system root, so fixed paths such as /etc/kelm/passwd resolve below it.
 */
#include "legacy/backend/config_data_backend.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/log_files.hpp"
#include "legacy/util/blowfish.hpp"

namespace kelm::legacy::backend {
namespace {

using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

// A storing backend of the tests: the config-data operations first, then a list per type.
class MemoryBackend : public ConfigDataBackend {
 public:
  // A depot id is given because an empty one would become the name of the machine running the
  // tests.
  explicit MemoryBackend(const Map& options = Map{{"depotId", "depot1.test.local"}}) : ConfigDataBackend(options) {}

  // Keyed by operation prefix, for example "configState". The transparent comparator lets count()
  // look up a string_view without building a string. A type that was never touched has no entry.
  std::map<std::string, ObjectList, std::less<>> stored;

  const OperationTable& operations() const override { return table(); }
  std::string_view class_name() const override { return "MemoryBackend"; }

  // Uses find() rather than operator[], so counting works on a const backend and a missing type
  // counts as 0.
  std::size_t count(std::string_view prefix) const {
    auto it = stored.find(prefix);
    return it == stored.end() ? 0 : it->second.size();
  }

  static const OperationTable& table() {
    // Built once, on the first call, and shared by all instances. The handlers therefore receive
    // the backend as an argument and capture only the prefix, by value, because they outlive the
    // loop variable.
    static const OperationTable t = [] {
      std::vector<Operation> own;
      for (const ConfigDataType& type : config_data_types()) {
        const std::string prefix(type.prefix);
        own.push_back({{prefix + "_insertObject", {{"obj"}}},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         // insert_object() runs before put() is entered, so an object it refuses
                         // by throwing leaves the list as it was.
                         b.put(prefix, b.insert_object(prefix, a[0]));
                         return Value();
                       })});
        own.push_back({{prefix + "_updateObject", {{"obj"}}},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         // The list takes whatever update_object() returns: nothing is merged with
                         // the object stored before, and updating an object that is not stored
                         // adds it.
                         b.put(prefix, b.update_object(prefix, a[0]));
                         return Value();
                       })});
        own.push_back({{prefix + "_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         // The validation comes first, so an unknown filter key raises an error
                         // instead of just matching nothing. The attribute list is only validated
                         // here; whole objects are returned whatever was requested.
                         b.check_get_objects(prefix, a[0], a.keywords);
                         const ObjectFilterHolder filter(a.keywords);
                         ObjectList out;
                         for (const ObjectPtr& object : b.stored[prefix]) {
                           // The filter compares against the hash form of the object, so its keys
                           // are the attribute names used in the JSON maps.
                           if (filter.matches(object->toHash())) out.push_back(object);
                         }
                         return ObjectValue(out);
                       })});
        own.push_back({{prefix + "_deleteObjects", {{"objs"}}},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         // The range is evaluated once, before the first pass of the loop. The
                         // cascade has finished, or has thrown its refusal, before anything is
                         // erased from this type's own list.
                         for (const ObjectPtr& gone : b.delete_objects(prefix, a[0])) {
                           auto& list = b.stored[prefix];
                           // Matching by ident means that the argument needs only the identifying
                           // attributes: a client is found by its type and id even if the stored
                           // one has more fields set.
                           std::erase_if(list, [&](const ObjectPtr& o) { return o->getIdent() == gone->getIdent(); });
                         }
                         return Value();
                       })});
      }
      // The own rows sit on top of the table of the base class. "_getHashes" is not among them, so
      // it comes from the base, yet the normalisation test expects it to deliver the objects
      // stored here.
      return OperationTable(&config_data_operations(), std::move(own));
    }();
    return t;
  }

 private:
  // Can be used in table() above although it is declared later and private, because member
  // function bodies are compiled against the complete class. It holds its own copy of the filter.
  struct ObjectFilterHolder {
    explicit ObjectFilterHolder(const Map& f) : filter(f) {}
    bool matches(const Map& hash) const { return Backend::objectHashMatches(hash, filter); }
    Map filter;
  };

  // Replaces by ident: an older object with the same ident is erased and the new one goes to the
  // end. Inserting the same object twice therefore leaves a count of 1.
  void put(const std::string& prefix, const ObjectPtr& object) {
    auto& list = stored[prefix];
    std::erase_if(list, [&](const ObjectPtr& o) { return o->getIdent() == object->getIdent(); });
    list.push_back(object);
  }
};

// Yields plain maps and lists, not objects; turning them into the class of the prefix is left to
// the operation that is called. A JSON array gives the list form that the delete cases use.
Value obj(const char* json) { return types::json_decode(json); }

// Goes through call() instead of put(), so test data passes the same checks as the inserts under
// test.
void insert(Backend& b, const char* prefix, const char* json) {
  b.call(std::string(prefix) + "_insertObject", {obj(json)});
}

// Hosts, a config, two versions of a product with their dependants, a licence on a client.
void fill(MemoryBackend& b) {
  // The order matters: the integrity checks are on by default, so an object has to be inserted
  // after those it refers to. The hosts come first because later objects name them.
  insert(b, "host", R"({"type": "KelmClient", "id": "client1.test.local"})");
  insert(b, "host", R"({"type": "KelmDepotserver", "id": "depot1.test.local"})");
  insert(b, "config", R"({"type": "UnicodeConfig", "id": "c1"})");
  insert(b, "configState", R"({"type": "ConfigState", "configId": "c1", "objectId": "client1.test.local"})");
  // Two package versions of the same product, each with its own property and depot entry, so that
  // the tests can tell deleting one version from deleting the last one.
  for (const char* version : {"1", "2"}) {
    const std::string v(version);
    // The version is spliced between two raw strings, giving "packageVersion": "1" on the first
    // pass. The temporary string lives until the end of the statement, so the pointer from c_str()
    // stays valid throughout insert().
    insert(b, "product", (R"({"type": "LocalbootProduct", "id": "p1", "productVersion": "1.0", "packageVersion": ")" + v + R"("})").c_str());
    insert(b, "productProperty", (R"({"type": "UnicodeProductProperty", "productId": "p1", "productVersion": "1.0", "packageVersion": ")" + v + R"(", "propertyId": "prop"})").c_str());
    insert(b, "productOnDepot", (R"({"type": "ProductOnDepot", "productId": "p1", "productType": "LocalbootProduct", "productVersion": "1.0", "packageVersion": ")" + v + R"(", "depotId": "depot1.test.local"})").c_str());
  }
  // Refers to package version 1. Deleting only that version is still expected to keep this object,
  // because version 2 of p1 remains.
  insert(b, "productOnClient", R"({"type": "ProductOnClient", "productId": "p1", "productType": "LocalbootProduct", "clientId": "client1.test.local", "installationStatus": "installed", "productVersion": "1.0", "packageVersion": "1"})");
  insert(b, "productPropertyState", R"({"type": "ProductPropertyState", "productId": "p1", "propertyId": "prop", "objectId": "client1.test.local", "values": ["x"]})");
  insert(b, "group", R"({"type": "ProductGroup", "id": "pg"})");
  insert(b, "objectToGroup", R"({"type": "ObjectToGroup", "groupType": "ProductGroup", "groupId": "pg", "objectId": "p1"})");
  insert(b, "licenseContract", R"({"type": "LicenseContract", "id": "lc1"})");
  // Bound to the client, so that deleting the client has a binding to clear.
  insert(b, "softwareLicense", R"({"type": "RetailSoftwareLicense", "id": "sl1", "licenseContractId": "lc1", "boundToHost": "client1.test.local"})");
  insert(b, "licensePool", R"({"type": "LicensePool", "id": "pool1"})");
  insert(b, "licensePool", R"({"type": "LicensePool", "id": "pool2"})");
  insert(b, "softwareLicenseToLicensePool", R"({"type": "SoftwareLicenseToLicensePool", "softwareLicenseId": "sl1", "licensePoolId": "pool1"})");
  insert(b, "auditSoftwareToLicensePool", R"({"type": "AuditSoftwareToLicensePool", "name": "n", "version": "1", "subVersion": "", "language": "", "architecture": "", "licensePoolId": "pool1"})");
  // Puts sl1 in use, which is why the case that deletes this licence expects a refusal. It also
  // gives the client deletion one more dependant to remove.
  insert(b, "licenseOnClient", R"({"type": "LicenseOnClient", "softwareLicenseId": "sl1", "licensePoolId": "pool1", "clientId": "client1.test.local"})");
}

TEST(ConfigDataBackendTest, ChecksAndCascades) {
  // The delete rows show the reach of each cascade. Removing package version 1 of p1 takes the
  // properties and depot entries from 2 to 1 but leaves client state, property state and group
  // membership, which do not go until both versions are deleted. Removing the depot takes only its
  // depot entries. Removing the client takes its states and its licence use, while the licence
  // itself stays.
  const struct {
    const char* name;
    // Value of the option "additionalReferentialIntegrityChecks" during the operation. The
    // dependency row has it off and still expects an error, so that rule does not depend on the
    // option.
    bool integrity;
    const char* prefix;
    const char* operation;  // insertObject or deleteObjects
    const char* argument;
    const char* error;       // empty: succeeds
    // Compared after failures too, which shows that a refused operation changed nothing in these
    // lists. An empty list means that only the error text is compared.
    std::vector<std::pair<const char*, std::size_t>> counts;  // afterwards
  } cases[] = {
      {"config state of a missing config", true, "configState", "insertObject",
       R"({"type": "ConfigState", "configId": "missing", "objectId": "client1.test.local"})",
       "Config with id 'missing' not found", {{"configState", 1}}},
      {"config state without checks", false, "configState", "insertObject",
       R"({"type": "ConfigState", "configId": "missing", "objectId": "client1.test.local"})", "", {{"configState", 2}}},
      {"property of a missing product", true, "productProperty", "insertObject",
       R"({"type": "UnicodeProductProperty", "productId": "p9", "productVersion": "1", "packageVersion": "1", "propertyId": "x"})",
       "Product with id 'p9', productVersion '1', packageVersion '1' not found", {}},
      {"dependency without action or status", false, "productDependency", "insertObject",
       R"({"type": "ProductDependency", "productId": "p1", "productVersion": "1.0", "packageVersion": "1", "productAction": "setup", "requiredProductId": "p2"})",
       "Either a required action or a required installation status must be given", {}},
      {"installed without package version", true, "productOnClient", "insertObject",
       R"({"type": "ProductOnClient", "productId": "p2", "productType": "LocalbootProduct", "clientId": "client1.test.local", "installationStatus": "installed", "productVersion": "1.0"})",
       "Cannot set installationStatus for product 'p2', client 'client1.test.local' to 'installed' without productVersion and packageVersion",
       {}},
      {"property state of a missing property", true, "productPropertyState", "insertObject",
       R"({"type": "ProductPropertyState", "productId": "p1", "propertyId": "nope", "objectId": "client1.test.local"})",
       "ProductProperty with id 'nope' for product 'p1' not found", {}},
      {"group with a missing parent", true, "group", "insertObject",
       R"({"type": "HostGroup", "id": "g2", "parentGroupId": "g1"})", "Parent group 'g1' of group 'g2' not found", {}},
      {"licence of a missing contract", true, "softwareLicense", "insertObject",
       R"({"type": "RetailSoftwareLicense", "id": "sl2", "licenseContractId": "lc9"})",
       "License contract with id 'lc9' not found", {}},
      {"assignment to a missing pool", true, "softwareLicenseToLicensePool", "insertObject",
       R"({"type": "SoftwareLicenseToLicensePool", "softwareLicenseId": "sl1", "licensePoolId": "pool9"})",
       "License with id 'pool9' not found", {}},
      {"hardware of an unknown class", true, "auditHardwareOnHost", "insertObject",
       R"({"type": "AuditHardwareOnHost", "hardwareClass": "NO_SUCH_CLASS", "hostId": "client1.test.local"})",
       "Attributes for hardware class 'NO_SUCH_CLASS' not found, please check hwaudit.conf", {{"auditHardware", 0}}},
      {"one of two product versions", true, "product", "deleteObjects",
       R"([{"type": "LocalbootProduct", "id": "p1", "productVersion": "1.0", "packageVersion": "1"}])", "",
       {{"productProperty", 1}, {"productOnDepot", 1}, {"productOnClient", 1}, {"productPropertyState", 1},
        {"objectToGroup", 1}}},
      {"both product versions", true, "product", "deleteObjects",
       R"([{"type": "LocalbootProduct", "id": "p1", "productVersion": "1.0", "packageVersion": "1"},
           {"type": "LocalbootProduct", "id": "p1", "productVersion": "1.0", "packageVersion": "2"}])", "",
       {{"productProperty", 0}, {"productOnDepot", 0}, {"productOnClient", 0}, {"productPropertyState", 0},
        {"objectToGroup", 0}}},
      {"a depot", true, "host", "deleteObjects", R"([{"type": "KelmDepotserver", "id": "depot1.test.local"}])", "",
       {{"productOnDepot", 0}, {"productOnClient", 1}}},
      {"a client", true, "host", "deleteObjects", R"([{"type": "KelmClient", "id": "client1.test.local"}])", "",
       {{"productOnClient", 0}, {"configState", 0}, {"productPropertyState", 0}, {"licenseOnClient", 0},
        {"softwareLicense", 1}, {"productOnDepot", 2}}},
      {"a pool still referred to", true, "licensePool", "deleteObjects", R"([{"type": "LicensePool", "id": "pool1"}])",
       "Refusing to delete license pool(s) ['pool1'], one ore more licenses/keys refer to pool: "
       "[<SoftwareLicenseToLicensePool(softwareLicenseId='sl1', licensePoolId='pool1')>]",
       {{"auditSoftwareToLicensePool", 1}}},
      {"a licence in use", true, "softwareLicense", "deleteObjects",
       R"([{"type": "RetailSoftwareLicense", "id": "sl1", "licenseContractId": "lc1"}])", "*in use*",
       {{"softwareLicenseToLicensePool", 1}}},
      {"the configs", true, "config", "deleteObjects", R"([{"type": "UnicodeConfig", "id": "c1"}])", "",
       {{"configState", 0}}},
      {"no configs", true, "config", "deleteObjects", R"([])", "", {{"configState", 1}}},
  };
  for (const auto& c : cases) {
    // A fresh, newly filled backend per case, because the delete cases change what later ones
    // would count.
    MemoryBackend b;
    fill(b);
    // Set after fill(), so the test data is inserted with the default option in every case.
    b.backend_setOptions(Map{{"additionalReferentialIntegrityChecks", c.integrity}});
    std::string error;
    try {
      b.call(std::string(c.prefix) + "_" + c.operation, {obj(c.argument)});
    } catch (const std::exception& e) {
      // Catching the base exception type turns an unexpected error into a readable mismatch below,
      // and the remaining cases still run.
      error = e.what();
    }
    const std::string expected = c.error;
    // Stars at both ends mark a fragment, for a message whose full text is not pinned down: "*in
    // use*" has 8 characters, so substr(1, 6) leaves "in use".
    if (expected.starts_with("*")) {
      EXPECT_NE(error.find(expected.substr(1, expected.size() - 2)), std::string::npos) << c.name << ": " << error;
    } else if (expected.empty()) {
      // Compared with the empty text rather than tested for emptiness, so a failure prints the
      // error that was raised.
      EXPECT_EQ(error, "") << c.name;
    } else {
      // Searched for, not compared, because what() may put the error kind in front, such as
      // "Backend bad value error: ".
      EXPECT_NE(error.find(expected), std::string::npos) << c.name << ": " << error;
    }
    for (const auto& [prefix, count] : c.counts) EXPECT_EQ(b.count(prefix), count) << c.name << " " << prefix;
  }
}

TEST(ConfigDataBackendTest, ObjectsAreNormalisedBeforeTheyAreStored) {
  MemoryBackend b;
  fill(b);
  // The product is not installed but arrives with versions, which are expected to be dropped
  // before storing. No product p2 exists, and the insert must pass nevertheless.
  insert(b, "productOnClient", R"({"type": "ProductOnClient", "productId": "p2", "productType": "LocalbootProduct", "clientId": "client1.test.local", "installationStatus": "not_installed", "productVersion": "1.0", "packageVersion": "1"})");
  const List hashes = objects::to_value(b.call("productOnClient_getHashes", {}, Map{{"productId", "p2"}})).as_list();
  // An assertion that ends the test on failure, since the next lines index the first element.
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_TRUE(hashes[0].as_map().at("productVersion").is_null());
  EXPECT_TRUE(hashes[0].as_map().at("packageVersion").is_null());
  // A licence without contract fails even without the integrity checks (a transport map cannot
  // carry one: the object model forces the missing id to a text).
  ObjectPtr license = objects::forceObjectClass(
      obj(R"({"type": "RetailSoftwareLicense", "id": "sl2", "licenseContractId": "lc1"})"),
      objects::get_object_type("SoftwareLicense"));
  // Writes null straight into the field of the finished object, which the conversion from a map
  // would not allow.
  license->store(*license->field_index("licenseContractId"), Value());
  b.backend_setOptions(Map{{"additionalReferentialIntegrityChecks", false}});
  // insert_object() is called directly to hand over the prepared object itself instead of a map.
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>(
                [&] { b.insert_object("softwareLicense", ObjectValue(license)); }),
            "Backend bad value error: License contract missing");
  // The client's licence lost its binding but stays.
  b.call("host_deleteObjects", {obj(R"([{"type": "KelmClient", "id": "client1.test.local"}])")});
  // at(0) throws on an empty list, so this also shows that the licence still exists. It is sl1,
  // since sl2 was refused above.
  EXPECT_TRUE(b.stored["softwareLicense"].at(0)->get("boundToHost").is_null());
}

TEST(ConfigDataBackendTest, ReadsValidateAttributesAndFilters) {
  MemoryBackend b;
  EXPECT_NO_THROW(b.call("host_getObjects", {Value(List{"hardwareAddress"})}));
  EXPECT_NO_THROW(b.call("host_getObjects", {}, Map{{"type", "KelmClient"}}));
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>([&] { b.call("host_getObjects", {Value(List{"nothing"})}); }),
            "Backend bad value error: Class Host has no attribute 'nothing'");
  // Filter keys follow the same rule as requested attributes: a name that the class lacks is an
  // error, not an empty result.
  EXPECT_THROW(b.call("config_getObjects", {}, Map{{"nothing", 1}}), exceptions::BackendBadValueError);
  // The exception to the rule: for auditHardware an unknown filter key is accepted.
  EXPECT_NO_THROW(b.call("auditHardware_getObjects", {}, Map{{"anything", 1}}));
  // The base class stores nothing.
  ConfigDataBackend base(Map{{"depot_id", "depot1.test.local"}, {"maxLogSize", 10}});
  EXPECT_EQ(objects::to_value(base.call("host_getObjects")), Value(List{}));
  // The constructor was given "depot_id" and "maxLogSize", two spellings that match the option
  // names once lower-cased and stripped of "_".
  EXPECT_EQ(base.max_log_size(), 10);
  EXPECT_EQ(base.options().get("additionalReferentialIntegrityChecks"), Value(true));
  // A text is not accepted as a value for this switch: the option is expected to keep its default
  // of true.
  base.backend_setOptions(Map{{"additionalReferentialIntegrityChecks", "no"}});
  EXPECT_EQ(base.options().get("additionalReferentialIntegrityChecks"), Value(true));
  EXPECT_THROW(ConfigDataBackend(Map{{"depotId", "not a host"}}), exceptions::ValueError);
  EXPECT_EQ(objects::to_value(base.call("getData", {Value("q")})), Value("q"));
}

}  // namespace
}  // namespace kelm::legacy::backend

// The tests of the file operations: logs, credentials and the hardware-audit configuration, all
// below a temporary fixed-path root.
namespace kelm::legacy::backend {
namespace {

// An unprivileged process may give files only to groups it belongs to, so the tests use the group
// they run under. getgrgid() returns null when the group id has no entry, as can happen in a
// container; the name is then empty.
std::string own_group_name() {
  struct group* entry = ::getgrgid(::getgid());
  return entry != nullptr ? entry->gr_name : "";
}

class FilesBackend : public MemoryBackend {
 public:
  // The log group is replaced in the constructor body, after the base class has set its own from
  // the legacy settings.
  explicit FilesBackend(Map options) : MemoryBackend(with_depot(std::move(options))) { set_log_group(own_group_name()); }

 private:
  // Static because it runs while the arguments of the base constructor are built, before the
  // object exists. It overwrites a depot id that the caller passed.
  static Map with_depot(Map options) {
    options.insert_or_assign("depotId", Value("depot1.test.local"));
    return options;
  }
};

class FilesTest : public ::testing::Test {
 protected:
  // temp_ is declared before root_ and is therefore already created when its path is read here.
  FilesTest() : root_(temp_.path().string()) {
    // The log directory has to exist beforehand: the end of the next log test expects a write to
    // fail once it is gone, whereas the directory of a single log type is created on demand.
    std::filesystem::create_directories(temp_.path() / "var/log/kelm");
    std::filesystem::create_directories(temp_.path() / "etc/kelm/hwaudit/locales");
  }

  // Expects a path without a leading slash. Joining an absolute path would discard the temporary
  // directory and reach the real system.
  std::filesystem::path path(std::string_view relative) const { return temp_.path() / relative; }
  // A file that does not exist reads as an empty text, so comparing with "" cannot tell a missing
  // file from an empty one.
  std::string read(std::string_view relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Creates missing parent directories and replaces existing content.
  void write(std::string_view relative, std::string_view text) const {
    std::filesystem::create_directories(path(relative).parent_path());
    std::ofstream(path(relative), std::ios::binary) << text;
  }
  // lstat() describes a link itself and not its target. If the call fails, the zeroed structure
  // gives mode 0, which matches none of the expected modes.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // The mask keeps the setgid bit (02000) besides the permission bits, which the check for 02770
    // needs.
    return st.st_mode & 07777;
  }

  // Must stay above root_: members are destroyed in reverse order, so the root override ends
  // before the directory it points to goes away.
  kelm::testing::TempDir temp_;
  kelm::testing::ScopedSystemRoot root_;
};

TEST_F(FilesTest, LogsRotateAndKeepTheirCopies) {
  FilesBackend b(Map{{"keepRotatedLogs", 2}, {"maxLogSize", 12}});
  kelm::testing::LogCapture logs;
  // The capital letter is deliberate: the log has to end up under the lower-cased id, where the
  // later writes and reads look for it.
  b.call("log_write", {Value("instlog"), Value("first\n"), Value("Client1.test.local")});
  EXPECT_TRUE(logs.at_least(logging::WARNING).empty());
  // A neighbour that is not a numbered copy; the rotation is expected to clear it away.
  write("var/log/kelm/instlog/client1.test.local.log.bak", "stray");
  // Without the append flag each write moves the previous log one number up. After three writes
  // the log holds "third", .1 holds "second" and .2 holds "first", which uses up the two copies to
  // keep.
  b.call("log_write", {Value("instlog"), Value("second\n"), Value("client1.test.local")});
  b.call("log_write", {Value("instlog"), Value("third\n"), Value("client1.test.local")});
  EXPECT_EQ(read("var/log/kelm/instlog/client1.test.local.log"), "third\n");
  EXPECT_EQ(read("var/log/kelm/instlog/client1.test.local.log.1"), "second\n");
  EXPECT_EQ(read("var/log/kelm/instlog/client1.test.local.log.2"), "first\n");
  EXPECT_FALSE(std::filesystem::exists(path("var/log/kelm/instlog/client1.test.local.log.bak")));
  // The setgid bit makes new files in the directory take over its group.
  EXPECT_EQ(mode_of(path("var/log/kelm/instlog")), 02770u);
  EXPECT_EQ(mode_of(path("var/log/kelm/instlog/client1.test.local.log")), 0640u);
  EXPECT_EQ(mode_of(path("var/log/kelm/instlog/client1.test.local.log.1")), 0644u);

  // Appending within the maximum size keeps the file; crossing it starts a new one.
  b.call("log_write", {Value("instlog"), Value("more\n"), Value("client1.test.local"), Value(true)});
  // 6 bytes of "third\n" plus 5 of "more\n" make 11, which is within the maximum of 12.
  EXPECT_EQ(read("var/log/kelm/instlog/client1.test.local.log"), "third\nmore\n");
  // 11 bytes plus 9 would be 20, over the maximum of 12, so the old content becomes copy .1 and
  // the new text starts the file.
  b.call("log_write", {Value("instlog"), Value("overflow\n"), Value("client1.test.local"), Value(true)});
  EXPECT_EQ(read("var/log/kelm/instlog/client1.test.local.log"), "overflow\n");
  EXPECT_EQ(read("var/log/kelm/instlog/client1.test.local.log.1"), "third\nmore\n");

  // Without copies to keep, the crossing append deletes the file.
  FilesBackend none(Map{{"maxLogSize", 12}});
  // 11 bytes stored; the 4 bytes appended next would make 15, again over 12. The number of copies
  // is left at its default of 0.
  none.call("log_write", {Value("winpe"), Value("0123456789\n"), Value("c1")});
  none.call("log_write", {Value("winpe"), Value("abc\n"), Value("c1"), Value(true)});
  EXPECT_EQ(read("var/log/kelm/winpe/c1.log"), "abc\n");
  EXPECT_FALSE(std::filesystem::exists(path("var/log/kelm/winpe/c1.log.1")));
}

TEST_F(FilesTest, LogWritesAndReadsAreChecked) {
  FilesBackend b(Map{});
  // 12000001 bytes in two lines. The stored rest is expected to be the second line alone, 9500000
  // bytes: cut at a line start, and still longer than the default max_log_size of 5000000, so that
  // option does not limit the text of a single write.
  const std::string big = std::string(2500000, 'a') + "\n" + std::string(9499999, 'b') + "\n";
  b.call("log_write", {Value("bootimage"), Value(big), Value("c1")});
  const std::string stored = read("var/log/kelm/bootimage/c1.log");
  EXPECT_EQ(stored, std::string(9499999, 'b') + "\n");

  write("var/log/kelm/vozarerid/vozarerid.log", "line one\n  line two\nline three\n");
  EXPECT_EQ(objects::to_value(b.call("log_read", {Value("vozarerid")})), Value("line one\n  line two\nline three\n"));
  // The text has 31 characters. The last 16 begin in the middle of "  line two", and the broken
  // line is dropped, which leaves "line three\n".
  EXPECT_EQ(objects::to_value(b.call("log_read", {Value("vozarerid"), Value(), Value(16)})), Value("line three\n"));
  // A log that was never written reads as empty, whereas leaving out the object id, as in the next
  // check, is an error.
  EXPECT_EQ(objects::to_value(b.call("log_read", {Value("instlog"), Value("nobody")})), Value(""));
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>([&] { b.call("log_read", {Value("instlog")}); }),
            "Backend bad value error: Log type 'instlog' requires objectId");
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>(
                [&] { b.call("log_write", {Value("syslog"), Value("x"), Value("c1")}); }),
            "Backend bad value error: Unknown log type 'syslog'");
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>(
                [&] { b.call("log_write", {Value("instlog"), Value("x")}); }),
            "Backend bad value error: Writing instlog log requires an objectId");
  // The object id becomes part of the file name, so one that would lead out of the log directory
  // has to be refused.
  EXPECT_THROW(b.call("log_write", {Value("instlog"), Value("x"), Value("../etc")}), exceptions::ValueError);

  // A link in place of the log file is not followed.
  write("outside", "keep");
  // No write to instlog has succeeded in this test so far, so its directory has to be made before
  // the link can be placed in it.
  std::filesystem::create_directories(path("var/log/kelm/instlog"));
  std::filesystem::create_symlink(path("outside"), path("var/log/kelm/instlog/c2.log"));
  // Uses append mode, where following the link would add "x" to the target; the target must still
  // read "keep" afterwards.
  EXPECT_THROW(b.call("log_write", {Value("instlog"), Value("x"), Value("c2"), Value(true)}), std::exception);
  EXPECT_EQ(read("outside"), "keep");

  EXPECT_EQ(objects::to_value(b.call("backend_getSystemConfiguration")),
            types::json_decode(R"({"log": {"size_limit": 5000000, "keep_rotated": 0, "types": ["bootimage",
              "clientconnect", "instlog", "vozarerid", "userlogin", "winpe"]}})"));

  // Last in the test because it removes the directory that every log operation above relies on.
  std::filesystem::remove_all(path("var/log/kelm"));
  EXPECT_THROW(b.call("log_write", {Value("instlog"), Value("x"), Value("c1")}), std::filesystem::filesystem_error);
}

TEST(TruncateLogDataTest, CutsAtALine) {
  // 103 characters: 60 a, a newline, 15 b, a newline with three blanks, 23 c. With a maximum of 30
  // the window starts among the b, so the result begins after the next newline and its blanks,
  // leaving the 23 c. Without a newline in the window, the last 30 characters are kept as they
  // are. The last case counts characters, not bytes: three two-byte letters fit a maximum of 3.
  const std::string text = std::string(60, 'a') + "\n" + std::string(15, 'b') + "\n   " + std::string(23, 'c');
  const struct {
    std::string data;
    std::int64_t max;
    std::string expected;
  } cases[] = {
      {text, 200, text},
      {text, 30, std::string(23, 'c')},
      {std::string(100, 'x'), 30, std::string(30, 'x')},
      {"ab\n" + std::string(10, 'z'), 10, std::string(10, 'z')},
      {"  \xC3\xA4\xC3\xA4\xC3\xA4", 3, "\xC3\xA4\xC3\xA4\xC3\xA4"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateLogData(c.data, c.max), c.expected) << c.data.size() << " " << c.max;
}

TEST_F(FilesTest, CredentialsRoundTripThroughThePasswdFile) {
  FilesBackend b(Map{});
  const std::string depot_key = "0123456789abcdef0123456789abcdef";
  const std::string client_key = "fedcba9876543210fedcba9876543210";
  // The hosts have to be stored first because their keys are used below: the depot's key encrypts
  // the entries of the passwd file, the client's key the credentials handed out for that client.
  b.call("host_insertObject", {types::json_decode(R"({"type": "KelmDepotserver", "id": "depot1.test.local", "kelmHostKey": ")" + depot_key + R"("})")});
  b.call("host_insertObject", {types::json_decode(R"({"type": "KelmClient", "id": "client1.test.local", "kelmHostKey": ")" + client_key + R"("})")});
  // Holds a comment, another user and an old entry for wexfold, to show that only the last of
  // these is rewritten.
  write("etc/kelm/passwd", "# users\nother:abcd\nwexfold:1234\n");
  write("var/lib/kelm/.ssh/id_rsa", "PRIVATE KEY");

  // The name is given in capitals and must replace the lower-case entry. The line count of 3 below
  // proves that no second entry was added.
  b.call("user_setCredentials", {Value("WEXFOLD"), Value("s3cret")});
  const std::string passwd = read("etc/kelm/passwd");
  EXPECT_TRUE(passwd.starts_with("# users\nother:abcd\nwexfold:")) << passwd;
  EXPECT_EQ(std::count(passwd.begin(), passwd.end(), '\n'), 3);

  // Without arguments the call is expected to return the credentials of wexfold, with password and
  // private key in clear text.
  const Map clear = objects::to_value(b.call("user_getCredentials")).as_map();
  EXPECT_EQ(clear.at("password"), Value("s3cret"));
  EXPECT_EQ(clear.at("rsaPrivateKey"), Value("PRIVATE KEY"));
  // With a host id both values come back encrypted under that host's key, so decrypting with
  // client_key must restore them.
  const Map sealed = objects::to_value(b.call("user_getCredentials", {Value("wexfold"), Value("client1.test.local")})).as_map();
  EXPECT_EQ(util::blowfishDecrypt(client_key, sealed.at("password").as_string()), "s3cret");
  EXPECT_EQ(util::blowfishDecrypt(client_key, sealed.at("rsaPrivateKey").as_string()), "PRIVATE KEY");

  // A blank before ":" is part of the name.
  write("etc/kelm/passwd", "admin :" + util::blowfishEncrypt(depot_key, "x") + "\n");
  EXPECT_EQ(testing::error_of<exceptions::BackendMissingDataError>(
                [&] { b.call("user_getCredentials", {Value("admin")}); }),
            "Backend missing data error: Username 'admin' not found in '/etc/kelm/passwd'");
  // "admin " with its blank does match the entry, so the lookup gets as far as the unknown host
  // and reports that instead.
  EXPECT_EQ(testing::error_of<exceptions::BackendMissingDataError>(
                [&] { b.call("user_getCredentials", {Value("admin "), Value("nohost.test.local")}); }),
            "Backend missing data error: Host 'nohost.test.local' not found in backend");

  // Names that would add or break lines of other users, and quotes in passwords, are refused
  // before the file is touched.
  const std::string before = read("etc/kelm/passwd");
  for (const char* name : {"evil:x", "evil\nroot", "tab\tname"}) {
    EXPECT_THROW(b.call("user_setCredentials", {Value(name), Value("pw")}), exceptions::ValueError) << name;
  }
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { b.call("user_setCredentials", {Value("evil:x"), Value("pw")}); }),
            "Character ':' not allowed in username");
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { b.call("user_setCredentials", {Value("u"), Value("p\"w")}); }),
            "Character '\"' not allowed in password");
  // Compares the whole file, so even a rewrite that only changed the order or the line ends would
  // show up.
  EXPECT_EQ(read("etc/kelm/passwd"), before);

  // This backend has no host objects, so there is no depot key with which to encrypt the password.
  FilesBackend empty(Map{});
  EXPECT_THROW(empty.call("user_setCredentials", {Value("u"), Value("pw")}), exceptions::BackendMissingDataError);
}

TEST_F(FilesTest, HardwareConfigurationWithLocalesAndSuperClasses) {
  // One class per rule: BASIC_INFO is virtual and serves only as a source of values,
  // COMPUTER_SYSTEM inherits from it and redefines "name", CHASSIS names a super class that does
  // not exist, and BROKEN gives "Super" as a text instead of a list.
  write("etc/kelm/hwaudit/kelmhwaudit.conf", R"conf(# hardware classes
KELM_HARDWARE_CLASSES = [
  {'Class': {'Type': 'VIRTUAL', 'Kelm': 'BASIC_INFO'},
   'Values': [{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},
              {'Kelm': 'description', 'Type': 'varchar(100)', 'Scope': 'g'}]},
  {'Class': {'Type': 'STRUCTURAL', 'Super': ['BASIC_INFO'], 'Kelm': 'COMPUTER_SYSTEM'},
   'Values': [{'Kelm': 'serialNumber', 'Type': 'varchar(50)', 'Scope': 'i'},
              {'Kelm': 'name', 'Type': 'varchar(200)', 'Scope': 'g'}]},
  {'Class': {'Type': 'STRUCTURAL', 'Super': ['MISSING'], 'Kelm': 'CHASSIS'},
   'Values': [{'Kelm': 'chassisType', 'Type': 'int', 'Scope': 'i'}]},
  {'Class': {'Type': 'STRUCTURAL', 'Super': 'BASIC_INFO', 'Kelm': 'BROKEN'}, 'Values': []},
]
)conf");
  // The line without "=" has to be skipped without harm. The key "BASIC_INFO.name" names the class
  // that first defines the value, not the one that inherits it.
  write("etc/kelm/hwaudit/locales/de_DE", "COMPUTER_SYSTEM = Computer\nBASIC_INFO.name = Name\nno equals\n");
  write("etc/kelm/hwaudit/locales/en_US", "COMPUTER_SYSTEM = Computer system\n");
  FilesBackend b(Map{});
  kelm::testing::LogCapture logs;
  // Flattens the configuration into one line, "CLASS(UI): value=UI/type ...;", so that order,
  // labels and types are compared together. The configuration is requested anew on each call, so
  // changes to the files between calls take effect.
  const auto names_and_uis = [&](const Value& language) {
    std::string out;
    const Value config = objects::to_value(b.call("auditHardware_getConfig", {language}));
    for (const Value& entry : config.as_list()) {
      const Map& cls = entry.as_map().at("Class").as_map();
      out += cls.at("Kelm").as_string() + "(" + cls.at("UI").as_string() + "):";
      // "Type" and "Super" are only needed to resolve the inheritance and must not appear in the
      // result.
      EXPECT_EQ(cls.find("Type"), nullptr);
      EXPECT_EQ(cls.find("Super"), nullptr);
      for (const Value& value : entry.as_map().at("Values").as_list()) {
        out += " " + value.as_map().at("Kelm").as_string() + "=" + value.as_map().at("UI").as_string() + "/" +
               value.as_map().at("Type").as_string();
      }
      out += ";";
    }
    return out;
  };
  // "de-DE" selects the locale file de_DE. The redefined "name" keeps its inherited first place
  // and the label Name but has the new type varchar(200); names without a translation serve as
  // their own label. CHASSIS survives its missing super class, while BROKEN is left out.
  EXPECT_EQ(names_and_uis(Value("de-DE")),
            "COMPUTER_SYSTEM(Computer): name=Name/varchar(200) description=description/varchar(100) "
            "serialNumber=serialNumber/varchar(50);CHASSIS(CHASSIS): chassisType=chassisType/int;");
  EXPECT_TRUE(logs.contains(logging::ERROR, "Super class 'MISSING' of class 'CHASSIS' not found"));
  EXPECT_TRUE(logs.contains(logging::ERROR,
                            "Error in config file '/etc/kelm/hwaudit/kelmhwaudit.conf': 'Super' of class 'BROKEN' is not a list"));
  // No fr_FR file exists, so the labels come from en_US. The first 33 characters are exactly the
  // class name with its label and colon.
  EXPECT_EQ(names_and_uis(Value("fr-FR")).substr(0, 33), "COMPUTER_SYSTEM(Computer system):");
  std::filesystem::remove(path("etc/kelm/hwaudit/locales/en_US"));
  // With en_US gone as well, the class name itself is the label.
  EXPECT_EQ(names_and_uis(Value()).substr(0, 33), "COMPUTER_SYSTEM(COMPUTER_SYSTEM):");
  EXPECT_THROW(b.call("auditHardware_getConfig", {Value("not a language")}), exceptions::ValueError);

  // The JSON form is used as it is; a broken file gives no classes.
  write("etc/kelm/hwaudit/hw.json", R"([{"Class": {"Kelm": "X", "Type": "STRUCTURAL"}, "Values": []}])");
  FilesBackend json(Map{{"auditHardwareConfigFile", "/etc/kelm/hwaudit/hw.json"}});
  // No "UI" is added and "Type" stays, unlike in the result for the other format.
  EXPECT_EQ(objects::to_value(json.call("auditHardware_getConfig")),
            types::json_decode(R"([{"Class": {"Kelm": "X", "Type": "STRUCTURAL"}, "Values": []}])"));
  // The list contains a function call instead of plain data, which must yield an empty result
  // rather than be executed or raise an error.
  write("etc/kelm/hwaudit/kelmhwaudit.conf", "KELM_HARDWARE_CLASSES = [__import__('os')]\n");
  EXPECT_EQ(objects::to_value(b.call("auditHardware_getConfig")), Value(List{}));
}

}  // namespace
}  // namespace kelm::legacy::backend
