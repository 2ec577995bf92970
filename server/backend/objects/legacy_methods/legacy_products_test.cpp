/*
 * Runs the older product methods through a full backend against a test database and a Redis test
 * server. The fixture registers the needed method groups and inserts a small set of hosts,
 * products and depot entries; each test then calls methods by name and compares JSON, sizes or
 * error texts. The expected values depend on that data, above all on product 'a' having two
 * versions on two depots.
 */
#include "server/backend/objects/legacy_methods/legacy_products.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/backend/ordering/ordering_methods.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy_methods {
namespace {

using ::testing::HasSubstr;
using kelm::types::json_encode;
using rpc::testing::failure_of;

// Starts each test from the same rows, so tests may write freely without affecting one another's
// expectations. The Redis prefix is the one piece of state kept here, for cleaning up.
class LegacyProductsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class ends only the base's SetUp, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    // The older methods call the host, product and depot or client entry methods by name, so those
    // groups must be registered along with the legacy group.
    make_backend({&rpc::register_host_methods, &rpc::register_product_methods, &rpc::register_product_on_depot_methods,
                  &rpc::register_product_on_client_methods, &register_legacy_group});
    // One config server, two depots and a client. d2 is the depot that isn't a master depot, which
    // matters for calls that name no depot.
    execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`) VALUES "
            "('config.test.local', 'KelmConfigserver', 1), ('d1.test.local', 'KelmDepotserver', 1), "
            "('d2.test.local', 'KelmDepotserver', 0), ('c1.test.local', 'KelmClient', NULL)");
    // 'a' exists in 1.0 and 2.0 to show which version a lookup picks. The null advice of 'a'
    // checks the conversion of null to "".
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `name`, `advice`) VALUES "
            "('a', '1.0', '1', 'LocalbootProduct', 'A one', NULL), ('a', '2.0', '1', 'LocalbootProduct', 'A two', NULL), "
            "('n', '1.0', '1', 'NetbootProduct', 'N', 'boot')");
    // Each depot has a different version of 'a', while 'n' is on d1 alone. Everything starts
    // unlocked.
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`, `locked`) VALUES ('a', '1.0', '1', 'd1.test.local', 'LocalbootProduct', 0), "
            "('a', '2.0', '1', 'd2.test.local', 'LocalbootProduct', 0), "
            "('n', '1.0', '1', 'd1.test.local', 'NetbootProduct', 0)");
  }
  void TearDown() override {
    // TearDown runs even after a skipped SetUp. An empty prefix means that Redis was not set up,
    // so there are no keys or settings to undo.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }

  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }
  std::string json(std::string_view method, List args = {}, Map kwargs = {}) {
    return json_encode(call(method, std::move(args), std::move(kwargs)));
  }
  // The named fields of each object a getter returns, in the order named.
  std::string pick(std::string_view method, List attributes, Map filter = {}) {
    // Reduces the returned objects to the named fields, so an expectation needn't list every
    // attribute. A name that the object lacks makes the lookup fail instead of being passed over.
    List picked;
    const Value objects = call(method, {Value(attributes)}, std::move(filter));
    for (const Value& object : objects.as_list()) {
      Map fields;
      for (const Value& name : attributes) fields.insert_or_assign(name.as_string(), object.as_map().at(name.as_string()));
      picked.emplace_back(std::move(fields));
    }
    return json_encode(Value(std::move(picked)));
  }
  std::string redis_prefix_;
};

TEST_F(LegacyProductsTest, ProductMaps) {
  // Looks at the registration itself: getProduct_hash stays a regular method without an
  // alternative, while its plural counterpart is deprecated.
  const rpc::MethodSpec* spec = backend().registry().find("getProduct_hash");
  ASSERT_NE(spec, nullptr);
  EXPECT_FALSE(spec->is_deprecated());
  EXPECT_FALSE(spec->alternative_method.has_value());
  EXPECT_TRUE(backend().registry().find("getProducts_hash")->is_deprecated());

  // The converter against the object: id and type renamed, nulls as "".
  const kelm::objects::ObjectList objects = backend().registry().call(
      acl::CallContext::internal(), "product_getObjects", {}, Map{{"id", "n"}}).objects();
  // Builds the expected map by hand from the stored object instead of calling the converter, so a
  // mistake in the converter can't hide in the expectation.
  Map expected = objects.front()->to_hash();
  expected.insert_or_assign("productId", expected.at("id"));
  expected.erase("id");
  expected.erase("type");
  expected.insert_or_assign("productType", "netboot");
  hash_values_none_to_empty_string(expected);
  EXPECT_EQ(json("getProduct_hash", {"n"}), json_encode(Value(expected)));

  // Without a depot the 1.0 version of 'a' is returned; naming d2 selects 2.0, the version entered
  // there.
  EXPECT_THAT(json("getProduct_hash", {"a"}), HasSubstr(R"("name":"A one")"));
  EXPECT_THAT(json("getProduct_hash", {"a", "d2.test.local"}), HasSubstr(R"("name":"A two")"));
  EXPECT_THAT(json("getProduct_hash", {"a"}), HasSubstr(R"("advice":"")"));
  // The two failures have different messages: 'x' doesn't exist at all, whereas 'n' exists but has
  // no entry on d2.
  EXPECT_EQ(failure_of([&] { call("getProduct_hash", {"x"}); }), "BackendMissingDataError: No product with id 'x' found");
  EXPECT_EQ(failure_of([&] { call("getProduct_hash", {"n", "d2.test.local"}); }),
            "BackendMissingDataError: No product with id 'n' on depot 'd2.test.local' found");

  const Value by_depot = call("getProducts_hash");
  EXPECT_EQ(json_encode(Value(List{by_depot.as_map().at("d1.test.local").as_map().at("a").as_map().at("name")})),
            R"(["A one"])");
  EXPECT_EQ(by_depot.as_map().find("d2.test.local"), nullptr);  // not a master depot
  // The default leaves d2 out, yet naming it explicitly returns its products.
  EXPECT_EQ(call("getProducts_hash", {Value(List{"d2.test.local"})}).as_map().at("d2.test.local").as_map().at("a").as_map().at("name"),
            Value("A two"));
  // Three product versions exist in total, 'a' twice and 'n' once; d1 holds two of them.
  EXPECT_EQ(call("getProducts_listOfHashes").as_list().size(), 3u);
  EXPECT_EQ(call("getProducts_listOfHashes", {"d1.test.local"}).as_list().size(), 2u);

  // A product of the base class has no type of the older API.
  const auto base = kelm::objects::forceObjectClass(
      Value(Map{{"type", "Product"}, {"id", "p"}, {"productVersion", "1"}, {"packageVersion", "1"}}),
      kelm::objects::get_object_type("Product"));
  EXPECT_EQ(failure_of([&] { product_to_hash(*base); }), "BackendBadValueError: Unknown product type Product");
}

TEST_F(LegacyProductsTest, LocksOnDepots) {
  EXPECT_EQ(json("getProductLocks_hash"), "{}");
  // No depots are given, so both depots that have 'a' get locked.
  call("lockProduct", {"a"});
  EXPECT_EQ(json("getProductLocks_hash"), R"({"a":["d1.test.local","d2.test.local"]})");
  EXPECT_EQ(json("getProductLocks_hash", {Value(List{"d2.test.local"})}), R"({"a":["d2.test.local"]})");
  // Unlocking one depot must leave the lock on the other in place.
  call("unlockProduct", {"a", List{"d1.test.local"}});
  EXPECT_EQ(json("getProductLocks_hash"), R"({"a":["d2.test.local"]})");
  // 'n' is on d1 only, so the given list matches nothing. The next check shows that the failed
  // call changed no locks.
  EXPECT_EQ(failure_of([&] { call("lockProduct", {"n", List{"d2.test.local"}}); }),
            "BackendMissingDataError: Product 'n' not found on given depots");
  EXPECT_EQ(json("getProductLocks_hash"), R"({"a":["d2.test.local"]})");
}

TEST_F(LegacyProductsTest, CreationWritesTheProductAndItsDepotEntries) {
  // Mixes positional and named arguments; the id "Local" must come out in lower case as "local".
  call("createLocalBootProduct", {"Local", "Local product", "1.0", "2"}, {{"setupScript", "setup.py"}});
  EXPECT_EQ(pick("product_getObjects", List{"name", "setupScript"}, {{"id", "local"}}),
            R"([{"name":"Local product","setupScript":"setup.py"}])");
  // No depots were named, so there is one entry for each of the three servers, the config server
  // included.
  EXPECT_EQ(json("productOnDepot_getIdents", {"str"}, {{"productId", "local"}}),
            R"(["local;LocalbootProduct;1.0;2;config.test.local","local;LocalbootProduct;1.0;2;d1.test.local",)"
            R"("local;LocalbootProduct;1.0;2;d2.test.local"])");
  // Tests the counterpart: the template is stored for a netboot product, and a named depot limits
  // the entries to that one.
  call("createNetBootProduct", {"net", "Net", "1", "1"}, {{"pxeConfigTemplate", "tmpl"}, {"depotIds", List{"d1.test.local"}}});
  EXPECT_EQ(pick("product_getObjects", List{"pxeConfigTemplate"}, {{"id", "net"}}),
            R"([{"pxeConfigTemplate":"tmpl"}])");
  EXPECT_EQ(json("productOnDepot_getIdents", {"str"}, {{"productId", "net"}}), R"(["net;NetbootProduct;1;1;d1.test.local"])");
  // The type is accepted regardless of case when creating a product, unlike the type filter of
  // getProductIds_list.
  call("createProduct", {"LOCALBOOT", "upper", "Upper", "1", "1"});
  EXPECT_EQ(json("product_getIdents", {"str"}, {{"id", "upper"}}), R"(["upper;1;1"])");
  EXPECT_THAT(failure_of([&] { call("createProduct", {"other", "bad", "Bad", "1", "1"}); }),
              HasSubstr("Unknown product type: 'other'"));
  // The type is rejected before the first write, so no 'bad' product may be left.
  EXPECT_EQ(json("product_getIdents", {"str"}, {{"id", "bad"}}), "[]");
}

TEST_F(LegacyProductsTest, ProductIdLists) {
  execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `installationStatus`) VALUES "
          "('a', 'c1.test.local', 'LocalbootProduct', 'installed'), ('n', 'c1.test.local', 'NetbootProduct', 'not_installed')");
  // 'a' is listed once despite its two versions.
  EXPECT_EQ(json("getProductIds_list"), R"(["a","n"])");
  // "LocalBoot" is not one of the two exact spellings, so it filters nothing and 'n' is listed as
  // well.
  EXPECT_EQ(json("getProductIds_list", {"LocalBoot"}), R"(["a","n"])");
  EXPECT_EQ(json("getLocalBootProductIds_list"), R"(["a"])");
  EXPECT_EQ(json("getNetBootProductIds_list"), R"(["n"])");
  // For a depot the status has no effect; the same argument for the client below leaves just the
  // installed 'a'.
  EXPECT_EQ(json("getProductIds_list", {Value(), "d1.test.local", "installed"}), R"(["a","n"])");
  EXPECT_EQ(json("getNetBootProductIds_list", {"d1.test.local"}), R"(["n"])");
  EXPECT_EQ(json("getProductIds_list", {Value(), "c1.test.local", "installed"}), R"(["a"])");
  EXPECT_EQ(json("getProductIds_list", {Value(), "c1.test.local"}), R"(["a","n"])");
  EXPECT_EQ(failure_of([&] { call("getProductIds_list", {Value(), "c9.test.local"}); }),
            "BackendMissingDataError: Host 'c9.test.local' not found");
}

}  // namespace
}  // namespace vozarerid::backend::legacy_methods
