// Configs and config states: the value-list rules and the boolean kind.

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

// One row of the table: constructor arguments without the id, and the expected content of the
// three fields afterwards. An expected Value() means the field must still be null, which is
// different from an empty list.
struct ValueListCase {
  std::string name;
  std::string type;
  Map arguments;
  Value possible;
  Value defaults;
  Value multi;
};

class ValueListRules : public ::testing::TestWithParam<ValueListCase> {};

TEST_P(ValueListRules, AfterConstruction) {
  const ValueListCase& c = GetParam();
  Map arguments = c.arguments;
  // The parameter is const and shared, so the id that each config requires is added to a copy.
  arguments.insert_or_assign("id", Value("c"));
  const BaseObject config = make(c.type, arguments);
  EXPECT_EQ(config.get("possibleValues"), c.possible);
  EXPECT_EQ(config.get("defaultValues"), c.defaults);
  EXPECT_EQ(config.get("multiValue"), c.multi);
}

// In the removal case, ["a", "c", "d"] against possible ["a", "b"] leaves ["a"]; one default does
// not touch multiValue, which stays null. With two defaults an explicit false is overridden to
// true. In the mixed case false counts as 0 and true as 1, giving false, 0.5, true, 2. The text
// case turns null into "None", which sorts before "x" because capitals come first.
INSTANTIATE_TEST_SUITE_P(
    Config, ValueListRules,
    ::testing::Values(ValueListCase{"PossibleSortedAndUnique",
                                    "Config",
                                    {{"possibleValues", List{"b", "a", "b"}}},
                                    List{"a", "b"},
                                    Value(),
                                    Value()},
                      ValueListCase{"DefaultsBecomePossible",
                                    "Config",
                                    {{"defaultValues", List{"y", "x"}}},
                                    List{"x", "y"},
                                    List{"x", "y"},
                                    true},
                      ValueListCase{"DefaultsOutsidePossibleRemoved",
                                    "Config",
                                    {{"possibleValues", List{"a", "b"}}, {"defaultValues", List{"a", "c", "d"}}},
                                    List{"a", "b"},
                                    List{"a"},
                                    Value()},
                      ValueListCase{"ManyDefaultsMakeMultiValue",
                                    "Config",
                                    {{"defaultValues", List{"a", "b"}}, {"multiValue", false}},
                                    List{"a", "b"},
                                    List{"a", "b"},
                                    true},
                      ValueListCase{"NumbersAndBooleansShareAnOrder",
                                    "Config",
                                    {{"possibleValues", List{2, true, 0.5, false}}},
                                    List{false, 0.5, true, 2},
                                    Value(),
                                    Value()},
                      ValueListCase{"TextConfigTurnsMembersIntoText",
                                    "UnicodeConfig",
                                    {{"possibleValues", List{1, "x", Value()}}},
                                    List{"1", "None", "x"},
                                    Value(),
                                    Value()},
                      ValueListCase{"BoolConfigDeduplicatesBeforeCounting",
                                    "BoolConfig",
                                    {{"defaultValues", List{"yes", true}}},
                                    List{false, true},
                                    List{true},
                                    false},
                      ValueListCase{"BoolConfigWithoutDefaults", "BoolConfig", {}, List{false, true}, Value(), false}),
    [](const ::testing::TestParamInfo<ValueListCase>& info) { return info.param.name; });

TEST(Config, ChangingListsReappliesTheRules) {
  BaseObject config = make("Config", {{"id", "c"}, {"possibleValues", List{"a", "b"}}, {"defaultValues", List{"b"}}});
  // "b" is no longer possible, so it is dropped from the defaults. What remains is an empty list,
  // not null.
  config.set("possibleValues", Value(List{"a", "c"}));
  EXPECT_EQ(config.get("defaultValues"), Value(List{}));
  config.set("defaultValues", Value(List{"c"}));
  // Emptying the possible values while a default is set does not leave them empty: they take over
  // the default, so the result is ["c"].
  config.set("possibleValues", Value(List{}));
  EXPECT_EQ(config.get("possibleValues"), Value(List{"c"}));
  // multiValue can be switched on by hand with a single default. The override works in one
  // direction only, from false to true.
  config.set("multiValue", Value(true));
  EXPECT_EQ(config.get("multiValue"), Value(true));
}

TEST(Config, ValuesWithoutCommonOrderAreATypeError) {
  try {
    make("Config", {{"id", "c"}, {"possibleValues", List{1, "x"}}});
    FAIL() << "no error";
  } catch (const exceptions::TypeError& error) {
    // The message names the left operand's kind first, so this wording shows that the sort asked
    // whether "x" comes before 1.
    EXPECT_STREQ(error.what(), "'<' not supported between instances of 'str' and 'int'");
  }
  // A null default beside a text has no order either. Only config states accept nulls among other
  // values.
  EXPECT_THROW(make("Config", {{"id", "c"}, {"defaultValues", List{Value(), "x"}}}), exceptions::TypeError);
  // The setter leaves the lists as they were.
  BaseObject config = make("Config", {{"id", "c"}, {"possibleValues", List{"a"}}});
  // The setter stores the new list before sorting it, so this check depends on its putting the
  // previous value back when the sort throws.
  EXPECT_THROW(config.set("possibleValues", Value(List{1, "x"})), exceptions::TypeError);
  EXPECT_EQ(config.get("possibleValues"), Value(List{"a"}));
}

TEST(Config, DefaultsAreStoredDirectlyAndDescriptionStaysNull) {
  BaseObject config = make("Config", {{"id", "Some.Config"}, {"possibleValues", List{"b", "a", "b"}}});
  // The id is turned to lower case on construction, so lookups must use the lower-case form.
  EXPECT_EQ(config.get("id"), Value("some.config"));
  config.setDefaults();
  EXPECT_EQ(config.get("defaultValues"), Value(List{}));
  EXPECT_EQ(config.get("editable"), Value(true));
  EXPECT_EQ(config.get("multiValue"), Value(false));
  // The description of a plain Config has no default in its table, so setDefaults leaves it null.
  // UnicodeConfig differs: omitting the argument gives an empty text, and only an explicit null
  // stays null.
  EXPECT_TRUE(config.get("description").is_null());
  EXPECT_THROW(make("Config", {{"id", "with space"}}), exceptions::ValueError);
  EXPECT_EQ(make("UnicodeConfig", {{"id", "c"}}).get("description"), Value(""));
  EXPECT_TRUE(make("UnicodeConfig", {{"id", "c"}, {"description", Value()}}).get("description").is_null());
}

// Covers the refusal both in the constructor and in a later set, along with the fields that a
// boolean config fixes for itself.
TEST(BoolConfig, TwoDifferentDefaultsAreRefused) {
  try {
    make("BoolConfig", {{"id", "b"}, {"defaultValues", List{true, false}}});
    FAIL() << "no error";
  } catch (const exceptions::BackendBadValueError& error) {
    EXPECT_EQ(error.message(), "Bool config cannot have multiple default values: [False, True]");
  }
  BaseObject config = make("BoolConfig", {{"id", "b"}, {"description", "d"}});
  config.setDefaults();
  // The default [false] comes from setDefaults; until then the field is null, as the table case
  // without defaults shows.
  EXPECT_EQ(config.get("defaultValues"), Value(List{false}));
  EXPECT_EQ(config.get("editable"), Value(false));
  // The given list is ignored and replaced by both booleans, which come back sorted as [false,
  // true].
  config.set("possibleValues", Value(List{"x"}));
  EXPECT_EQ(config.get("possibleValues"), Value(List{false, true}));
  // "yes" and "no" are forced to true and false, two different values, so the call fails before
  // storing and [false] remains.
  EXPECT_THROW(config.set("defaultValues", Value(List{"yes", "no"})), exceptions::BackendBadValueError);
  EXPECT_EQ(config.get("defaultValues"), Value(List{false}));
  // editable, multiValue and possibleValues are missing from the text because the class lists only
  // three fields for it.
  EXPECT_EQ(config.repr(), "<BoolConfig(id='b', description='d', defaultValues=[False])>");
}

TEST(ConfigState, ValuesSortedWithNullsLast) {
  BaseObject state =
      make("ConfigState", {{"configId", "c"}, {"objectId", "host.domain.local"}, {"values", List{"c", Value(), "a"}}});
  // The null moves behind the texts, and only the texts are sorted.
  EXPECT_EQ(state.get("values"), Value(List{"a", "c", Value()}));
  EXPECT_EQ(state.getIdent(), "c;host.domain.local");
  BaseObject empty = make("ConfigState", {{"configId", "c"}, {"objectId", "o"}});
  // An omitted list is null and not empty until setDefaults has run.
  EXPECT_TRUE(empty.get("values").is_null());
  empty.setDefaults();
  EXPECT_EQ(empty.get("values"), Value(List{}));
  // The object id is refused for its leading underscore, while the plain "o" above passes: unlike
  // a host id, it needs no dots.
  EXPECT_THROW(make("ConfigState", {{"configId", "c"}, {"objectId", "_o"}}), exceptions::ValueError);
  EXPECT_THROW(make("ConfigState", {{"configId", "c"}, {"objectId", "o"}, {"values", List{1, "a"}}}),
               exceptions::TypeError);
}

}  // namespace
}  // namespace kelm::objects
