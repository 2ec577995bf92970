// Products, product properties and product dependencies.

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"

namespace kelm::objects {
namespace {

using testing::make;
using types::List;
using types::Map;
using types::Value;

// Checks how product, property and dependency objects normalize their arguments, which values they
// refuse and what setDefaults fills in. Two helpers supply the required arguments and let a test
// add or replace entries; their "Firefox" and "Prop" are capitalized, so that reading them back
// shows the change to lower case. Objects come from make, which refuses an argument the class does
// not take, or from fromHash, which passes over it. Several tests go on changing one object, so
// the order of their steps matters.
Map product_args(Map extra = {}) {
  Map args{{"id", "Firefox"}, {"productVersion", "1.0"}, {"packageVersion", "3"}};
  for (auto& [key, value] : extra) args.insert_or_assign(key, value);
  return args;
}

// List members are sorted but duplicates stay: {"b", "a", "b"} becomes {"a", "b", "b"}.
TEST(Product, DefaultsPriorityAndSortedLists) {
  BaseObject product = make("LocalbootProduct", product_args({{"productClassIds", List{"b", "a", "b"}}}));
  EXPECT_EQ(product.get("id"), Value("firefox"));
  EXPECT_EQ(product.get("productClassIds"), Value(List{"a", "b", "b"}));
  EXPECT_EQ(product.getIdent(), "firefox;1.0;3");
  EXPECT_EQ(product.version(), "1.0-3");
  for (const char* name : {"name", "setupScript", "priority", "licenseRequired", "windowsSoftwareIds"}) {
    EXPECT_TRUE(product.get(name).is_null()) << name;
  }
  product.setDefaults();
  // Text fields go from null to empty text, whereas the flag, the number and the list below get
  // false, 0 and an empty list.
  for (const char* name :
       {"name", "setupScript", "uninstallScript", "userLoginScript", "description", "advice", "changelog"}) {
    EXPECT_EQ(product.get(name), Value("")) << name;
  }
  EXPECT_EQ(product.get("licenseRequired"), Value(false));
  EXPECT_EQ(product.get("priority"), Value(0));
  EXPECT_EQ(product.get("windowsSoftwareIds"), Value(List{}));
  EXPECT_EQ(product.repr(), "<LocalbootProduct(id='firefox', name='', productVersion='1.0', packageVersion='3')>");
}

// Numbers outside -100 to 100 are moved to the nearer bound, and both bounds are themselves
// allowed. Numeric text is converted first, so "42" is stored as 42.
TEST(Product, PriorityIsClamped) {
  struct Case {
    Value input;
    Value stored;
  };
  for (const Case& c : {Case{250, 100}, Case{-250, -100}, Case{"42", 42}, Case{-100, -100}}) {
    EXPECT_EQ(make("Product", product_args({{"priority", c.input}})).get("priority"), c.stored) << types::repr(c.input);
  }
  // Text that is no number is an error; there is nothing to clamp.
  EXPECT_THROW(make("Product", product_args({{"priority", "high"}})), exceptions::ValueError);
}

// Pins the length limit of packageVersion from both sides: 16 characters pass and 17 throw. For
// productVersion, 33 are too many.
TEST(Product, VersionsAreChecked) {
  EXPECT_THROW(make("Product", product_args({{"productVersion", std::string(33, '1')}})), exceptions::ValueError);
  EXPECT_THROW(make("Product", product_args({{"packageVersion", std::string(17, '1')}})), exceptions::ValueError);
  EXPECT_NO_THROW(make("Product", product_args({{"packageVersion", std::string(16, '1')}})));
  try {
    make("Product", product_args({{"id", "my product"}}));
    FAIL() << "no error";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Bad product id: 'my product'");
  }
}

// The class has the field userLoginScript but does not take it as an argument. Empty text for
// pxeConfigTemplate is stored as null.
TEST(NetbootProduct, UserLoginScriptIsNoParameter) {
  BaseObject product = make("NetbootProduct", product_args({{"pxeConfigTemplate", ""}}));
  EXPECT_TRUE(product.get("pxeConfigTemplate").is_null());
  EXPECT_TRUE(product.to_hash().contains("userLoginScript"));
  EXPECT_THROW(make("NetbootProduct", product_args({{"userLoginScript", "login.py"}})), exceptions::TypeError);
  // The same key that makes the constructor throw is ignored here, and the field stays null even
  // though the map held "login.py"; the other key still arrives.
  const BaseObject from_map =
      get_object_type("NetbootProduct")
          .fromHash(product_args({{"userLoginScript", "login.py"}, {"pxeConfigTemplate", "t"}}));
  EXPECT_TRUE(from_map.get("userLoginScript").is_null());
  EXPECT_EQ(from_map.get("pxeConfigTemplate"), Value("t"));
  product.setDefaults();
  // setDefaults does reach the field that can't be passed in, while pxeConfigTemplate has no
  // default and remains null.
  EXPECT_EQ(product.get("userLoginScript"), Value(""));
  EXPECT_TRUE(product.get("pxeConfigTemplate").is_null());
}

Map property_args(Map extra = {}) {
  Map args{{"productId", "p"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", "Prop"}};
  for (auto& [key, value] : extra) args.insert_or_assign(key, value);
  return args;
}

// A default must be among the possible values when these are given: "z" is not in {"x", "y"}, so
// it is dropped without an error and an empty list remains.
TEST(ProductProperty, ValueListRulesAndDefaultsThroughSetters) {
  BaseObject property =
      make("ProductProperty", property_args({{"possibleValues", List{"x", "y"}}, {"defaultValues", List{"z"}}}));
  EXPECT_EQ(property.get("propertyId"), Value("prop"));
  EXPECT_EQ(property.get("defaultValues"), Value(List{}));
  property.setDefaults();
  EXPECT_EQ(property.get("description"), Value(""));
  EXPECT_EQ(property.get("editable"), Value(true));
  EXPECT_EQ(property.get("multiValue"), Value(false));

  // Through the setters: defaults alone make the possible values.
  BaseObject bare = make("ProductProperty", property_args());
  // With no possible values set, the two defaults are sorted and become the possible values.
  // Having two of them also turns multiValue on, although nobody set it.
  bare.set("defaultValues", Value(List{"b", "a"}));
  EXPECT_EQ(bare.get("possibleValues"), Value(List{"a", "b"}));
  EXPECT_EQ(bare.get("multiValue"), Value(true));
  EXPECT_EQ(bare.getIdent(), "p;1.0;1;prop");
}

TEST(UnicodeProductProperty, MembersBecomeText) {
  // Members become text before they are sorted, so 2 and true take part as "2" and "True". Digits
  // come before capitals and capitals before small letters, which gives "2", "True", "a".
  const BaseObject property = make("UnicodeProductProperty", property_args({{"possibleValues", List{2, "a", true}}}));
  EXPECT_EQ(property.get("possibleValues"), Value(List{"2", "True", "a"}));
}

// Two equal defaults would shrink to a single valid one if duplicates went first. The error shows
// that the count is taken on the list as given, and its message quotes both members.
TEST(BoolProductProperty, CountsDefaultsBeforeRemovingDuplicates) {
  try {
    make("BoolProductProperty", property_args({{"defaultValues", List{true, true}}}));
    FAIL() << "no error";
  } catch (const exceptions::BackendBadValueError& error) {
    EXPECT_EQ(error.message(), "Bool product property cannot have multiple default values: [True, True]");
  }
  // The text "false" is converted to a boolean. The possible values are both booleans whatever the
  // default is, and editable is false without being set.
  BaseObject property = make("BoolProductProperty", property_args({{"defaultValues", List{"false"}}}));
  EXPECT_EQ(property.get("defaultValues"), Value(List{false}));
  EXPECT_EQ(property.get("possibleValues"), Value(List{false, true}));
  EXPECT_EQ(property.get("editable"), Value(false));
  // Setting editable is accepted without an error but has no effect.
  property.set("editable", Value(true));
  EXPECT_EQ(property.get("editable"), Value(false));
  EXPECT_EQ(property.repr(),
            "<BoolProductProperty(productId='p', productVersion='1.0', packageVersion='1', propertyId='prop', "
            "defaultValues=[False])>");

  BaseObject bare = make("BoolProductProperty", property_args());
  // A missing default becomes a list holding false, not an empty list as for other properties.
  bare.setDefaults();
  EXPECT_EQ(bare.get("defaultValues"), Value(List{false}));
  EXPECT_EQ(bare.get("description"), Value(""));
  // A map's possibleValues, editable and multiValue change nothing.
  const BaseObject from_map = get_object_type("BoolProductProperty")
                                  .fromHash(property_args({{"possibleValues", List{"x"}}, {"editable", true}}));
  // Comparing the complete hashes covers every field at once, so an ignored key can't leave a
  // trace elsewhere.
  EXPECT_EQ(from_map.to_hash(), make("BoolProductProperty", property_args()).to_hash());
}

// The ident takes in the action and the required product, so one product version can have a
// separate dependency for each such pair. Words are stored in lower case, and an empty
// requirementType becomes null.
TEST(ProductDependency, ActionsAndRequirementTypes) {
  Map args{{"productId", "p"},
           {"productVersion", "1.0"},
           {"packageVersion", "1"},
           {"productAction", "SETUP"},
           {"requiredProductId", "q"},
           {"requirementType", ""},
           {"requiredInstallationStatus", "Installed"}};
  BaseObject dependency = make("ProductDependency", args);
  EXPECT_EQ(dependency.get("productAction"), Value("setup"));
  EXPECT_TRUE(dependency.get("requirementType").is_null());
  EXPECT_EQ(dependency.get("requiredInstallationStatus"), Value("installed"));
  EXPECT_EQ(dependency.getIdent(), "p;1.0;1;setup;q");
  dependency.setDefaults();
  // requiredAction has no default: it is still null after setDefaults, which keeps "not given"
  // recognizable.
  EXPECT_TRUE(dependency.get("requiredAction").is_null());
  // Only the action changes, so the error can come from nothing else. The message speaks of an
  // action request, the same wording ProductOnClient gives for its actionRequest.
  args.insert_or_assign("productAction", Value("install"));
  try {
    make("ProductDependency", args);
    FAIL() << "no error";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Bad action request: 'install'");
  }
}

}  // namespace
}  // namespace kelm::objects
