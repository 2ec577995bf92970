// Products on depots and clients, and product property states.

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"

namespace kelm::objects {
namespace {

using testing::LogCapture;
using testing::make;
using types::List;
using types::Map;
using types::Value;

// Builds objects by class name from argument maps and reads back what the setters stored, what
// setDefaults adds, and how idents and text forms come out. The helper supplies the three required
// ProductOnClient arguments, so a test names only the fields it is about. Tests of defaults look
// at an object before and after setDefaults, because unset fields stay null until then.
// Table-driven tests make a new object for each row, so no row depends on an earlier one.
Map poc_args(Map extra = {}) {
  Map args{{"productId", "firefox"}, {"productType", "localboot"}, {"clientId", "client.domain.local"}};
  // An extra replaces a base entry with the same key, which lets a row override even a required
  // argument such as productType.
  for (auto& [key, value] : extra) args.insert_or_assign(key, value);
  return args;
}

// Separates a start value, present at once, from defaults, which appear only after setDefaults.
// The short type "localboot" is also stored in its long form.
TEST(ProductOnClient, StartValuesAndDefaults) {
  BaseObject poc = make("ProductOnClient", poc_args());
  EXPECT_EQ(poc.get("productType"), Value("LocalbootProduct"));
  EXPECT_EQ(poc.get("actionSequence"), Value(-1));
  EXPECT_EQ(poc.to_hash().at("actionSequence"), Value(-1));
  for (const char* name : {"installationStatus", "actionRequest", "modificationTime", "actionResult", "lastAction",
                           "targetConfiguration", "productVersion"}) {
    EXPECT_TRUE(poc.get(name).is_null()) << name;
  }
  poc.setDefaults();
  EXPECT_EQ(poc.get("installationStatus"), Value("not_installed"));
  EXPECT_EQ(poc.get("actionRequest"), Value("none"));
  // The current time can't be compared with a fixed text, so only its length is checked: 10
  // characters of date, a space and 8 of time make 19.
  EXPECT_EQ(poc.get("modificationTime").as_string().size(), 19U);
  // These fields declare no default, so setDefaults must leave them null.
  for (const char* name : {"actionResult", "lastAction", "targetConfiguration"}) {
    EXPECT_TRUE(poc.get(name).is_null()) << name;
  }
  EXPECT_EQ(poc.get("actionSequence"), Value(-1));
}

// Accepted words are stored in lower case. Empty text depends on the field: actionRequest and
// installationStatus keep it, while actionResult turns it into null, as actionRequest does with
// "undefined".
TEST(ProductOnClient, ClosedValueSets) {
  struct Case {
    const char* field;
    Value input;
    Value stored;
  };
  for (const Case& c :
       {Case{"actionRequest", "Setup", "setup"}, Case{"actionRequest", "undefined", Value()},
        Case{"actionRequest", "", ""}, Case{"actionResult", "", Value()}, Case{"actionResult", "Failed", "failed"},
        Case{"installationStatus", "", ""}, Case{"targetConfiguration", "Forbidden", "forbidden"},
        Case{"modificationTime", "20240102030405", "2024-01-02 03:04:05"}}) {
    EXPECT_EQ(make("ProductOnClient", poc_args({{c.field, c.input}})).get(c.field), c.stored)
        << c.field << " " << types::repr(c.input);
  }
  struct Failure {
    const char* field;
    Value input;
    const char* message;
  };
  // The exact messages are part of the check. The timestamp is quoted without apostrophes, unlike
  // the other values, and its form with a "T" is refused although the 14 digits above are
  // accepted.
  for (const Failure& f :
       {Failure{"productType", "windows", "Unknown product type: 'windows'"},
        Failure{"installationStatus", "broken", "Bad installation status: 'broken'"},
        Failure{"actionRequest", "install", "Bad action request: 'install'"},
        Failure{"actionResult", "maybe", "Bad action result: 'maybe'"},
        Failure{"targetConfiguration", "x", "Bad product target configuration: 'x'"},
        Failure{"modificationTime", "2024-01-02T03:04:05", "Bad KELM timestamp: 2024-01-02T03:04:05"}}) {
    try {
      make("ProductOnClient", poc_args({{f.field, f.input}}));
      // ADD_FAILURE records the failure and lets the loop go on to the remaining rows, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no error for " << f.field;
    } catch (const exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), f.message);
    }
  }
}

// 250 characters is the longest text that passes uncut and without a warning. The umlaut row shows
// that characters are counted: its 600 bytes are cut to 500, where a byte limit would have kept
// only 125 umlauts.
TEST(ProductOnClient, ActionProgressIsCutAt250Characters) {
  struct Case {
    std::string input;
    std::string stored;
    bool warned;
  };
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xc3\xa4";  // two bytes, one character
    return s;
  }();
  for (const Case& c : {Case{std::string(300, 'x'), std::string(250, 'x'), true},
                        Case{std::string(250, 'x'), std::string(250, 'x'), false},
                        Case{umlauts, umlauts.substr(0, 500), true}, Case{"", "", false}}) {
    // Created anew in each row and before the object, so that it is in place when the setter logs
    // and holds no warning from an earlier row.
    LogCapture log;
    const BaseObject poc = make("ProductOnClient", poc_args({{"actionProgress", c.input}}));
    EXPECT_EQ(poc.get("actionProgress"), Value(c.stored));
    const auto warnings = log.at_least(logging::WARNING);
    // ASSERT rather than EXPECT, because warnings[0] below must not be read when the list is
    // empty.
    ASSERT_EQ(warnings.size(), c.warned ? 1U : 0U);
    if (c.warned) {
      EXPECT_EQ(warnings[0].message, "Data truncated for actionProgess");
    }
  }
}

// Equality and hash follow the ident, so objects that differ only in their versions are equal and
// must hash alike. The text form starts with clientId, although productId is the first field, and
// shows null as None.
TEST(ProductOnClient, VersionsAreNotInTheIdent) {
  const BaseObject a = make("ProductOnClient", poc_args({{"productVersion", "1.0"}, {"packageVersion", "1"}}));
  const BaseObject b = make("ProductOnClient", poc_args({{"productVersion", "2.0"}, {"packageVersion", "5"}}));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.version(), "1.0-1");
  EXPECT_EQ(a.repr(),
            "<ProductOnClient(clientId='client.domain.local', productId='firefox', installationStatus=None, "
            "actionRequest=None)>");
}

// The ident joins the five required fields in the order of the spec, using stored values: the host
// name appears in lower case.
TEST(ProductOnDepot, IdentAndDefaults) {
  BaseObject pod = make("ProductOnDepot", {{"productId", "firefox"},
                                           {"productType", "NetbootProduct"},
                                           {"productVersion", "1.0"},
                                           {"packageVersion", "2"},
                                           {"depotId", "Depot.Domain.Local"}});
  EXPECT_EQ(pod.getIdent(), "firefox;NetbootProduct;1.0;2;depot.domain.local");
  EXPECT_EQ(pod.version(), "1.0-2");
  EXPECT_TRUE(pod.get("locked").is_null());
  pod.setDefaults();
  EXPECT_EQ(pod.get("locked"), Value(false));
}

TEST(ProductPropertyState, ValuesSortedNullRefused) {
  Map args{{"productId", "p"}, {"propertyId", "prop"}, {"objectId", "client.domain.local"}};
  args.insert_or_assign("values", Value(List{"b", "a"}));
  BaseObject state = make("ProductPropertyState", args);
  EXPECT_EQ(state.get("values"), Value(List{"a", "b"}));
  EXPECT_EQ(state.getIdent(), "p;prop;client.domain.local");
  EXPECT_EQ(state.repr(),
            "<ProductPropertyState(productId='p', propertyId='prop', objectId='client.domain.local', values=['a', "
            "'b'])>");
  // Reuses the arguments with one member null: it can't be ordered among the strings, so
  // construction throws instead of dropping it.
  args.insert_or_assign("values", Value(List{"a", Value()}));
  EXPECT_THROW(make("ProductPropertyState", args), exceptions::TypeError);
  // Without the argument, values is null and the text form leaves it out; setDefaults then makes
  // it an empty list, not null.
  args.erase("values");
  BaseObject bare = make("ProductPropertyState", args);
  EXPECT_EQ(bare.repr(), "<ProductPropertyState(productId='p', propertyId='prop', objectId='client.domain.local')>");
  bare.setDefaults();
  EXPECT_EQ(bare.get("values"), Value(List{}));
}

}  // namespace
}  // namespace kelm::objects
