/*
 * Compares two ways of filling a RecordStore from the same database: by BackendReads, and from
 * objects read through the families and added one at a time. SetUp inserts the rows, the test
 * fills one store each way under the same access entry, and the rendering functions turn both into
 * lines that can be compared without regard to numbering. The object reads serve as the expected
 * result, so a difference means that the row reads no longer behave like the families.
 */
#include "server/backend/ordering/backend_reads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/products/product_dependencies.hpp"
#include "server/backend/objects/products/products.hpp"

namespace vozarerid::backend::ordering {
namespace {

using kelm::types::json_encode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// One line per record with its texts, the same for both stores whatever their numbering.
std::vector<std::string> products_of(const RecordStore& store) {
  std::vector<std::string> out;
  for (const ProductRecord& p : store.products) {
    // Under the allow-all entry `scripts` is 1 for 'a' (setup only, as its uninstall script is
    // empty) and 48 for 'B', custom 16 plus uninstall 32.
    out.push_back(fmt::format("{} {}-{} {} {} {}", store.product_id(p.id), store.text(p.product_version),
                              store.text(p.package_version), p.priority, store.text(p.type), p.scripts));
  }
  return out;
}

std::vector<std::string> on_depots_of(const RecordStore& store) {
  std::vector<std::string> out;
  for (const OnDepotRecord& r : store.on_depots) {
    // A missing product type is written as "null", because text() gives the empty text for
    // kNullText and the two would look alike.
    out.push_back(fmt::format("{} {}-{} {} {}", store.product_id(r.product), store.text(r.product_version),
                              store.text(r.package_version), store.host_id(r.depot),
                              r.product_type == kNullText ? "null" : store.text(r.product_type)));
  }
  return out;
}

// The store is not const because dependency_object builds a row's object on first use. Its JSON is
// part of the line, so a difference that the record folds away, such as a NULL against an empty
// version, still shows in the comparison.
std::vector<std::string> dependencies_of(RecordStore& store) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < store.dependencies.size(); ++i) {
    const DependencyRecord& d = store.dependencies[i];
    out.push_back(fmt::format("{} {}-{} {} {} {}-{} {} {} {} {}", store.product_id(d.product), store.text(d.product_version),
                              store.text(d.package_version), store.text(d.product_action), store.product_id(d.required),
                              store.text(d.required_product_version), store.text(d.required_package_version),
                              store.text(d.required_action),
                              d.required_status == kNullText ? "null" : store.text(d.required_status),
                              static_cast<int>(d.type), json_encode(Value(store.dependency_object(i)->to_hash()))));
  }
  return out;
}

class BackendReadsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the inserts
    // would still run in a skipped test.
    if (IsSkipped()) return;
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('d1.test.local', 'KelmDepotserver')");
    // Values as a row may hold them: texts the objects force (upper case), NULLs and empty texts.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `setupScript`, "
            "`uninstallScript`, `customScript`, `priority`) VALUES "
            "('a', '1.0', '1', 'LocalbootProduct', 'setup.py', '', NULL, 5), "
            "('B', '2.0', '3', 'LocalbootProduct', NULL, 'remove.py', 'custom.py', NULL), "
            "('n', '1.0', '1', 'NetbootProduct', 'setup.py', NULL, NULL, -2)");
    // The depot of 'a' is written D1 while the reads ask for d1, so the comparison also covers how
    // both paths treat the case of a host id.
    execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
            "`productType`) VALUES ('a', '1.0', '1', 'D1.test.local', 'LocalbootProduct'), "
            "('B', '2.0', '3', 'd1.test.local', 'LocalbootProduct'), ('n', '1.0', '1', 'd1.test.local', 'NetbootProduct')");
    execute("INSERT INTO `PRODUCT_DEPENDENCY` (`productId`, `productVersion`, `packageVersion`, `productAction`, "
            "`requiredProductId`, `requiredProductVersion`, `requiredPackageVersion`, `requiredAction`, "
            "`requiredInstallationStatus`, `requirementType`) VALUES "
            "('a', '1.0', '1', 'SETUP', 'B', '2.0', NULL, NULL, 'Installed', 'Before'), "
            "('a', '1.0', '1', 'uninstall', 'n', NULL, '1', 'setup', NULL, ''), "
            "('B', '2.0', '3', 'setup', 'a', NULL, NULL, 'custom', NULL, 'after'), "
            "('n', '1.0', '1', 'setup', 'a', NULL, NULL, NULL, '', NULL), "
            // A bad row of a product not asked for: reading every dependency passes it over.
            "('n', '1.0', '1', 'uninstall', 'a', NULL, NULL, NULL, 'no such status', 'sideways')");
  }

  // The records of the same reads through the object families.
  void read_objects(RecordStore& store, const acl::AceList& ace) {
    // The ids are asked for in lower case although the table holds 'B'; the count of three in the
    // test expects that row to be found all the same.
    for (const auto& product : rpc::read_family_objects(backend(), product_family(), ace, std::nullopt,
                                                        Map{{"id", List{"a", "b", "n"}}})) {
      store.add_product(*product);
    }
    for (const auto& record : rpc::read_family_objects(backend(), product_on_depot_family(), ace, std::nullopt,
                                                       Map{{"productId", List{"a", "b", "n"}}, {"depotId", List{"d1.test.local"}}})) {
      store.add_on_depot(*record);
    }
    // Has to name the same products as read_rows, 'a' and 'b' without 'n', or the stores would
    // differ by the rows of 'n'.
    for (const auto& dependency : rpc::read_family_objects(backend(), dependency_family(), ace, std::nullopt,
                                                           Map{{"productId", List{"a", "b"}}})) {
      store.add_dependency(dependency);
    }
  }
  void read_rows(RecordStore& store, bool all_dependencies) {
    BackendReads reads(backend(), acl::CallContext::internal());
    // Set before the dependency read that it applies to.
    reads.read_all_dependencies(all_dependencies);
    reads.products(store, {"a", "b", "n"});
    reads.products_on_depots(store, {"a", "b", "n"}, {"d1.test.local"});
    reads.dependencies(store, {"a", "b"});
  }
};

// The rows become the records that the objects of the same reads give, under entries that hide
// attributes as well, with the dependency objects as read; reading every dependency keeps those
// of the products asked for.
TEST_F(BackendReadsTest, RowsGiveTheRecordsOfTheObjectReads) {
  acl::RPCACE hiding = acl::rpcace_allow_all();
  // Each of these attributes feeds a part of a record: the priority, one bit of `scripts` and the
  // dependency type. Hiding them shows whether the row reads apply the entry to the records too.
  hiding.denied_attributes = {"priority", "customScript", "requirementType"};
  for (const acl::AceList& ace : {acl::AceList{acl::rpcace_allow_all()}, acl::AceList{hiding}}) {
    make_backend({&rpc::register_product_methods, &rpc::register_product_dependency_methods,
                  &rpc::register_product_on_depot_methods},
                 std::make_shared<rpc::testing::FixedAccess>(ace));
    RecordStore objects;
    read_objects(objects, ace);
    // Without these counts two empty stores would pass as equal. The three dependencies are the
    // two rows of 'a' and the one of 'B'.
    ASSERT_EQ(objects.products.size(), 3u);
    ASSERT_EQ(objects.dependencies.size(), 3u);
    for (bool all : {false, true}) {
      // A fresh store for each pass, since records are appended and a second pass into the same
      // store would add to the first.
      RecordStore rows;
      read_rows(rows, all);
      EXPECT_EQ(products_of(rows), products_of(objects)) << all;
      EXPECT_EQ(on_depots_of(rows), on_depots_of(objects)) << all;
      EXPECT_EQ(dependencies_of(rows), dependencies_of(objects)) << all;
    }
  }
}

}  // namespace
}  // namespace vozarerid::backend::ordering
