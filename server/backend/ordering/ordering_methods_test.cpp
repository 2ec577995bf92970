/*
 * Runs the ordering methods end to end against a test database and a Redis server. The tests share
 * one data set in which product a needs b and c stands alone, all with the same priority, so a
 * changed order can be traced to the dependency. Replacing the backend with one under another
 * access policy, over the same data and cache, shows which rights a method takes and whom the
 * ordering cache serves. Changes made by plain SQL bypass the methods and so reveal whether an
 * answer was computed or cached.
 */
#include "server/backend/ordering/ordering_methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::ordering {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Joins the same two registrations as the product dependency group in ordering_methods.cpp, as a
// plain function whose address fits the list given to make_backend.
void register_dependency_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_dependency_methods(backend, registry);
  register_product_ordering_methods(backend, registry);
}

void register_client_group(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  rpc::register_product_on_client_methods(backend, registry);
  register_action_sequence_methods(backend, registry);
}

// Refuses the listed methods, allows the rest.
class RefusingAccess : public acl::AccessPolicy {
 public:
  // The transparent comparison of the set lets `contains` take the string_view of a method name
  // without building a string.
  explicit RefusingAccess(std::set<std::string, std::less<>> refused) : refused_(std::move(refused)) {}
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    if (refused_.contains(method)) {
      // The tests see this error as KelmServicePermissionError with the same message.
      throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
    }
    return {};
  }
  // Role checks pass, so a refusal in these tests comes from the entries alone.
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

 private:
  std::set<std::string, std::less<>> refused_;
};

// Sets up one config server, one depot and one client, with products a, b and c on the depot.
// Tests may swap the backend midway; rows and cached orderings stay.
class OrderingMethodsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class ends only that function, so this one has to stop by itself before
    // it uses the database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    use_backend(std::make_shared<acl::PlainAccess>());
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient')");
    // Assigns the client to the depot, whose product versions then count for its action sequences.
    // The value is a JSON list.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]')");
    // The equal priority 0 keeps priorities from deciding the order; without the dependency the
    // products come out as a, b, c.
    for (const char* product : {"a", "b", "c"}) {
      execute(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, "
                          "`setupScript`, `priority`) VALUES ('{}', '1.0', '1', 'LocalbootProduct', 'setup.py', 0)",
                          product));
      execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, "
                          "`depotId`, `productType`) VALUES ('{}', '1.0', '1', 'd1.test.local', 'LocalbootProduct')",
                          product));
    }
    // A version no depot holds, and a netboot product: neither is ordered.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`) VALUES "
            "('a', '0.9', '1', 'LocalbootProduct', 'setup.py'), ('n', '1.0', '1', 'NetbootProduct', 'setup.py')");
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('n', '1.0', '1', 'd1.test.local', 'NetbootProduct')");
    // Setup of a 1.0-1 needs b installed, and before a. The nulls leave the version, package
    // version and action of b open. As b is not installed on the client, a setup of a brings in a
    // setup of b.
    backend().call("productDependency_create", {"a", "1.0", "1", "setup", "b", Value(), Value(), Value(), "installed",
                                                "before"});
  }
  void TearDown() override {
    // The prefix is still empty when SetUp ended early; Redis was not set up then and is left
    // alone.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }
  // Builds a new backend under the given policy; later calls of backend() reach this one. Cached
  // orderings of the earlier backend remain, which the cache tests rely on.
  rpc::testing::TestBackend& use_backend(std::shared_ptr<const acl::AccessPolicy> access) {
    return make_backend({&rpc::register_host_methods, &rpc::register_config_methods,
                         &rpc::register_config_state_methods, &rpc::register_product_methods,
                         &register_dependency_group, &rpc::register_product_on_depot_methods, &register_client_group},
                        std::move(access));
  }
  // Leaves out the installation status and the sequence, as a caller asking for an action would.
  static Map poc(const std::string& product, const std::string& request) {
    return Map{{"productId", product}, {"productType", "LocalbootProduct"}, {"clientId", "c1.test.local"},
               {"actionRequest", request}};
  }
  // "<product>:<request>#<sequence>" of each record.
  static std::vector<std::string> sequence(const Value& records) {
    // All three fields must be present in each record, because the results of `find` are
    // dereferenced directly.
    std::vector<std::string> out;
    for (const Value& record : records.as_list()) {
      const Map& map = record.as_map();
      out.push_back(fmt::format("{}:{}#{}", kelm::types::to_text(*map.find("productId")),
                                kelm::types::to_text(*map.find("actionRequest")),
                                kelm::types::to_text(*map.find("actionSequence"))));
    }
    return out;
  }
  std::size_t cached_orderings() {
    const Map info = backend().registry().cache().info();
    const Value* count = info.find("product_ordering");
    // A cache that the info does not list counts as holding nothing.
    return count == nullptr ? 0 : static_cast<std::size_t>(count->as_int());
  }
  std::string redis_prefix_;
};

TEST_F(OrderingMethodsTest, DependencyRecordsAndTheirCache) {
  EXPECT_EQ(json_encode(backend().call("productDependency_getIdents")), R"(["a;1.0;1;setup;b"])");
  // Fills the cache, so that the deletion below has an entry to drop.
  backend().call("getProductOrdering", {"d1.test.local"});
  EXPECT_EQ(cached_orderings(), 1u);
  // No match: nothing happens; a match: deleted, and the cache with it.
  backend().call("productDependency_delete", {"a", "1.0", "1", "setup", "c"});
  EXPECT_EQ(rows("SELECT 1 FROM `PRODUCT_DEPENDENCY`").size(), 1u);
  // The product id is given as a list here and as text above; both forms are accepted.
  backend().call("productDependency_delete", {List{"a"}, "1.0", "1", "setup", "b"});
  EXPECT_THAT(rows("SELECT 1 FROM `PRODUCT_DEPENDENCY`"), IsEmpty());
  EXPECT_EQ(cached_orderings(), 0u);
}

TEST_F(OrderingMethodsTest, SequencesOfRequestedActions) {
  // No product x exists on the depot, so its request cannot be ordered.
  const List requests{poc("a", "setup"), poc("x", "setup")};
  // Given records only, the product missing on the depot left out.
  EXPECT_THAT(sequence(backend().call("productOnClient_generateSequence", {Value(requests)})), ElementsAre("a:setup#1"));
  // The same input now shows b, with the place 0 that made a come second above.
  EXPECT_THAT(sequence(backend().call("productOnClient_addDependencies", {Value(requests)})),
              ElementsAre("b:setup#0", "a:setup#1"));
  EXPECT_THAT(sequence(backend().call("productOnClient_updateObjectsWithDependencies", {Value(List{poc("a", "setup")})})),
              ElementsAre("b:setup#0", "a:setup#1"));
  // Both records were written, including that of b, which the caller did not give.
  EXPECT_THAT(rows("SELECT `productId`, `actionRequest` FROM `PRODUCT_ON_CLIENT` ORDER BY `productId`"),
              ElementsAre(R"({"productId":"a","actionRequest":"setup"})", R"({"productId":"b","actionRequest":"setup"})"));

  // addDependencies is checked under its own name, generateSequence by its reads only.
  use_backend(std::make_shared<RefusingAccess>(std::set<std::string, std::less<>>{"productOnClient_addDependencies"}));
  // The refusal comes from the inner call, which the update makes under that method's own name.
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("productOnClient_updateObjectsWithDependencies", {Value(requests)}); }),
            "KelmServicePermissionError: No permission for method 'productOnClient_addDependencies'");
  EXPECT_THAT(sequence(backend().call("productOnClient_generateSequence", {Value(requests)})), ElementsAre("a:setup#1"));
  use_backend(std::make_shared<RefusingAccess>(std::set<std::string, std::less<>>{"productDependency_getObjects"}));
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("productOnClient_generateSequence", {Value(requests)}); }),
            "KelmServicePermissionError: No permission for method 'productDependency_getObjects'");
}

TEST_F(OrderingMethodsTest, StoredRequestsWithSequenceAndGroups) {
  // Only a and c are stored. The record of b exists merely in the engine's result, which is why it
  // is missing from the sequence below.
  backend().call("productOnClient_createObjects",
                 {Value(List{poc("a", "setup"), poc("c", "none")})});
  const Value records = backend().call("productOnClient_getObjectsWithSequence");
  // The group of c formed before the one that a joined with the b it needs.
  EXPECT_THAT(sequence(records), ElementsAre("c:none#-1", "a:setup#1"));
  // Formats group number, group priority and product priority, in this order.
  auto extras = [](const Value& record) {
    const Map& map = record.as_map();
    return fmt::format("{} {} {}", json_encode(*map.find("actionGroup")), json_encode(*map.find("actionGroupPriority")),
                       json_encode(*map.find("actionPriority")));
  };
  EXPECT_EQ(extras(records.as_list()[0]), "1 0 0");
  // Group 2 holds b and a. The priority shown is that of a, since b is not returned.
  EXPECT_EQ(extras(records.as_list()[1]), "2 0 0");
  EXPECT_EQ(json_encode(*records.as_list()[0].as_map().find("type")), R"("ProductOnClient")");

  // Without actionSequence among the attributes: the plain records.
  const Value plain = backend().call("productOnClient_getObjectsWithSequence", {Value(List{"productId"})}, {{"productId", "a"}});
  ASSERT_EQ(plain.as_list().size(), 1u);
  EXPECT_EQ(plain.as_list().front().as_map().find("actionGroup"), nullptr);
  // No ordering ran, so the record comes back with the -1 it holds in storage.
  EXPECT_EQ(json_encode(*plain.as_list().front().as_map().find("actionSequence")), "-1");
  // Read without action request: none comes back.
  EXPECT_THAT(backend().call("productOnClient_getObjectsWithSequence", {Value(List{"actionSequence"})}).as_list(), IsEmpty());

  const Value groups = backend().call("productOnClient_getActionGroups", {"c1.test.local"});
  // The group of c has only the request "none" and is left out, so the single group is that of b
  // and a.
  ASSERT_EQ(groups.as_list().size(), 1u);
  const Map& group = groups.as_list().front().as_map();
  std::vector<std::string> keys;
  for (const auto& [key, value] : group) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("priority", "product_on_clients", "priorities", "dependencies", "sort_log"));
  // Unlike in the stored sequence, b is listed here, because its request was set by the engine.
  EXPECT_THAT(sequence(*group.find("product_on_clients")), ElementsAre("b:setup#0", "a:setup#1"));
  const Map& first = group.find("product_on_clients")->as_list().front().as_map();
  EXPECT_EQ(first.find("ident"), nullptr);
  EXPECT_EQ(json_encode(*first.find("type")), R"("ProductOnClient")");
  // The dependencies are keyed by the product that has them: a, not the b it requires.
  EXPECT_EQ(json_encode(*group.find("dependencies")->as_map().find("a")->as_list().front().as_map().find("type")),
            R"("ProductDependency")");
  // A client without records gives an empty list, not an error.
  EXPECT_THAT(backend().call("productOnClient_getActionGroups", {"other.test.local"}).as_list(), IsEmpty());
}

TEST_F(OrderingMethodsTest, ProductOrderingListsRequiredProductsOfOtherTypes) {
  // Without requirement type: n comes in a group of its own after the one of c.
  backend().call("productDependency_create", {"c", "1.0", "1", "setup", "n", Value(), Value(), "setup"});
  // The name of the default algorithm is accepted as well. As a netboot product, n is missing from
  // not_sorted, which holds the localboot products read from the depot; it enters the sorted list
  // only as a requirement of c.
  EXPECT_EQ(json_encode(backend().call("getProductOrdering", {"d1.test.local", "algorithm1"})),
            R"({"not_sorted":["a","b","c"],"sorted":["b","a","c","n"]})");
}

TEST_F(OrderingMethodsTest, ProductOrderingIsCachedForUnrestrictedCallers) {
  const std::string ordered = R"({"not_sorted":["a","b","c"],"sorted":["b","a","c"]})";
  // This first call computes the order and stores it.
  EXPECT_EQ(json_encode(backend().call("getProductOrdering", {"d1.test.local"})), ordered);
  // A change that bypasses the methods is not seen while the entry lives: a hit.
  execute("DELETE FROM `PRODUCT_DEPENDENCY`");
  EXPECT_EQ(json_encode(backend().call("getProductOrdering", {"d1.test.local"})), ordered);
  // By name: another key.
  EXPECT_EQ(json_encode(backend().call("getProductOrdering", {}, {{"depotId", "d1.test.local"}})),
            R"({"not_sorted":["a","b","c"],"sorted":["a","b","c"]})");
  EXPECT_EQ(cached_orderings(), 2u);

  // The call fails before it has an answer, so the count stays at two.
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("getProductOrdering", {"d1.test.local", "foo"}); }),
            "ValueError: Invalid sort algorithm 'foo'");
  EXPECT_EQ(cached_orderings(), 2u);

  // Entries that hide attributes: computed afresh, neither served nor stored.
  acl::RPCACE limited = acl::rpcace_allow_all();
  // The ordering does not use the description, yet a denied attribute of whatever name counts as a
  // restriction. The fresh order a, b, c differs from the stored b, a, c, which proves that the
  // cache was passed by.
  limited.denied_attributes = {"description"};
  use_backend(std::make_shared<rpc::testing::FixedAccess>(acl::AceList{limited}));
  EXPECT_EQ(json_encode(backend().call("getProductOrdering", {"d1.test.local"})),
            R"({"not_sorted":["a","b","c"],"sorted":["a","b","c"]})");
  EXPECT_EQ(cached_orderings(), 2u);
  // No read right: refused although an entry exists.
  use_backend(std::make_shared<RefusingAccess>(std::set<std::string, std::less<>>{"productOnDepot_getObjects"}));
  // The same arguments have a stored answer, so the error shows that the rights are taken before
  // the cache is used.
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("getProductOrdering", {"d1.test.local"}); }),
            "KelmServicePermissionError: No permission for method 'productOnDepot_getObjects'");
}

}  // namespace
}  // namespace vozarerid::backend::ordering
