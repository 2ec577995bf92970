#include "legacy/backend/config_data_backend.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"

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
  explicit MemoryBackend(const Map& options = Map{{"depotId", "depot1.test.local"}}) : ConfigDataBackend(options) {}

  std::map<std::string, ObjectList, std::less<>> stored;

  const OperationTable& operations() const override { return table(); }
  std::string_view class_name() const override { return "MemoryBackend"; }

  std::size_t count(std::string_view prefix) const {
    auto it = stored.find(prefix);
    return it == stored.end() ? 0 : it->second.size();
  }

  static const OperationTable& table() {
    static const OperationTable t = [] {
      std::vector<Operation> own;
      for (const ConfigDataType& type : config_data_types()) {
        const std::string prefix(type.prefix);
        own.push_back({{prefix + "_insertObject", {{"obj"}}},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         b.put(prefix, b.insert_object(prefix, a[0]));
                         return Value();
                       })});
        own.push_back({{prefix + "_updateObject", {{"obj"}}},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         b.put(prefix, b.update_object(prefix, a[0]));
                         return Value();
                       })});
        own.push_back({{prefix + "_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         b.check_get_objects(prefix, a[0], a.keywords);
                         const ObjectFilterHolder filter(a.keywords);
                         ObjectList out;
                         for (const ObjectPtr& object : b.stored[prefix]) {
                           if (filter.matches(object->toHash())) out.push_back(object);
                         }
                         return ObjectValue(out);
                       })});
        own.push_back({{prefix + "_deleteObjects", {{"objs"}}},
                       handler_of<MemoryBackend>([prefix](MemoryBackend& b, types::BoundValues& a) -> ObjectValue {
                         for (const ObjectPtr& gone : b.delete_objects(prefix, a[0])) {
                           auto& list = b.stored[prefix];
                           std::erase_if(list, [&](const ObjectPtr& o) { return o->getIdent() == gone->getIdent(); });
                         }
                         return Value();
                       })});
      }
      return OperationTable(&config_data_operations(), std::move(own));
    }();
    return t;
  }

 private:
  struct ObjectFilterHolder {
    explicit ObjectFilterHolder(const Map& f) : filter(f) {}
    bool matches(const Map& hash) const { return Backend::objectHashMatches(hash, filter); }
    Map filter;
  };

  void put(const std::string& prefix, const ObjectPtr& object) {
    auto& list = stored[prefix];
    std::erase_if(list, [&](const ObjectPtr& o) { return o->getIdent() == object->getIdent(); });
    list.push_back(object);
  }
};

Value obj(const char* json) { return types::json_decode(json); }

void insert(Backend& b, const char* prefix, const char* json) {
  b.call(std::string(prefix) + "_insertObject", {obj(json)});
}

// Hosts, a config, two versions of a product with their dependants, a licence on a client.
void fill(MemoryBackend& b) {
  insert(b, "host", R"({"type": "KelmClient", "id": "client1.test.local"})");
  insert(b, "host", R"({"type": "KelmDepotserver", "id": "depot1.test.local"})");
  insert(b, "config", R"({"type": "UnicodeConfig", "id": "c1"})");
  insert(b, "configState", R"({"type": "ConfigState", "configId": "c1", "objectId": "client1.test.local"})");
  for (const char* version : {"1", "2"}) {
    const std::string v(version);
    insert(b, "product", (R"({"type": "LocalbootProduct", "id": "p1", "productVersion": "1.0", "packageVersion": ")" + v + R"("})").c_str());
    insert(b, "productProperty", (R"({"type": "UnicodeProductProperty", "productId": "p1", "productVersion": "1.0", "packageVersion": ")" + v + R"(", "propertyId": "prop"})").c_str());
    insert(b, "productOnDepot", (R"({"type": "ProductOnDepot", "productId": "p1", "productType": "LocalbootProduct", "productVersion": "1.0", "packageVersion": ")" + v + R"(", "depotId": "depot1.test.local"})").c_str());
  }
  insert(b, "productOnClient", R"({"type": "ProductOnClient", "productId": "p1", "productType": "LocalbootProduct", "clientId": "client1.test.local", "installationStatus": "installed", "productVersion": "1.0", "packageVersion": "1"})");
  insert(b, "productPropertyState", R"({"type": "ProductPropertyState", "productId": "p1", "propertyId": "prop", "objectId": "client1.test.local", "values": ["x"]})");
  insert(b, "group", R"({"type": "ProductGroup", "id": "pg"})");
  insert(b, "objectToGroup", R"({"type": "ObjectToGroup", "groupType": "ProductGroup", "groupId": "pg", "objectId": "p1"})");
  insert(b, "licenseContract", R"({"type": "LicenseContract", "id": "lc1"})");
  insert(b, "softwareLicense", R"({"type": "RetailSoftwareLicense", "id": "sl1", "licenseContractId": "lc1", "boundToHost": "client1.test.local"})");
  insert(b, "licensePool", R"({"type": "LicensePool", "id": "pool1"})");
  insert(b, "licensePool", R"({"type": "LicensePool", "id": "pool2"})");
  insert(b, "softwareLicenseToLicensePool", R"({"type": "SoftwareLicenseToLicensePool", "softwareLicenseId": "sl1", "licensePoolId": "pool1"})");
  insert(b, "auditSoftwareToLicensePool", R"({"type": "AuditSoftwareToLicensePool", "name": "n", "version": "1", "subVersion": "", "language": "", "architecture": "", "licensePoolId": "pool1"})");
  insert(b, "licenseOnClient", R"({"type": "LicenseOnClient", "softwareLicenseId": "sl1", "licensePoolId": "pool1", "clientId": "client1.test.local"})");
}

TEST(ConfigDataBackendTest, ChecksAndCascades) {
  const struct {
    const char* name;
    bool integrity;
    const char* prefix;
    const char* operation;  // insertObject or deleteObjects
    const char* argument;
    const char* error;       // empty: succeeds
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
    MemoryBackend b;
    fill(b);
    b.backend_setOptions(Map{{"additionalReferentialIntegrityChecks", c.integrity}});
    std::string error;
    try {
      b.call(std::string(c.prefix) + "_" + c.operation, {obj(c.argument)});
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::string expected = c.error;
    if (expected.starts_with("*")) {
      EXPECT_NE(error.find(expected.substr(1, expected.size() - 2)), std::string::npos) << c.name << ": " << error;
    } else if (expected.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_NE(error.find(expected), std::string::npos) << c.name << ": " << error;
    }
    for (const auto& [prefix, count] : c.counts) EXPECT_EQ(b.count(prefix), count) << c.name << " " << prefix;
  }
}

TEST(ConfigDataBackendTest, ObjectsAreNormalisedBeforeTheyAreStored) {
  MemoryBackend b;
  fill(b);
  insert(b, "productOnClient", R"({"type": "ProductOnClient", "productId": "p2", "productType": "LocalbootProduct", "clientId": "client1.test.local", "installationStatus": "not_installed", "productVersion": "1.0", "packageVersion": "1"})");
  const List hashes = objects::to_value(b.call("productOnClient_getHashes", {}, Map{{"productId", "p2"}})).as_list();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_TRUE(hashes[0].as_map().at("productVersion").is_null());
  EXPECT_TRUE(hashes[0].as_map().at("packageVersion").is_null());
  // A licence without contract fails even without the integrity checks (a transport map cannot
  // carry one: the object model forces the missing id to a text).
  ObjectPtr license = objects::forceObjectClass(
      obj(R"({"type": "RetailSoftwareLicense", "id": "sl2", "licenseContractId": "lc1"})"),
      objects::get_object_type("SoftwareLicense"));
  license->store(*license->field_index("licenseContractId"), Value());
  b.backend_setOptions(Map{{"additionalReferentialIntegrityChecks", false}});
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>(
                [&] { b.insert_object("softwareLicense", ObjectValue(license)); }),
            "Backend bad value error: License contract missing");
  // The client's licence lost its binding but stays.
  b.call("host_deleteObjects", {obj(R"([{"type": "KelmClient", "id": "client1.test.local"}])")});
  EXPECT_TRUE(b.stored["softwareLicense"].at(0)->get("boundToHost").is_null());
}

TEST(ConfigDataBackendTest, ReadsValidateAttributesAndFilters) {
  MemoryBackend b;
  EXPECT_NO_THROW(b.call("host_getObjects", {Value(List{"hardwareAddress"})}));
  EXPECT_NO_THROW(b.call("host_getObjects", {}, Map{{"type", "KelmClient"}}));
  EXPECT_EQ(testing::error_of<exceptions::BackendBadValueError>([&] { b.call("host_getObjects", {Value(List{"nothing"})}); }),
            "Backend bad value error: Class Host has no attribute 'nothing'");
  EXPECT_THROW(b.call("config_getObjects", {}, Map{{"nothing", 1}}), exceptions::BackendBadValueError);
  EXPECT_NO_THROW(b.call("auditHardware_getObjects", {}, Map{{"anything", 1}}));
  // The base class stores nothing.
  ConfigDataBackend base(Map{{"depot_id", "depot1.test.local"}, {"maxLogSize", 10}});
  EXPECT_EQ(objects::to_value(base.call("host_getObjects")), Value(List{}));
  EXPECT_EQ(base.max_log_size(), 10);
  EXPECT_EQ(base.options().get("additionalReferentialIntegrityChecks"), Value(true));
  base.backend_setOptions(Map{{"additionalReferentialIntegrityChecks", "no"}});
  EXPECT_EQ(base.options().get("additionalReferentialIntegrityChecks"), Value(true));
  EXPECT_THROW(ConfigDataBackend(Map{{"depotId", "not a host"}}), exceptions::ValueError);
  EXPECT_EQ(objects::to_value(base.call("getData", {Value("q")})), Value("q"));
}

}  // namespace
}  // namespace kelm::legacy::backend
