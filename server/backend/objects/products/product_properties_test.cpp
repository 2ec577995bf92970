/*
 * Runs the property and property-state methods against a test database and compares the stored
 * rows, the answers and the log messages. A fixture supplies hosts and one product; each test adds
 * properties or states, through the methods or by direct SQL. Covered are the value rows behind
 * each property, creation and deletion, the dropping of [null] states, and the inheritance of
 * depot values, including what restricted sessions get.
 */
#include "server/backend/objects/products/product_properties.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/hosts/hosts.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Keeps one product, three clients, a depot and a configuration server in the database, and offers
// helpers to build properties and to look at both the raw rows and the answers of the methods.
class ProductPropertyMethodsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only ends that function, so without this return the inserts below
    // would run with no database prepared.
    if (IsSkipped()) return;
    use_backend(std::make_shared<acl::PlainAccess>());
    // These hosts also matter to the orphan cleanup: a state for an object id without a HOST row
    // is removed when properties are deleted.
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient'), "
            "('c3.test.local', 'KelmClient')");
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('p', '1.0', '1', 'LocalbootProduct')");
  }
  // Can be called again within a test to change the access policy; the rows already in the
  // database stay, only the backend is built anew.
  void use_backend(std::shared_ptr<const acl::AccessPolicy> access) {
    make_backend({&register_host_methods, &register_product_property_methods, &register_product_property_state_methods},
                 std::move(access));
  }
  // Starts from the key of property x and lets the given fields add to it or replace parts of it,
  // so repeated calls address the same property.
  static Map property(Map fields) {
    Map property{{"productId", "p"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", "x"}};
    for (const auto& [key, value] : fields) property.insert_or_assign(key, value);
    return property;
  }
  // Reads the table directly, past the methods, to show which rows a write really left and how
  // each is flagged.
  std::vector<std::string> value_rows() {
    return rows("SELECT `value`, `isDefault` FROM `PRODUCT_PROPERTY_VALUE` ORDER BY `product_property_id`");
  }
  // Answers the two lists of each property as JSON, joined by a space. Properties are not
  // separated from one another, so this suits tests with a single property.
  std::string read_lists() {
    const Value read = backend().call("productProperty_getObjects", {Value(List{"possibleValues", "defaultValues"})});
    std::string out;
    for (const Value& p : read.as_list()) {
      out += kelm::types::json_encode(*p.as_map().find("possibleValues")) + " " +
             kelm::types::json_encode(*p.as_map().find("defaultValues"));
    }
    return out;
  }
  // Writes the row past the methods, so no filter or check applies. The values must be JSON text,
  // and their order follows the columns of the table, with the product fixed to p.
  void state(const std::string& property, const std::string& object, const std::string& values) {
    execute(fmt::format("INSERT INTO `PRODUCT_PROPERTY_STATE` VALUES ('p', '{}', '{}', '{}')", property, object, values));
  }
};

// Follows property x through insert, update and repeated insert, checking after each step that its
// value rows match what was given.
TEST_F(ProductPropertyMethodsTest, ValueRowsFollowTheWrites) {
  backend().call("productProperty_insertObject",
                 {property({{"type", "UnicodeProductProperty"}, {"possibleValues", List{"a", "b"}},
                            {"defaultValues", List{"b"}}, {"editable", false}})});
  // Both possible values have a row; b alone is flagged because it is also in the default list.
  EXPECT_THAT(value_rows(), ElementsAre(R"({"value":"a","isDefault":0})", R"({"value":"b","isDefault":1})"));
  EXPECT_EQ(read_lists(), R"(["a","b"] ["b"])");

  // A new description only keeps the values.
  backend().call("productProperty_updateObject", {property({{"type", "UnicodeProductProperty"}, {"description", "d"}})});
  EXPECT_EQ(read_lists(), R"(["a","b"] ["b"])");
  // New possible values replace them, with the defaults given alongside (none here).
  backend().call("productProperty_updateObject",
                 {property({{"type", "UnicodeProductProperty"}, {"possibleValues", List{"c"}}})});
  // The rows of a and b are gone, and with them the default b.
  EXPECT_THAT(value_rows(), ElementsAre(R"({"value":"c","isDefault":0})"));

  // Without possible values an insert leaves no rows.
  backend().call("productProperty_insertObject", {property({{"type", "UnicodeProductProperty"}, {"editable", true}})});
  // This insert hit the same key again, so the row of c had to be removed as well.
  EXPECT_THAT(value_rows(), IsEmpty());
  EXPECT_EQ(read_lists(), "[] []");

  // A boolean property always has its two rows, marked only as given.
  backend().call("productProperty_createBool", {"p", "1.0", "1", "x", "flag", List{true}});
  // False and true are stored as "0" and "1"; the default list [true] flags the second row.
  EXPECT_THAT(value_rows(), ElementsAre(R"({"value":"0","isDefault":0})", R"({"value":"1","isDefault":1})"));
  backend().call("productProperty_updateObjects", {Value(List{property({{"type", "BoolProductProperty"}})})});
  // The update named no defaults, so the flag on "1" is cleared while both rows remain.
  EXPECT_THAT(value_rows(), ElementsAre(R"({"value":"0","isDefault":0})", R"({"value":"1","isDefault":0})"));
}

// Creates one property of a known class and one of an unknown class, then deletes the first and
// looks at what happens to its states.
TEST_F(ProductPropertyMethodsTest, CreateByClassNameAndDelete) {
  backend().call("productProperty_create", {"p", "1.0", "1", "x", "UnicodeProductProperty", "d", List{"a"}, List{"a"}});
  // The unknown class name raises no error and creates a plain property.
  backend().call("productProperty_create", {"p", "1.0", "1", "y", "NoSuchClass"});
  // The storage layer writes no abstract class name: the plain property's row has an empty type.
  EXPECT_THAT(rows("SELECT `propertyId`, `type` FROM `PRODUCT_PROPERTY` ORDER BY `propertyId`"),
              ElementsAre(R"({"propertyId":"x","type":"UnicodeProductProperty"})", R"({"propertyId":"y","type":""})"));

  // An empty list has to be accepted; the step passes if the call does not throw.
  backend().call("productProperty_deleteObjects", {Value(List{})});
  state("x", "c1.test.local", R"(["a"])");
  // No HOST row exists for this id, which makes the state the single orphan the cleanup should
  // find.
  state("x", "gone.test.local", R"(["a"])");
  // Installed before the delete so that the notice logged during it is captured.
  kelm::testing::LogCapture capture;
  backend().call("productProperty_delete", {"p", "1.0", "1", "x"});
  // Property y was created without possible values, so deleting x empties the whole value table.
  EXPECT_THAT(value_rows(), IsEmpty());
  // The state of the deleted property stays while its product and host exist.
  EXPECT_THAT(rows("SELECT `objectId` FROM `PRODUCT_PROPERTY_STATE`"), ElementsAre(R"({"objectId":"c1.test.local"})"));
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, "Removed 1 orphaned entries from PRODUCT_PROPERTY_STATE"));
}

// One of two states in a batch is [null]: it is dropped with a warning, and the other is still
// written.
TEST_F(ProductPropertyMethodsTest, MultiWritesDropNullStates) {
  kelm::testing::LogCapture capture;
  backend().call("productPropertyState_createObjects",
                 {Value(List{Map{{"productId", "p"}, {"propertyId", "x"}, {"objectId", "c1.test.local"}, {"values", List{Value()}}},
                       Map{{"productId", "p"}, {"propertyId", "x"}, {"objectId", "c2.test.local"}, {"values", List{"a"}}}})});
  EXPECT_TRUE(capture.contains(kelm::logging::WARNING, "Removed 1 [null] values from productPropertyStates"));
  EXPECT_THAT(rows("SELECT `objectId`, `values` FROM `PRODUCT_PROPERTY_STATE`"),
              ElementsAre(R"({"objectId":"c2.test.local","values":"[\"a\"]"})"));

  // An empty list matches every property.
  backend().call("productPropertyState_delete", {"p", List{}, "c2.test.local"});
  EXPECT_THAT(rows("SELECT 1 FROM `PRODUCT_PROPERTY_STATE`"), IsEmpty());
}

// Clients c1 and c2 are assigned to d1, while c3 has no assignment and falls back to the
// configuration server. Only c2 has a state of its own, which separates inherited values from
// stored ones.
TEST_F(ProductPropertyMethodsTest, EffectiveValuesInheritTheDepotStates) {
  execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
          "('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
  state("x", "d1.test.local", R"(["depot"])");
  state("y", "d1.test.local", R"(["depot-y"])");
  state("x", "config.test.local", R"(["server"])");
  state("x", "c2.test.local", R"(["own"])");
  // Encodes the whole answer, so a host, product or property too many fails the comparison just as
  // a missing one does.
  auto values = [&](List args) { return kelm::types::json_encode(backend().call("productPropertyState_getValues", std::move(args))); };
  const struct {
    std::string label;
    List args;
    std::string expected;
  } cases[] = {
      {"depot value", {"p", "x", "c1.test.local"}, R"({"c1.test.local":{"p":{"x":["depot"]}}})"},
      {"own state over the depot's, the depot's other property kept", {"p", Value(), "c2.test.local"},
       R"({"c2.test.local":{"p":{"x":["own"],"y":["depot-y"]}}})"},
      {"no assignment: the configuration server", {"p", "x", "c3.test.local"},
       R"({"c3.test.local":{"p":{"x":["server"]}}})"},
      {"without defaults only stored states", {"p", "x", List{"c1.test.local", "c2.test.local"}, false},
       R"({"c2.test.local":{"p":{"x":["own"]}}})"},
      {"a depot gets its own states only", {"p", "x", "d1.test.local"}, R"({"d1.test.local":{"p":{"x":["depot"]}}})"},
  };
  // The label tells which case failed, since all of them share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(values(c.args), c.expected) << c.label;

  // A client's session gets its own values, whatever it asks for.
  use_backend(std::make_shared<testing::ClientAccess>("c1.test.local"));
  // Neither requested id appears in the answer. The client still inherits from its depot although
  // d1 itself is not shown.
  EXPECT_EQ(values({"p", "x", List{"c2.test.local", "d1.test.local"}}), R"({"c1.test.local":{"p":{"x":["depot"]}}})");
  // Checked under its own name.
  use_backend(std::make_shared<testing::NoAccess>());
  EXPECT_THROW(backend().call("productPropertyState_getValues"), kelm::exceptions::BackendPermissionDeniedError);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
